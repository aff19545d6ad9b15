/*
 * Builds the VELUN family's shared pieces: a fixed catalogue of apps, a picture button that opens
 * an overlay listing them with Store buttons, and a check for a newer version of this program.
 * AppsButton animates a hover lift and, on click, runs showAppsPage on its host window; AppsPage
 * builds one row per catalogue entry and resizes its card to the host. VelunUpdateCheck schedules
 * _check once per process, and not for Store installs: it reads the program's own ProductVersion
 * in the thread pool, fetches a small JSON versions file, compares the two with isNewer and, when
 * the site's is newer, shows NewVersionDialog, opening the installer only on Download. The state
 * these share lives in function-local statics: the URL opener, the update options and the
 * scheduled flag.
 */
#include "app/ui/velun_apps.h"

#include "app/settings.h"
#include "app/ui/common/clock.h"
#include "app/ui/common/elided_label.h"
#include "app/ui/common/round_button.h"
#include "app/ui/theme.h"
#include "platform/mail/net/signal_wait.h"
#include "platform/os/version_scan.h"
#include "platform/os/windows_commands.h"
#include "platform/plugins/url_opener.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QStringDecoder>
#include <QVariantAnimation>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>
#include <memory>

namespace velun::ui {

namespace {

// The family red, used for the button shadow and fallback fill, the header gradient, the dialog
// icon and the filled Download buttons; kDarkRed only ends the header gradient.
constexpr QRgb kRed = 0xFFE10600;
constexpr QRgb kDarkRed = 0xFF7A0A12;

// Formats a colour for a Qt style sheet, with alpha as a fraction to three decimals: a colour
// whose alphaF is 0.5 gives an alpha of "0.500".
QString css(const QColor &c) {
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}

// The same picture in every state: a disabled button keeps its icon's colour.
QIcon fixedIcon(const QString &name, const QColor &color, qreal ratio) {
  // One pixmap, rendered at 18 px for the given device pixel ratio, serves both modes; the
  // Installed and Coming soon buttons are disabled and depend on this.
  const QPixmap pm = iconPixmap(name, color, 18, ratio);
  QIcon i;
  i.addPixmap(pm, QIcon::Normal);
  i.addPixmap(pm, QIcon::Disabled);
  return i;
}

// Far longer than four numbers: a longer version text is cut, not shown in full.
constexpr qsizetype kLongestVersion = 32;

// Cuts at 32 characters and adds an ellipsis, backing off one when the 32nd code unit opens a
// surrogate pair so no pair is split: a 40-unit text becomes 32 units plus the ellipsis, or 31
// plus it when unit 31 is a high surrogate.
QString shownVersion(const QString &version) {
  const QString v = displayText(version);
  if (v.size() <= kLongestVersion) return v;
  const qsizetype cut = v.at(kLongestVersion - 1).isHighSurrogate() ? kLongestVersion - 1 : kLongestVersion;
  return v.left(cut) + QChar(0x2026);
}

// Returned by reference so setUrlOpener can write the same static; the pointer is not owned, and
// while it is null openStorePage and the update prompt open nothing.
platform::plugins::UrlOpener *&opener() {
  static platform::plugins::UrlOpener *o = nullptr;
  return o;
}

}  // namespace

// Built once on first call and returned by reference; the order here is the row order on the apps
// page, each id names its picture under assets/apps and is matched against the page's app id.
// Every entry has a Store id, so with this list the Coming soon branch in _action is not reached.
const QList<VelunApp> &allApps() {
  static const QList<VelunApp> apps = {
      {QStringLiteral("pdf"), QStringLiteral("VELUN PDF"), QStringLiteral("VELUN PDF"), QStringLiteral("9NVLNPDF0001"),
       QStringLiteral("Lisez, annotez, remplissez et signez vos documents PDF."),
       QStringLiteral("Read, annotate, fill in and sign your PDF documents.")},
      {QStringLiteral("notes"), QStringLiteral("VELUN NOTES"), QStringLiteral("VELUN NOTES"),
       QStringLiteral("9NVLNNOTES01"), QStringLiteral("Notes rapides, listes et idées, rangées et toujours sous la main."),
       QStringLiteral("Quick notes, lists and ideas, sorted and always at hand.")},
      {QStringLiteral("photos"), QStringLiteral("VELUN PHOTOS"), QStringLiteral("VELUN PHOTOS"),
       QStringLiteral("9NVLNPHOTO01"), QStringLiteral("Classez, retouchez et partagez vos photos en quelques clics."),
       QStringLiteral("Sort, touch up and share your photos in a few clicks.")},
      {QStringLiteral("agenda"), QStringLiteral("VELUN AGENDA"), QStringLiteral("VELUN CALENDAR"),
       QStringLiteral("9NVLNAGENDA1"), QStringLiteral("Vos rendez-vous, rappels et tâches dans un agenda clair."),
       QStringLiteral("Your appointments, reminders and tasks in a clear calendar.")},
      {QStringLiteral("scan"), QStringLiteral("VELUN SCAN"), QStringLiteral("VELUN SCAN"), QStringLiteral("9NVLNSCAN001"),
       QStringLiteral("Numérisez vos papiers avec la caméra et faites-en des PDF."),
       QStringLiteral("Scan your papers with the camera and turn them into PDFs.")},
      {QStringLiteral("pass"), QStringLiteral("VELUN PASS"), QStringLiteral("VELUN PASS"), QStringLiteral("9NVLNPASS001"),
       QStringLiteral("Vos mots de passe chiffrés, et remplis pour vous."),
       QStringLiteral("Your passwords encrypted, and filled in for you.")},
      {QStringLiteral("music"), QStringLiteral("VELUN MUSIQUE"), QStringLiteral("VELUN MUSIC"),
       QStringLiteral("9NVLNMUSIC01"), QStringLiteral("Votre musique, vos playlists et vos podcasts au même endroit."),
       QStringLiteral("Your music, playlists and podcasts in one place.")},
      {QStringLiteral("mail"), QStringLiteral("VELUN MAIL"), QStringLiteral("VELUN MAIL"), QStringLiteral("9NVLNMAIL001"),
       QStringLiteral("Messagerie moderne pour tous vos comptes, protection anti-traqueurs et synchro mobile."),
       QStringLiteral("Modern email for all your accounts, tracker protection and mobile sync.")},
  };
  return apps;
}

void setUrlOpener(platform::plugins::UrlOpener *o) { opener() = o; }
platform::plugins::UrlOpener *urlOpener() { return opener(); }

// Does nothing without an opener; the result of openUrl is ignored.
void openStorePage(const QString &storeId) {
  platform::plugins::UrlOpener *o = opener();
  if (!o) return;
#ifdef _WIN32
  (void)o->openUrl(QStringLiteral("ms-windows-store://pdp/?productid=") + storeId);
#else
  // Nothing here handles the Store's own scheme: its web page shows the same product.
  (void)o->openUrl(QStringLiteral("https://apps.microsoft.com/detail/") + storeId);
#endif
}

// ---- apps button ----

namespace {
constexpr int kButtonPad = 5;  // room for the picture to grow under the pointer
}

// The height-for-width policy lets layouts derive the height from the picture's aspect ratio; the
// shadow effect and a 140 ms animation both feed lift().
AppsButton::AppsButton(QString appId, bool english, QWidget *parent)
    : HoverButton(parent), appId_(std::move(appId)), english_(english) {
  setObjectName(QStringLiteral("appsButton"));
  setCursor(Qt::PointingHandCursor);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  shadow_ = new QGraphicsDropShadowEffect(this);
  shadow_->setOffset(0, 4);
  setGraphicsEffect(shadow_);
  animation_ = new QVariantAnimation(this);
  animation_->setDuration(140);
  connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) { lift(v.toDouble()); });
  // Opens on host_ when it is set, else on the top-level window; the returned task is not awaited.
  connect(this, &QAbstractButton::clicked, this, [this] {
    QWidget *host = host_ ? host_.data() : window();
    [[maybe_unused]] QCoro::Task<void> t = showAppsPage(host, english_);
  });
  // lift(0) gives the resting shadow before the first paint, since the animation only runs on
  // hover changes.
  applyLanguage();
  lift(0);
}

void AppsButton::setEnglish(bool english) {
  // Same language: nothing to reload.
  if (english == english_) return;
  english_ = english;
  applyLanguage();
}

void AppsButton::applyLanguage() {
  // A missing file leaves picture_ null, which paintEvent draws as a plain red rounded rectangle
  // and heightForWidth treats as a 4:1 ratio.
  picture_ = QPixmap(assetsDir() + (english_ ? QStringLiteral("/apps/button_en.png") : QStringLiteral("/apps/button.png")));
  const QString tip = english_ ? QStringLiteral("All VELUN apps") : QStringLiteral("Tous les logiciels VELUN");
  setToolTip(Qt::convertFromPlainText(tip));
  setAccessibleName(tip);
  // The new picture may have another aspect ratio, so the layout must ask heightForWidth again.
  updateGeometry();
  update();
}

// The ratio applies to the padded inner area only: a 800×200 picture at width 240 gives round((240
// − 10) × 0.25) = round(57.5) = 58, plus 10, so 68.
int AppsButton::heightForWidth(int width) const {
  const double ratio = picture_.isNull() ? 0.25 : double(picture_.height()) / picture_.width();
  return int(std::round((width - 2 * kButtonPad) * ratio)) + 2 * kButtonPad;
}

QSize AppsButton::sizeHint() const { return {240, heightForWidth(240)}; }

// Starts from the current lift_, not from 0 or 1, so leaving halfway through an entry reverses
// smoothly instead of jumping.
void AppsButton::hoverChanged() {
  animation_->stop();
  animation_->setStartValue(lift_);
  animation_->setEndValue(hovered() ? 1.0 : 0.0);
  animation_->start();
}

void AppsButton::lift(double t) {
  lift_ = t;
  shadow_->setBlurRadius(10 + 8 * t);
  shadow_->setColor(withOpacity(QColor::fromRgba(kRed), 0.30 + 0.25 * t));
  update();
}

void AppsButton::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  // Scales up to 3% about the centre; the 5 px pad leaves room for it: a 230 px area grows by 6.9
  // px, about 3.45 px per side.
  const QRectF area = QRectF(rect()).adjusted(kButtonPad, kButtonPad, -kButtonPad, -kButtonPad);
  const double scale = 1.0 + 0.03 * lift_;
  p.translate(area.center());
  p.scale(scale, scale);
  p.translate(-area.center());
  QPainterPath shape;
  shape.addRoundedRect(area, 8, 8);
  // Without a picture the shape is filled with the family red instead.
  if (picture_.isNull()) {
    p.fillPath(shape, QColor::fromRgba(kRed));
    return;
  }
  p.setClipPath(shape);
  p.drawPixmap(area, picture_, QRectF(picture_.rect()));
}

// ---- apps page ----

namespace {

// The header band: the family's red fading to dark red, its top corners following the card's.
class AppsHeader : public QWidget {
 public:
  explicit AppsHeader(QWidget *parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(0, 0, width(), 0);
    gradient.setColorAt(0, QColor::fromRgba(kRed));
    gradient.setColorAt(1, QColor::fromRgba(kDarkRed));
    QPainterPath band;
    // The band reaches 14 px below the widget and is clipped to it, so only the top corners show
    // as rounded and the bottom edge stays square.
    band.addRoundedRect(QRectF(0, 0, width(), height() + 14), 14, 14);
    p.setClipRect(rect());
    p.fillPath(band, gradient);
  }
};

// An app's picture with rounded corners; a broken-image mark when the file is missing.
class AppPicture : public QWidget {
 public:
  // Fixed at 54×54; a path that loads nothing leaves picture_ null and paints the broken-image
  // mark.
  AppPicture(const QString &path, bool dark, QWidget *parent) : QWidget(parent), picture_(path), dark_(dark) {
    setFixedSize(54, 54);
  }
  bool missing() const { return picture_.isNull(); }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 10, 10);
    if (picture_.isNull()) {
      const QColor mark = dark_ ? withOpacity(Qt::white, 0.38) : withOpacity(Qt::black, 0.38);
      p.fillPath(shape, dark_ ? withOpacity(Qt::white, 0.08) : withOpacity(Qt::black, 0.06));
      // The 24 px mark at 15,15 sits centred: (54 − 24) / 2 = 15.
      p.drawPixmap(15, 15, iconPixmap(QStringLiteral("broken_image"), mark, 24, devicePixelRatioF()));
      return;
    }
    p.setClipPath(shape);
    p.drawPixmap(QRectF(rect()), picture_, QRectF(picture_.rect()));
  }

 private:
  QPixmap picture_;
  bool dark_;
};

// A row background: a rounded rectangle of the colour given at construction, behind whatever
// layout its owner sets on it.
class AppRow : public QWidget {
 public:
  AppRow(QColor fill, QWidget *parent) : QWidget(parent), fill_(fill) {}

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 10, 10);
    p.fillPath(shape, fill_);
  }

 private:
  QColor fill_;
};

// Plain text, so catalogue or translated strings are never read as markup; the colour is set
// through the palette's WindowText.
QLabel *label(const QString &text, const QFont &font, const QColor &color, QWidget *parent) {
  auto *l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  l->setFont(font);
  QPalette pal = l->palette();
  pal.setColor(QPalette::WindowText, color);
  l->setPalette(pal);
  return l;
}

}  // namespace

// All colours are taken from the theme at construction; the style sheet styles the action buttons
// by the appAction property that _action sets to "outlined" or "store".
AppsPage::AppsPage(QWidget *host, QString appId, bool english)
    : Overlay(host, true), appId_(std::move(appId)), english_(english) {
  setObjectName(QStringLiteral("appsPage"));
  const bool dark = theme().dark;
  const QColor background = dark ? QColor::fromRgba(0xFF16161A) : QColor(Qt::white);
  const QColor rowFill = dark ? QColor::fromRgba(0xFF202026) : QColor::fromRgba(0xFFF6F6F8);
  const QColor nameColor = dark ? QColor(Qt::white) : QColor::fromRgba(0xFF1A1A1E);
  const QColor descColor = dark ? withOpacity(Qt::white, 0.70) : withOpacity(Qt::black, 0.54);
  const QColor muted = dark ? withOpacity(Qt::white, 0.62) : withOpacity(Qt::black, 0.54);
  const QColor outline = dark ? withOpacity(Qt::white, 0.22) : withOpacity(Qt::black, 0.20);
  setStyleSheet(QStringLiteral(R"(
QFrame#overlayCard { background: %1; border-radius: 14px; }
QPushButton[appAction="outlined"] { color: %2; background: transparent; border: 1px solid %3; border-radius: 8px; padding: 10px 8px; }
QPushButton[appAction="store"] { color: white; background: %4; border: none; border-radius: 8px; padding: 14px 8px; }
QPushButton[appAction="store"]:hover, QPushButton[appAction="store"]:focus { background: %5; }
)")
                    .arg(css(background), css(muted), css(outline), css(QColor::fromRgba(kRed)),
                         css(mixColors(QColor::fromRgba(kRed), Qt::white, 0.12))));
  // No margins or spacing, so the header band touches the card's edges and the list starts right
  // below it.
  body()->setContentsMargins(0, 0, 0, 0);
  body()->setSpacing(0);

  // Kept in header_ so fit() can measure it.
  auto *header = header_ = new AppsHeader(card());
  header->setObjectName(QStringLiteral("appsHeader"));
  header->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto *band = new QHBoxLayout(header);
  band->setContentsMargins(24, 20, 16, 20);
  band->setSpacing(14);
  auto *grid = new QLabel(header);
  grid->setPixmap(iconPixmap(QStringLiteral("apps"), Qt::white, 30, devicePixelRatioF()));
  band->addWidget(grid, 0, Qt::AlignVCenter);
  auto *titles = new QVBoxLayout;
  titles->setSpacing(2);
  QLabel *title = label(pick(QStringLiteral("Our apps"), QStringLiteral("Nos applications")), uiFont(24, 800), Qt::white, header);
  title->setObjectName(QStringLiteral("appsTitle"));
  QLabel *subtitle = label(pick(QStringLiteral("The VELUN suite for Windows, free on the Microsoft Store"),
                                QStringLiteral("La suite VELUN pour Windows, gratuite sur le Microsoft Store")),
                           uiFont(13.5), withOpacity(Qt::white, 0.70), header);
  subtitle->setObjectName(QStringLiteral("appsSubtitle"));
  subtitle->setWordWrap(true);
  titles->addWidget(title);
  titles->addWidget(subtitle);
  band->addLayout(titles, 1);
  auto *close = new RoundButton(QStringLiteral("close"), 36, 22, header);
  close->setObjectName(QStringLiteral("appsClose"));
  close->setCursor(Qt::PointingHandCursor);
  close->setIconColor(Qt::white);
  close->setHoverColor(withOpacity(Qt::white, 0.16));
  close->setToolTip(Qt::convertFromPlainText(pick(QStringLiteral("Close"), QStringLiteral("Fermer"))));
  // Closing finishes the overlay with an empty result.
  connect(close, &QAbstractButton::clicked, this, [this] { finish(QString()); });
  band->addWidget(close, 0, Qt::AlignTop);
  body()->addWidget(header);

  // widgetResizable makes the content follow the viewport's width; with the horizontal bar off,
  // long descriptions wrap instead of scrolling sideways.
  list_ = new QScrollArea(card());
  list_->setObjectName(QStringLiteral("appsList"));
  list_->setFrameShape(QFrame::NoFrame);
  list_->setWidgetResizable(true);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto *content = new QWidget(list_);
  auto *rows = new QVBoxLayout(content);
  rows->setContentsMargins(20, 20, 20, 20);
  rows->setSpacing(10);
  // One row per catalogue entry, named "app:" plus the id, as "app:pdf".
  for (const VelunApp &app : allApps()) {
    auto *row = new AppRow(rowFill, content);
    row->setObjectName(QStringLiteral("app:") + app.id);
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(16, 12, 16, 12);
    line->setSpacing(0);
    line->addWidget(new AppPicture(assetsDir() + QStringLiteral("/apps/") + app.id + QStringLiteral(".png"), dark, row),
                    0, Qt::AlignVCenter);
    line->addSpacing(16);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(3);
    QFont nameFont = uiFont(16, 800);
    nameFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.4);
    QLabel *name = label(pick(app.nameEn, app.nameFr), nameFont, nameColor, row);
    name->setObjectName(QStringLiteral("appName"));
    // Our own text: rich text only for its line height.
    QLabel *desc = label(QString(), uiFont(13.2), descColor, row);
    desc->setObjectName(QStringLiteral("appDescription"));
    // The description is HTML-escaped before it is wrapped in the div, so an & or < in it shows as
    // written.
    desc->setTextFormat(Qt::RichText);
    desc->setWordWrap(true);
    desc->setText(QStringLiteral("<div style=\"line-height:135%\">") + pick(app.descEn, app.descFr).toHtmlEscaped() +
                  QStringLiteral("</div>"));
    texts->addWidget(name);
    texts->addWidget(desc);
    line->addLayout(texts, 1);
    line->addSpacing(16);
    // Created with the page as parent, then moved into the row that lays it out.
    QWidget *action = _action(app);
    action->setParent(row);
    line->addWidget(action, 0, Qt::AlignVCenter);
    rows->addWidget(row);
  }
  list_->setWidget(content);
  // The card's colour shows through the list.
  list_->viewport()->setAutoFillBackground(false);
  content->setAutoFillBackground(false);
  body()->addWidget(list_, 1);
  // Sized at once only with a host; fit() itself also returns without a parent.
  if (host) fit();
}

// Three cases: the page's own app gets a disabled Installed button; an app with a Store id gets
// Download, which opens its Store page; any other gets a disabled Coming soon.
QWidget *AppsPage::_action(const VelunApp &app) {
  const bool dark = theme().dark;
  const QColor muted = dark ? withOpacity(Qt::white, 0.62) : withOpacity(Qt::black, 0.54);
  auto *b = new QPushButton(this);
  b->setObjectName(QStringLiteral("appAction"));
  b->setFixedWidth(150);
  b->setIconSize(QSize(18, 18));
  b->setFont(uiFont(14, 700));
  if (app.id == appId_) {
    b->setText(pick(QStringLiteral("Installed"), QStringLiteral("Installé")));
    b->setIcon(fixedIcon(QStringLiteral("check"), muted, devicePixelRatioF()));
    b->setProperty("appAction", QStringLiteral("outlined"));
    b->setEnabled(false);
  } else if (!app.storeId.isEmpty()) {
    b->setText(pick(QStringLiteral("Download"), QStringLiteral("Télécharger")));
    b->setIcon(fixedIcon(QStringLiteral("download"), Qt::white, devicePixelRatioF()));
    b->setProperty("appAction", QStringLiteral("store"));
    b->setCursor(Qt::PointingHandCursor);
    // The Store id is copied into the lambda, so the button keeps no reference to the catalogue
    // entry.
    const QString storeId = app.storeId;
    connect(b, &QPushButton::clicked, this, [storeId] { openStorePage(storeId); });
  } else {
    b->setText(pick(QStringLiteral("Coming soon"), QStringLiteral("Bientôt")));
    b->setIcon(fixedIcon(QStringLiteral("schedule"), muted, devicePixelRatioF()));
    b->setProperty("appAction", QStringLiteral("outlined"));
    b->setEnabled(false);
  }
  return b;
}

// Width is the host's width less kEdge each side, capped at kMaxWidth and never under 200. Height
// is header plus list, capped by the room left: with a 100 px header, a 700 px list and 500 px of
// room, the card is 500 px and the list scrolls.
void AppsPage::fit() {
  const QWidget *host = parentWidget();
  if (!host) return;
  const int width = std::max(200, std::min(kMaxWidth, host->width() - 2 * kEdge));
  card()->setFixedWidth(width);
  QWidget *content = list_->widget();
  const int headerHeight = header_->hasHeightForWidth() ? header_->heightForWidth(width) : header_->sizeHint().height();
  // Measured as if the scroll bar were shown: a list that fits then never brings it up.
  const int listWidth = width - list_->verticalScrollBar()->sizeHint().width();
  // Content without height-for-width falls back to its size hint.
  const int listHeight = content->hasHeightForWidth() ? content->heightForWidth(listWidth) : content->sizeHint().height();
  // Never closer than kEdge to the window's edges; the list scrolls for the rest.
  const int room = std::max(headerHeight + 80, host->height() - 2 * kEdge);
  card()->setFixedHeight(std::min(headerHeight + listHeight, room));
}

bool AppsPage::eventFilter(QObject *watched, QEvent *event) {
  // Refits on each resize of the host, then lets Overlay handle the event as usual.
  if (watched == parentWidget() && event->type() == QEvent::Resize) fit();
  return Overlay::eventFilter(watched, event);
}

// A null context opens nothing; the app id is fixed to "mail", so the Mail row shows Installed.
// The QPointer lets runOverlay cope with a page deleted while open.
QCoro::Task<void> showAppsPage(QWidget *context, bool english) {
  if (!context) co_return;
  QPointer<Overlay> page = new AppsPage(context, QStringLiteral("mail"), english);
  co_await runOverlay(page);
}

// ---- update check ----

namespace {

// Shared by every update check and by the test hooks; default-constructed until
// setOptionsForTesting replaces it.
UpdateCheckOptions &options() {
  static UpdateCheckOptions o;
  return o;
}

// Once true, later VelunUpdateCheck constructions schedule nothing; only resetForTesting clears
// it.
bool &scheduledFlag() {
  static bool scheduled = false;
  return scheduled;
}

// An empty site in the options falls back to kDownloadSite.
QUrl site() {
  const QUrl &s = options().site;
  return s.isEmpty() ? QUrl(QString::fromLatin1(kDownloadSite)) : s;
}

// Order of choice: the given path, then the options' path, then the running executable.
QString programFile(const QString &given) {
  if (!given.isEmpty()) return given;
  if (!options().programPath.isEmpty()) return options().programPath;
  return QCoreApplication::applicationFilePath();
}

// Keeps the base's scheme, host and port, replaces the path and drops any query and fragment, so a
// base with "?x#y" adds neither to the result.
QUrl onSite(const QUrl &base, const QString &path) {
  QUrl url = base;
  url.setPath(path);
  url.setQuery(QString());
  url.setFragment(QString());
  return url;
}

// Far more than any versions file; a larger answer is refused rather than kept in memory.
constexpr qint64 kMaxVersionsBytes = 64 * 1024;

// A unique_ptr deleter that calls deleteLater instead of delete, so the object is freed once
// control is back in the event loop rather than from within its own signal handling; null is
// allowed.
struct LaterDeleter {
  void operator()(QObject *o) const {
    if (o) o->deleteLater();
  }
};

QCoro::Task<std::optional<QJsonObject>> fetchVersions(QUrl url, std::chrono::milliseconds timeout,
                                                      std::chrono::milliseconds limit, Clock *clock) {
  // Each fetch owns its own manager; the reply, declared after it, is released first when the
  // coroutine ends.
  std::unique_ptr<QNetworkAccessManager, LaterDeleter> client(new QNetworkAccessManager);
  QNetworkRequest request(url);
  request.setTransferTimeout(int(timeout.count()));
  // Always goes to the network, so a cached copy cannot hide a newer version.
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  std::unique_ptr<QNetworkReply, LaterDeleter> reply(client->get(request));
  QNetworkReply *r = reply.get();
  // Aborts as soon as more than 64 KiB has arrived; the abort then shows as an error and is
  // refused below.
  QObject::connect(r, &QNetworkReply::downloadProgress, r, [r](qint64 received, qint64) {
    if (received > kMaxVersionsBytes) r->abort();
  });
  // The transfer time-out restarts with every byte: a peer sending one a second would hold
  // the request for hours without this bound on the whole of it.
  clock->after(limit, r, [r] { r->abort(); });
  // A reply already finished needs no wait.
  if (!reply->isFinished()) {
    // The time-outs end a slow or silent peer; the reply outlives this frame, so the wait
    // can never resume it late.
    const bool fired = co_await platform::mail::signalWait(r, &QNetworkReply::finished);
    // A wait that ends without the finished signal gives no result.
    if (!fired) co_return std::nullopt;
  }
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // Any network error, an abort included, or any status other than exactly 200 gives no result.
  if (reply->error() != QNetworkReply::NoError || status != 200) co_return std::nullopt;
  // Reads at most one byte past the limit, which is enough to tell an oversized body: 65537 bytes
  // are refused.
  const QByteArray body = reply->read(kMaxVersionsBytes + 1);
  if (body.size() > kMaxVersionsBytes) co_return std::nullopt;
  // Decoded only to check the body is valid UTF-8; the decoded text is thrown away and the raw
  // bytes go to the JSON parser.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
  (void)utf8.decode(body);
  if (utf8.hasError()) co_return std::nullopt;
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
  // The top level must be an object, as the app ids are looked up in it; an array or a parse error
  // gives no result.
  if (error.error != QJsonParseError::NoError || !doc.isObject()) co_return std::nullopt;
  co_return doc.object();
}

}  // namespace

// The path is handed to the platform check as UTF-16.
bool isStoreInstall(const QString &programPath) { return platform::os::isStoreInstallPath(programPath.toStdU16String()); }
bool isStoreInstall() { return isStoreInstall(programFile(QString())); }

// The path is resolved on the calling thread and copied into the pool task, which returns no
// version on any read or scan failure.
QCoro::Task<std::optional<QString>> ownVersion(QString programPath) {
  const QString file = programFile(programPath);
  // The program may be tens of MB: read and scanned in the thread pool.
  QFuture<std::optional<QString>> scan = QtConcurrent::run([file]() -> std::optional<QString> {
    QFile f(file);
    // Missing paths and directories give no version before any read is tried.
    if (!QFileInfo(file).isFile() || !f.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = f.readAll();
    if (f.error() != QFileDevice::NoError) return std::nullopt;
    // The key is made here, not written as a UTF-16 literal, so a program that holds this
    // code never finds the key in its own text.
    const std::u16string key = QString::fromLatin1("ProductVersion").toStdU16String();
    const std::optional<std::u16string> value =
        platform::os::findVersionString(std::string_view(bytes.constData(), size_t(bytes.size())), key);
    if (!value) return std::nullopt;
    QString text = QString::fromStdU16String(*value);
    // Drops build metadata after a '+', then trims: "2.4.1+abc " gives "2.4.1".
    const qsizetype plus = text.indexOf(QLatin1Char('+'));
    if (plus >= 0) text.truncate(plus);
    return text.trimmed();
  });
  const std::optional<QString> version = co_await scan;
  co_return version;
}

bool isNewer(const QString &latest, const QString &own) {
  auto parts = [](const QString &version) {
    QList<qlonglong> numbers;
    for (const QString &piece : version.split(QLatin1Char('.'))) {
      bool ok = false;
      const qlonglong n = piece.toLongLong(&ok, 10);
      numbers << (ok ? n : 0);
    }
    return numbers;
  };
  const QList<qlonglong> a = parts(latest), b = parts(own);
  for (qsizetype i = 0; i < 4; ++i) {
    const qlonglong x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

// The id is upper-cased into the file name: "mail" gives
// /telechargements/VELUN-MAIL-Installation.exe on the download site.
QUrl installerUrl(const QString &appId) {
  return onSite(site(), QStringLiteral("/telechargements/VELUN-") + appId.toUpper() + QStringLiteral("-Installation.exe"));
}

// Refuses an invalid or hostless base, and any scheme but https, except http to the loopback; the
// versions file always sits at the same path on that host.
std::optional<QUrl> versionsUrl(const QUrl &base) {
  const QString scheme = base.scheme().toLower();
  const QString host = base.host();
  // Plain HTTP only to this machine (tests); the real site is HTTPS.
  const bool loopback = host == QLatin1String("localhost") || QHostAddress(host).isLoopback();
  if (!base.isValid() || host.isEmpty() || !(scheme == QLatin1String("https") || (scheme == QLatin1String("http") && loopback)))
    return std::nullopt;
  return onSite(base, QStringLiteral("/telechargements/velun-versions.json"));
}

// Store installs and every construction after the first only act as a container. The timer's
// context is the application, so it still fires after this widget is gone; the QPointer lets the
// check see that.
VelunUpdateCheck::VelunUpdateCheck(QString appId, std::function<bool()> isEnglish, QWidget *parent)
    : QWidget(parent), appId_(std::move(appId)), isEnglish_(std::move(isEnglish)) {
  setObjectName(QStringLiteral("updateCheck"));
  if (scheduledFlag() || isStoreInstall()) return;
  scheduledFlag() = true;
  // Tests may supply their own clock in the options.
  Clock *clock = options().clock ? options().clock : &Clock::system();
  // Not cancelled when this view goes away: the check then ends before asking.
  clock->after(options().delay, QCoreApplication::instance(), [self = QPointer<VelunUpdateCheck>(this)] {
    [[maybe_unused]] QCoro::Task<void> t = _check(self);
  });
}

// The child is reparented and fills this widget; resizeEvent keeps it filling it.
void VelunUpdateCheck::setChild(QWidget *child) {
  child_ = child;
  if (!child) return;
  child->setParent(this);
  child->setGeometry(rect());
  child->show();
}

void VelunUpdateCheck::resizeEvent(QResizeEvent *) {
  if (child_) child_->setGeometry(rect());
}

// Steps in order: own version, versions URL, fetch, then the widget must still exist, since it may
// have gone during the network wait.
QCoro::Task<void> VelunUpdateCheck::_check(QPointer<VelunUpdateCheck> self) {
  // The own version first: a program without one has nothing to compare, and asks nothing.
  const std::optional<QString> own = co_await ownVersion(QString());
  if (!own) co_return;
  const std::optional<QUrl> url = versionsUrl(site());
  if (!url) co_return;
  Clock *clock = options().clock ? options().clock : &Clock::system();
  const std::optional<QJsonObject> versions = co_await fetchVersions(*url, options().timeout, options().limit, clock);
  if (!versions || !self) co_return;
  // Looked up by this widget's app id, as in {"mail": "2.5.0"}.
  const QJsonValue value = versions->value(self->appId_);
  if (!value.isString()) co_return;  // absent, or not a version
  const QString latest = value.toString();
  if (!isNewer(latest, *own)) co_return;
  co_await _ask(self, latest, *own);
}

// The installer URL is built before the dialog is awaited, as the widget may be destroyed while
// the dialog is open.
QCoro::Task<void> VelunUpdateCheck::_ask(QPointer<VelunUpdateCheck> self, QString latest, QString own) {
  if (!self) co_return;
  const bool english = self->isEnglish();
  QString name;
  for (const VelunApp &app : allApps()) {
    if (app.id == QLatin1String("mail")) name = english ? app.nameEn : app.nameFr;
  }
  const QUrl installer = installerUrl(self->appId_);
  // Shown over the parent when there is one, else over this widget itself.
  QWidget *host = self->parentWidget() ? self->parentWidget() : self.data();
  QPointer<Overlay> dialog = new NewVersionDialog(host, english, name, latest, own);
  const QString answer = co_await runOverlay(dialog);
  if (answer != kDownload) co_return;
  // Opens the installer only for a Download answer and only when an opener is set.
  if (platform::plugins::UrlOpener *o = opener()) (void)o->openUrl(installer.toString(QUrl::FullyEncoded));
}

bool VelunUpdateCheck::scheduled() { return scheduledFlag(); }

void VelunUpdateCheck::setOptionsForTesting(UpdateCheckOptions o) { options() = std::move(o); }

// Restores default options and clears the flag, so the next construction schedules a check again.
void VelunUpdateCheck::resetForTesting() {
  options() = UpdateCheckOptions{};
  scheduledFlag() = false;
}

NewVersionDialog::NewVersionDialog(QWidget *host, bool english, const QString &name, const QString &latest,
                                   const QString &own)
    : Overlay(host, true, 400) {
  setObjectName(QStringLiteral("newVersionDialog"));
  setTitle(english ? QStringLiteral("New version available") : QStringLiteral("Nouvelle version disponible"));
  auto *mark = new QLabel(card());
  mark->setPixmap(iconPixmap(QStringLiteral("system_update_alt"), QColor::fromRgba(kRed), 34, devicePixelRatioF()));
  // The update icon goes first in the body.
  body()->insertWidget(0, mark);
  text_ = new QLabel(card());
  text_->setObjectName(QStringLiteral("newVersionText"));
  text_->setTextFormat(Qt::PlainText);  // the version comes from the web
  text_->setWordWrap(true);
  text_->setFont(uiFont(14));
  QPalette pal = text_->palette();
  pal.setColor(QPalette::WindowText, withOpacity(Accent::text(themeColors()), 0.80));
  text_->setPalette(pal);
  // Both versions are shortened for display, the site's one coming from the network.
  const QString theirs = shownVersion(latest), mine = shownVersion(own);
  text_->setText(english ? name + QLatin1Char(' ') + theirs + QStringLiteral(" is available (you have ") + mine +
                               QStringLiteral(").\nDownload and run the installer: your settings and files are kept.")
                         : name + QLatin1Char(' ') + theirs + QStringLiteral(" est disponible (vous avez la ") + mine +
                               QStringLiteral(").\nTéléchargez et lancez l'installeur : vos réglages et vos fichiers "
                                              "sont conservés."));
  body()->addWidget(text_);
  auto *row = new QHBoxLayout;
  row->addStretch(1);
  QPushButton *later = textButton(english ? QStringLiteral("Later") : QStringLiteral("Plus tard"), card());
  later->setObjectName(QStringLiteral("newVersionLater"));
  QPushButton *download = filledButton(english ? QStringLiteral("Download") : QStringLiteral("Télécharger"), card());
  download->setObjectName(QStringLiteral("newVersionDownload"));
  download->setIcon(icon(QStringLiteral("download"), Qt::white));
  download->setIconSize(QSize(18, 18));
  download->setStyleSheet(QStringLiteral("QPushButton { color: white; background: %1; border: none; padding: 8px 20px; "
                                         "border-radius: 18px; } QPushButton:hover, QPushButton:focus { background: %2; }")
                              .arg(css(QColor::fromRgba(kRed)), css(mixColors(QColor::fromRgba(kRed), Qt::white, 0.12))));
  row->addWidget(later);
  row->addWidget(download);
  body()->addLayout(row);
  // Later gives an empty answer and Download gives kDownload, the value _ask compares against.
  connect(later, &QPushButton::clicked, this, [this] { finish(QString()); });
  connect(download, &QPushButton::clicked, this, [this] { finish(kDownload); });
}

bool NewVersionDialog::eventFilter(QObject *watched, QEvent *event) {
  // A dialog or toast opened later on the same window stays below this one.
  if (watched == parentWidget() && event->type() == QEvent::ChildAdded && isVisible()) {
    // Queued so the raise runs after this event returns, once the new child has been added, and
    // lifts this dialog back above it.
    QMetaObject::invokeMethod(this, [this] { raise(); }, Qt::QueuedConnection);
  }
  return Overlay::eventFilter(watched, event);
}

}  // namespace velun::ui
