/*
 * Builds the window's custom title bar from small painted widgets. From left to right, TitleBar
 * lays out a logo, the product name, a stretching DragArea, a tinted group of chips (languages,
 * accent, dark mode, settings), a sync chip, the compose button and the WindowButtons. The chip
 * painters and AccentSwatches read Settings at paint time, so sync() sets texts and tooltips and
 * then repaints every child for a new setting to show. Window actions go through the shared
 * WindowOps: dragging and double clicks come from DragArea and the three caption buttons from
 * WindowButtons. WindowButtons also listens for window events to keep the maximise glyph correct.
 */
#include "app/ui/title_bar.h"

#include "app/settings.h"
#include "app/ui/common/clock.h"
#include "app/ui/common/elided_label.h"
#include "app/ui/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QToolTip>

namespace velun::ui {

namespace {

const QColor kWhite = QColor(255, 255, 255);
constexpr QRgb kSun = 0xFFFFD54F;
constexpr QRgb kCloseHover = 0xFFE81123;

// A row of chips on a white tint.
class ChipGroup : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  // Fills the whole widget with a rounded 8 px rectangle of white at 0.14, behind the chips the
  // layout places on it.
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 8, 8);
    p.fillPath(path, withOpacity(kWhite, 0.14));
  }
};

class Divider : public QWidget {
 public:
  // One pixel wide and 18 high; the bar adds it vertically centred between the flags and the other
  // chips.
  explicit Divider(QWidget *parent) : QWidget(parent) { setFixedSize(1, 18); }

 protected:
  void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), withOpacity(kWhite, 0.30)); }
};

void paintIcon(QPainter &p, const QRect &box, const QString &name, const QColor &color) {
  // Uses the target device's pixel ratio so the icon pixmap is made at full resolution, or 1.0
  // when the painter has no device. The box width sets the icon size.
  const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
  p.drawPixmap(box.topLeft(), iconPixmap(name, color, box.width(), dpr));
}

// Chip colours for chips sitting on the coloured bar: white at rising opacity for hover, selected,
// and the selected border.
ChipLook titleChipLook() {
  ChipLook look;
  look.hover = withOpacity(kWhite, 0.18);
  look.selected = withOpacity(kWhite, 0.22);
  look.selectedBorder = withOpacity(kWhite, 0.54);
  return look;
}

}  // namespace

// ---- flags ----

void FrFlag::paint(QPainter &p, const QRectF &box) {
  // Three equal vertical bands. For a 30 px box, band 0 spans 0 to 10.5 and band 1 starts at 10,
  // so the later band paints over the overlap.
  const QRgb bands[] = {0xFF0055A4, 0xFFFFFFFF, 0xFFEF4135};
  const qreal w = box.width();
  for (int i = 0; i < 3; ++i) {
    // Each band reaches half a pixel into the next: no seam.
    const qreal left = box.left() + i * w / 3;
    const qreal right = box.left() + (i + 1) * w / 3 + 0.5;
    p.fillRect(QRectF(left, box.top(), right - left, box.height()), QColor::fromRgba(bands[i]));
  }
}

void UkFlag::paint(QPainter &p, const QRectF &box) {
  const qreal w = box.width(), h = box.height(), x = box.left(), y = box.top();
  const QColor blue = QColor::fromRgba(0xFF012169), red = QColor::fromRgba(0xFFC8102E);
  // Layers are painted in order, each over the last: blue field, white diagonals, narrower red
  // diagonals, white cross, then the narrower red cross. Swapping any two would hide one of them.
  p.fillRect(box, blue);
  auto diagonals = [&](const QColor &c, qreal width) {
    // Flat caps end the thick diagonals exactly at the box corners instead of extending past them.
    p.setPen(QPen(c, width, Qt::SolidLine, Qt::FlatCap));
    p.drawLine(QPointF(x, y), QPointF(x + w, y + h));
    p.drawLine(QPointF(x + w, y), QPointF(x, y + h));
  };
  diagonals(Qt::white, 0.2 * h);
  diagonals(red, 0.08 * h);
  p.fillRect(QRectF(x, y + 0.33 * h, w, 0.34 * h), Qt::white);
  // The vertical bar is centred on w / 2. Its width is a share of the height, like the horizontal
  // bar's, so both arms of the cross are equally thick whatever the width.
  p.fillRect(QRectF(x + w / 2 - 0.17 * h, y, 0.34 * h, h), Qt::white);
  p.fillRect(QRectF(x, y + 0.4 * h, w, 0.2 * h), red);
  p.fillRect(QRectF(x + w / 2 - 0.1 * h, y, 0.2 * h, h), red);
}

// ---- accent swatches ----

namespace {
// Circles of 34 px with 8 px gaps, in a fixed 200 px width.
constexpr int kSwatch = 34, kSwatchGap = 8, kSwatchesWidth = 200;
// Counts whole swatches per row, where every swatch but the last needs a gap: (200 + 8) / (34 + 8)
// = 208 / 42 = 4.
int swatchesPerRow() { return (kSwatchesWidth + kSwatchGap) / (kSwatch + kSwatchGap); }
}  // namespace

AccentSwatches::AccentSwatches(QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("accentSwatches"));
  setMouseTracking(true);
  // The size is fixed from sizeHint(), which depends on how many accent colours there are.
  setFixedSize(sizeHint());
  // Repaints on any settings change, since the ring and check follow the current accent.
  connect(&Settings::instance(), &Settings::changed, this, qOverload<>(&QWidget::update));
}

QSize AccentSwatches::sizeHint() const {
  const int n = int(accentColors().size());
  // Rows round up. 10 colours give (10 + 3) / 4 = 3 rows and a height of 3 * 34 + 2 * 8 = 118. No
  // colours give 0 rows and height 0, because the max stops a negative gap count.
  const int rows = (n + swatchesPerRow() - 1) / swatchesPerRow();
  return {kSwatchesWidth, rows * kSwatch + std::max(0, rows - 1) * kSwatchGap};
}

QRect AccentSwatches::swatchRect(int index) const {
  // Index 5 sits at row 1, column 1, so its rect is (42, 42, 34, 34).
  const int row = index / swatchesPerRow(), col = index % swatchesPerRow();
  return {col * (kSwatch + kSwatchGap), row * (kSwatch + kSwatchGap), kSwatch, kSwatch};
}

// Linear search over all swatch rects; a point in a gap between them returns -1.
int AccentSwatches::swatchAt(QPoint pos) const {
  for (int i = 0; i < accentColors().size(); ++i) {
    if (swatchRect(i).contains(pos)) return i;
  }
  return -1;
}

void AccentSwatches::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QString current = Settings::instance().accent();
  const QColor ring = theme().scheme.onSurface;
  const auto &colors = accentColors();
  for (int i = 0; i < colors.size(); ++i) {
    const QRectF r = swatchRect(i);
    const QColor c = QColor::fromRgba(colors[i].second);
    // Diagonal gradient from the colour mixed with white at 0.25 at the top left to the colour
    // mixed with black at 0.20 at the bottom right.
    QLinearGradient g(r.topLeft(), r.bottomRight());
    g.setColorAt(0, mixColors(c, Qt::white, 0.25));
    g.setColorAt(1, mixColors(c, Qt::black, 0.20));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(r);
    // Only the swatch whose name equals the current accent setting gets the ring and the check.
    if (colors[i].first == current) {
      p.setBrush(Qt::NoBrush);
      p.setPen(QPen(ring, 2.5));
      // Inset by half the 2.5 pen width so the ring's stroke lies within the swatch's rect.
      p.drawEllipse(r.adjusted(1.25, 1.25, -1.25, -1.25));
      // A 16 x 16 box centred on the swatch, for the check icon.
      const QRect check(int(r.center().x()) - 8, int(r.center().y()) - 8, 16, 16);
      paintIcon(p, check, QStringLiteral("check"), Qt::white);
    }
  }
}

void AccentSwatches::mouseMoveEvent(QMouseEvent *event) {
  // Shows a hand only over a swatch; the mouse tracking set in the constructor makes these moves
  // arrive without a button held.
  setCursor(swatchAt(event->position().toPoint()) >= 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void AccentSwatches::mouseReleaseEvent(QMouseEvent *event) {
  const int i = swatchAt(event->position().toPoint());
  // Only a left-button release over a swatch picks it, wherever the press started.
  if (i < 0 || event->button() != Qt::LeftButton) return;
  // Sets only the accent field of the settings update.
  Settings::instance().update({.accent = accentColors()[i].first});
}

bool AccentSwatches::event(QEvent *event) {
  // Handles tooltips itself and always consumes the event, so the widget's own tooltip never
  // shows.
  if (event->type() == QEvent::ToolTip) {
    auto *help = static_cast<QHelpEvent *>(event);
    const int i = swatchAt(help->pos());
    if (i < 0) {
      QToolTip::hideText();
    } else {
      const std::optional<AccentName> name = accentName(accentColors()[i].first);
      // The name follows the language setting: French for "fr", English otherwise. An unknown
      // colour gives an empty text, and QToolTip hides on empty text.
      const QString text = name ? (Settings::instance().lang() == QLatin1String("fr") ? name->fr : name->en) : QString();
      // Passing the swatch rect makes the tooltip go away when the cursor leaves that swatch.
      QToolTip::showText(help->globalPos(), text, this, swatchRect(i));
    }
    return true;
  }
  return QWidget::event(event);
}

// A popup window, so Qt closes it on a press outside it. The translucent background lets the
// rounded corners painted in paintEvent show.
AccentMenu::AccentMenu(QWidget *anchor) : QWidget(anchor, Qt::Popup | Qt::FramelessWindowHint), anchor_(anchor) {
  setObjectName(QStringLiteral("accentMenu"));
  setAttribute(Qt::WA_TranslucentBackground);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 10, 10, 10);
  swatches_ = new AccentSwatches(this);
  layout->addWidget(swatches_);
}

void AccentMenu::popUp() {
  // adjustSize() runs first so width() below is the laid-out width.
  adjustSize();
  // Opens 6 px below the anchor's bottom-left corner, in global coordinates. Without an anchor it
  // goes to (0, 0).
  QPoint at = anchor_ ? anchor_->mapToGlobal(QPoint(0, anchor_->height() + 6)) : QPoint();
  if (QScreen *screen = anchor_ ? anchor_->screen() : nullptr) {
    const QRect area = screen->availableGeometry();
    // Keeps the menu's left edge inside the screen's available area and stops its right edge from
    // passing it. When the menu is wider than the screen, the max keeps the upper bound no lower
    // than the lower one, as std::clamp requires.
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - width())));
  }
  move(at);
  show();
}

void AccentMenu::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  // Inset by half a pixel so the 1 px outline lies on pixel centres instead of being cut at the
  // widget edge.
  path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  p.fillPath(path, theme().scheme.surface);
  p.setPen(QPen(Accent::line(themeColors()), 1));
  p.drawPath(path);
}

void AccentMenu::mousePressEvent(QMouseEvent *event) {
  // A press on the chip closes the menu; the chip must not open it again with the same press.
  if (!rect().contains(event->position().toPoint()) && anchor_ &&
      QRect(anchor_->mapToGlobal(QPoint(0, 0)), anchor_->size()).contains(event->globalPosition().toPoint())) {
    // Stops Qt from replaying this press to the chip. Otherwise the chip would see a full click,
    // and toggleAccentMenu would reopen the menu that has just been closed.
    setAttribute(Qt::WA_NoMouseReplay);
  }
  QWidget::mousePressEvent(event);
}

// ---- window buttons ----

CaptionButton::CaptionButton(Glyph glyph, QWidget *parent) : HoverButton(parent), glyph_(glyph) {
  // Fixed to the size sizeHint() also reports. It never takes focus, so clicking it leaves focus
  // where it was.
  setFixedSize(46, 42);
  setFocusPolicy(Qt::NoFocus);
  tipTimer_.setSingleShot(true);
  // The tooltip shows after 800 ms of hover, just below the button's centre. The timeout checks
  // hovered() again before showing it.
  tipTimer_.setInterval(800);
  connect(&tipTimer_, &QTimer::timeout, this, [this] {
    if (hovered()) QToolTip::showText(mapToGlobal(QPoint(width() / 2, height())), tip_, this);
  });
}

void CaptionButton::setGlyph(Glyph glyph) {
  if (glyph == glyph_) return;
  glyph_ = glyph;
  update();
}

void CaptionButton::setCaptionTip(const QString &tip) { tip_ = tip; }

// Hover start arms the delayed tooltip; hover end cancels it and hides any tooltip already shown.
// Both cases repaint, since the hover fill depends on hovered().
void CaptionButton::hoverChanged() {
  if (hovered()) {
    tipTimer_.start();
  } else {
    tipTimer_.stop();
    QToolTip::hideText();
  }
  update();
}

bool CaptionButton::event(QEvent *event) {
  if (event->type() == QEvent::ToolTip) return true;  // its own, slower tooltip
  return QAbstractButton::event(event);
}

void CaptionButton::paintEvent(QPaintEvent *) {
  QPainter p(this);
  if (hovered()) {
    // Close gets its own hover colour; the other buttons get white at 0.14.
    p.fillRect(rect(), glyph_ == Glyph::Close ? QColor::fromRgba(kCloseHover) : withOpacity(kWhite, 0.14));
  }
  // Looked up once per process, on the first paint: the first of two icon font families that is
  // installed, or empty if neither is.
  static const QString family = [] {
    const QStringList families = QFontDatabase::families();
    for (const char *name : {"Segoe Fluent Icons", "Segoe MDL2 Assets"}) {
      if (families.contains(QLatin1String(name))) return QString::fromLatin1(name);
    }
    return QString();
  }();
  if (!family.isEmpty()) {
    // Indexed by int(glyph_), so the order must follow the Glyph enum: Minimize, Maximize,
    // Restore, Close.
    static const char16_t codes[] = {0xE921, 0xE922, 0xE923, 0xE8BB};
    QFont f(family);
    f.setPointSizeF(fontPt(10));
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(rect(), Qt::AlignCenter, QString(QChar(codes[int(glyph_)])));
    return;
  }
  // The same shapes drawn with one-pixel lines in a 10 x 10 box.
  p.setRenderHint(QPainter::Antialiasing, glyph_ == Glyph::Close);
  p.setPen(QPen(Qt::white, 1));
  // The half-pixel offset puts the one-pixel lines on pixel centres so they draw sharp. With a 46
  // x 42 button the box is (18.5, 16.5, 10, 10).
  const QRectF box(width() / 2 - 5 + 0.5, height() / 2 - 5 + 0.5, 10, 10);
  switch (glyph_) {
    case Glyph::Minimize: p.drawLine(QPointF(box.left(), box.center().y()), QPointF(box.right(), box.center().y())); break;
    case Glyph::Maximize: p.drawRect(box.adjusted(0, 0, -1, -1)); break;
    case Glyph::Restore:
      // Restore draws a 7 x 7 front square two pixels down. A polyline then draws the visible
      // corner of a second square behind it, offset two pixels up and right.
      p.drawRect(QRectF(box.left(), box.top() + 2, 7, 7));
      p.drawPolyline(QPolygonF({QPointF(box.left() + 2, box.top() + 2), QPointF(box.left() + 2, box.top()),
                                QPointF(box.left() + 9, box.top()), QPointF(box.left() + 9, box.top() + 7),
                                QPointF(box.left() + 7, box.top() + 7)}));
      break;
    case Glyph::Close:
      p.drawLine(box.topLeft(), box.bottomRight());
      p.drawLine(box.topRight(), box.bottomLeft());
      break;
  }
}

WindowButtons::WindowButtons(WindowOps &ops, Clock &clock, QWidget *parent)
    : QWidget(parent), ops_(ops), clock_(clock) {
  auto *row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  min_ = new CaptionButton(CaptionButton::Glyph::Minimize, this);
  max_ = new CaptionButton(CaptionButton::Glyph::Maximize, this);
  close_ = new CaptionButton(CaptionButton::Glyph::Close, this);
  min_->setObjectName(QStringLiteral("minimizeButton"));
  max_->setObjectName(QStringLiteral("maximizeButton"));
  close_->setObjectName(QStringLiteral("closeButton"));
  row->addWidget(min_);
  row->addWidget(max_);
  row->addWidget(close_);
  connect(min_, &QAbstractButton::clicked, this, [this] { ops_.minimize(); });
  // The maximise button toggles from the cached maximized_ state, which onWindowEvent keeps in
  // step with the window.
  connect(max_, &QAbstractButton::clicked, this, [this] { maximized_ ? ops_.unmaximize() : ops_.maximize(); });
  connect(close_, &QAbstractButton::clicked, this, [this] { ops_.close(); });
  // Registers as a window listener and reads the current state so the glyph is right from the
  // start. The destructor unregisters, so ops must outlive this widget.
  ops_.addListener(this);
  setMaximized(ops_.isMaximized());
}

WindowButtons::~WindowButtons() { ops_.removeListener(this); }

void WindowButtons::setMaximized(bool maximized) {
  // A change of state also changes the maximise tooltip, hence the call to retranslate().
  maximized_ = maximized;
  max_->setGlyph(maximized ? CaptionButton::Glyph::Restore : CaptionButton::Glyph::Maximize);
  retranslate();
}

void WindowButtons::retranslate() {
  min_->setCaptionTip(velun::tr(QStringLiteral("Réduire"), QStringLiteral("Minimize")));
  max_->setCaptionTip(maximized_ ? velun::tr(QStringLiteral("Restaurer"), QStringLiteral("Restore"))
                                 : velun::tr(QStringLiteral("Agrandir"), QStringLiteral("Maximize")));
  close_->setCaptionTip(velun::tr(QStringLiteral("Fermer"), QStringLiteral("Close")));
}

void WindowButtons::onWindowEvent(platform::plugins::WindowEvent event) {
  using platform::plugins::WindowEvent;
  switch (event) {
    case WindowEvent::Maximize: setMaximized(true); break;
    case WindowEvent::Unmaximize:
      setMaximized(false);
      // Leaving the maximised state triggers the delayed resize nudge in repaintWindow().
      repaintWindow();
      break;
    case WindowEvent::Restore:
      // A restore that ends unmaximised gets the same nudge; one that lands back in the maximised
      // state does not.
      if (!ops_.isMaximized()) repaintWindow();
      break;
    // Other window events are ignored.
    default: break;
  }
}

void WindowButtons::repaintWindow() {
  // After 50 ms on the clock, the window is resized one pixel larger each way and then back, so it
  // lays out and paints again. For example, 1200 x 800 goes to 1201 x 801 and back to 1200 x 800.
  // An empty size skips the nudge.
  clock_.after(std::chrono::milliseconds(50), this, [this] {
    const QSizeF size = ops_.size();
    if (size.isEmpty()) return;
    ops_.setSize(size + QSizeF(1, 1));
    ops_.setSize(size);
  });
}

// ---- compose button ----

ComposeButton::ComposeButton(QWidget *parent) : HoverButton(parent) {
  setObjectName(QStringLiteral("composeButton"));
  setCursor(Qt::PointingHandCursor);
  // Tab focus only, so clicks don't move focus but the keyboard can still reach the button.
  setFocusPolicy(Qt::TabFocus);
  setFont(uiFont(13.5, 700));
}

QSize ComposeButton::sizeHint() const {
  // The width follows the paint layout: 14 px left padding, an 18 px icon, an 8 px gap, the text,
  // then 14 px right padding. Text 100 px wide gives 154 x 32.
  return {14 + 18 + 8 + QFontMetrics(font()).horizontalAdvance(text()) + 14, 32};
}

void ComposeButton::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor accent = Settings::instance().color();
  QPainterPath path;
  // A corner radius of half the height gives a pill shape.
  path.addRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
  // When hovered or pressed, the white fill is mixed with the accent at 0.08; otherwise it is
  // plain white.
  p.fillPath(path, hovered() || isDown() ? mixColors(Qt::white, accent, 0.08) : QColor(Qt::white));
  // The icon is vertically centred; at height 32 it sits at y 7.
  paintIcon(p, QRect(14, (height() - 18) / 2, 18, 18), QStringLiteral("edit"), accent);
  p.setPen(accent);
  // The text starts at 40 (14 + 18 + 8), right after the icon, and takes the remaining width
  // except the 14 px right padding.
  p.drawText(QRect(14 + 18 + 8, 0, width() - (14 + 18 + 8) - 14, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
}

// ---- drag area ----

DragArea::DragArea(WindowOps &ops, QWidget *parent) : QWidget(parent), ops_(ops) {
  setObjectName(QStringLiteral("dragArea"));
  // Expanding with no minimum width, so it takes the bar's free width and can shrink to nothing on
  // a narrow bar.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  setMinimumWidth(0);
  auto *layout = new QHBoxLayout(this);
  layout->setContentsMargins(12, 0, 12, 0);
  title_ = new ElidedLabel(this, 1);
  title_->setObjectName(QStringLiteral("viewTitle"));
  title_->setFont(uiFont(12.5, 500));
  title_->setColor(Qt::white);
  title_->setAlignment(Qt::AlignCenter);
  // The title passes mouse events through, so presses on the text reach this widget's drag
  // handlers.
  title_->setAttribute(Qt::WA_TransparentForMouseEvents);
  layout->addWidget(title_);
}

void DragArea::mousePressEvent(QMouseEvent *event) {
  // Only a left press records a point, and that point is what arms a drag.
  if (event->button() == Qt::LeftButton) pressAt_ = event->position().toPoint();
}

void DragArea::mouseMoveEvent(QMouseEvent *event) {
  if (!pressAt_ || !(event->buttons() & Qt::LeftButton)) return;
  // Moves under 3 px (Manhattan) count as jitter. From a press at (10, 10), a move to (11, 11) is
  // 2 and does nothing, while (12, 11) is 3 and starts the drag.
  if ((event->position().toPoint() - *pressAt_).manhattanLength() < 3) return;
  // Cleared before startDragging() so one press starts at most one drag.
  pressAt_.reset();
  ops_.startDragging();
}

void DragArea::mouseReleaseEvent(QMouseEvent *) { pressAt_.reset(); }

void DragArea::mouseDoubleClickEvent(QMouseEvent *event) {
  if (event->button() != Qt::LeftButton) return;
  // Clears the point left by the first press of the double click, so a move after it does not
  // start a drag.
  pressAt_.reset();
  // Toggles on the window's live state, not on the caption buttons' cached flag.
  ops_.isMaximized() ? ops_.unmaximize() : ops_.maximize();
}

// ---- the bar ----

Chip *TitleBar::makeChip(QSize content, Chip::Painter painter, QWidget *parent) {
  // Every chip made here gets the bar's white-tint look.
  auto *chip = new Chip(content, std::move(painter), titleChipLook(), parent);
  return chip;
}

TitleBar::TitleBar(WindowOps &ops, Clock &clock, QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("titleBar"));
  // Fixed at 42 px, the same height as the caption buttons, which are top-aligned at the end of
  // the row.
  setFixedHeight(kHeight);
  auto *row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addSpacing(10);
  auto *logo = new QLabel(this);
  logo->setObjectName(QStringLiteral("logo"));
  logo->setFixedSize(26, 26);
  logo->setScaledContents(true);
  // The logo is loaded from the assets folder and scaled into 26 x 26.
  logo->setPixmap(QPixmap(assetsDir() + QStringLiteral("/logo.png")));
  row->addWidget(logo);
  row->addSpacing(8);
  auto *product = new QLabel(QStringLiteral("VELUN MAIL"), this);
  product->setObjectName(QStringLiteral("productName"));
  product->setTextFormat(Qt::PlainText);
  QFont productFont = uiFont(13, 800);
  productFont.setLetterSpacing(QFont::AbsoluteSpacing, 1);
  product->setFont(productFont);
  // White plain text on a transparent background, so the bar's gradient shows through behind it.
  product->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
  row->addWidget(product);

  drag_ = new DragArea(ops, this);
  // Stretch factor 1: the drag area takes all the width the fixed-size parts leave.
  row->addWidget(drag_, 1);

  auto *group = new ChipGroup(this);
  group->setObjectName(QStringLiteral("chipGroup"));
  group->setFixedHeight(32);
  auto *chips = new QHBoxLayout(group);
  chips->setContentsMargins(2, 2, 2, 2);
  chips->setSpacing(2);
  // Makes one painter per language code. Each painter reads the language setting at every paint
  // and draws the current language at full opacity and the other at 0.55, inside a 2 px rounded
  // clip. save() and restore() keep that opacity and clip from affecting the chip's other
  // painting.
  auto flagPainter = [](const QString &code) {
    return [code](QPainter &p, const QRect &box) {
      p.save();
      p.setOpacity(Settings::instance().lang() == code ? 1.0 : 0.55);
      QPainterPath clip;
      clip.addRoundedRect(QRectF(box), 2, 2);
      p.setClipPath(clip);
      // Any code other than "fr" draws the UK flag.
      code == QLatin1String("fr") ? FrFlag::paint(p, QRectF(box)) : UkFlag::paint(p, QRectF(box));
      p.restore();
    };
  };
  fr_ = makeChip({22, 15}, flagPainter(QStringLiteral("fr")), group);
  en_ = makeChip({22, 15}, flagPainter(QStringLiteral("en")), group);
  fr_->setObjectName(QStringLiteral("langFr"));
  en_->setObjectName(QStringLiteral("langEn"));
  fr_->setToolTip(QStringLiteral("Français"));
  en_->setToolTip(QStringLiteral("English"));
  // Clicks only write the setting; the chips' selected state is set in sync().
  connect(fr_, &QAbstractButton::clicked, this, [] { Settings::instance().update({.lang = QStringLiteral("fr")}); });
  connect(en_, &QAbstractButton::clicked, this, [] { Settings::instance().update({.lang = QStringLiteral("en")}); });
  chips->addWidget(fr_);
  chips->addWidget(en_);
  chips->addSpacing(3);
  chips->addWidget(new Divider(group), 0, Qt::AlignVCenter);
  chips->addSpacing(3);
  accent_ = makeChip({18, 18}, [](QPainter &p, const QRect &box) { paintIcon(p, box, QStringLiteral("palette"), Qt::white); },
                     group);
  accent_->setObjectName(QStringLiteral("accentChip"));
  connect(accent_, &QAbstractButton::clicked, this, &TitleBar::toggleAccentMenu);
  dark_ = makeChip(
      {18, 18},
      [](QPainter &p, const QRect &box) {
        // Shows the icon of the mode a click switches to: the light_mode icon in kSun colour while
        // dark, and a white dark_mode icon otherwise.
        const bool dark = Settings::instance().dark();
        paintIcon(p, box, dark ? QStringLiteral("light_mode") : QStringLiteral("dark_mode"),
                  dark ? QColor::fromRgba(kSun) : QColor(Qt::white));
      },
      group);
  dark_->setObjectName(QStringLiteral("darkChip"));
  connect(dark_, &QAbstractButton::clicked, this,
          [] { Settings::instance().update({.dark = !Settings::instance().dark()}); });
  settings_ = makeChip({18, 18}, [](QPainter &p, const QRect &box) { paintIcon(p, box, QStringLiteral("settings"), Qt::white); },
                       group);
  settings_->setObjectName(QStringLiteral("settingsChip"));
  connect(settings_, &QAbstractButton::clicked, this, [this] {
    // The three callbacks are std::function members; while one is empty, its click does nothing.
    if (onSettings) onSettings();
  });
  chips->addWidget(accent_);
  chips->addWidget(dark_);
  chips->addWidget(settings_);
  row->addWidget(group, 0, Qt::AlignVCenter);

  row->addSpacing(8);
  sync_ = makeChip({20, 20}, [](QPainter &p, const QRect &box) { paintIcon(p, box, QStringLiteral("qr_code_2"), Qt::white); },
                   this);
  sync_->setObjectName(QStringLiteral("syncChip"));
  connect(sync_, &QAbstractButton::clicked, this, [this] {
    if (onSync) onSync();
  });
  row->addWidget(sync_, 0, Qt::AlignVCenter);
  row->addSpacing(6);
  compose_ = new ComposeButton(this);
  connect(compose_, &QAbstractButton::clicked, this, [this] {
    if (onCompose) onCompose();
  });
  row->addWidget(compose_, 0, Qt::AlignVCenter);
  row->addSpacing(8);
  buttons_ = new WindowButtons(ops, clock, this);
  // Top-aligned so the 42 px caption buttons fill the bar's full height.
  row->addWidget(buttons_, 0, Qt::AlignTop);
}

void TitleBar::toggleAccentMenu() {
  // menu_ is a QPointer, so it reads null if the menu has been destroyed.
  if (menu_ && menu_->isVisible()) {
    // When open, the menu is hidden and kept for the next toggle.
    menu_->hide();
    return;
  }
  // Created once, on first use, with the accent chip as its anchor and parent.
  if (!menu_) menu_ = new AccentMenu(accent_);
  menu_->popUp();
}

void TitleBar::sync(const QString &title) {
  drag_->title()->setText(title);
  const QString lang = Settings::instance().lang();
  // At most one language chip is selected, for "fr" or "en"; any other code selects neither.
  fr_->setSelected(lang == QLatin1String("fr"));
  en_->setSelected(lang == QLatin1String("en"));
  accent_->setToolTip(velun::tr(QStringLiteral("Couleur du logiciel"), QStringLiteral("App color")));
  // The tooltip names the mode a click switches to, matching the chip's icon.
  dark_->setToolTip(Settings::instance().dark() ? velun::tr(QStringLiteral("Mode clair"), QStringLiteral("Light mode"))
                                                : velun::tr(QStringLiteral("Mode sombre"), QStringLiteral("Dark mode")));
  settings_->setToolTip(velun::tr(QStringLiteral("Réglages"), QStringLiteral("Settings")));
  sync_->setToolTip(velun::tr(QStringLiteral("Synchroniser avec le téléphone (QR code)"),
                              QStringLiteral("Sync with the phone (QR code)")));
  compose_->setText(velun::tr(QStringLiteral("Nouveau message"), QStringLiteral("New message")));
  compose_->setToolTip(velun::tr(QStringLiteral("Nouveau message (Ctrl+N)"), QStringLiteral("New message (Ctrl+N)")));
  // The new text changes sizeHint(), so the fixed size must be set again after setText().
  compose_->setFixedSize(compose_->sizeHint());
  buttons_->retranslate();
  // Flags, the dark chip's icon and the accent colours are painted from the settings.
  for (QWidget *w : findChildren<QWidget *>()) w->update();
  update();
  if (menu_) menu_->update();
}

void TitleBar::paintEvent(QPaintEvent *) {
  QPainter p(this);
  // Fills the whole bar with Accent::titleGradient(); the children paint on top of it.
  p.fillRect(rect(), QBrush(Accent::titleGradient()));
}

}  // namespace velun::ui
