/*
 * The mail app's top-level widget. It adopts the shell state and window operations it is given, or
 * builds its own, and wraps the shell in the update check. It installs the Fusion-based
 * application style once per process, along with edge resizing for the frameless window. On every
 * settings change, applySettings rebuilds the stylesheet and switches the locale, editor language
 * and Qt translation, but only when the theme key or the language actually changed. For a theme
 * change, the window is grabbed just before the change, and a ThemeFade is started from that
 * picture.
 */
#include "app/mail_app.h"

#include "app/main.h"
#include "app/settings.h"
#include "app/ui/common/style.h"
#include "app/ui/theme.h"
#include "app/ui/theme_fade.h"
#include "app/ui/velun_apps.h"
#include "platform/richtext/rich_text_editor.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QWindow>

namespace velun {

namespace {

// Tooltips after 400 ms.
class AppStyle : public QProxyStyle {
 public:
  // Fusion supplies everything except the tooltip wake-up delay.
  AppStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
  int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                QStyleHintReturn *returnData) const override {
    if (hint == SH_ToolTip_WakeUpDelay) return 400;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }
};

// The frameless window's edges: the pointer shows the resize cursor there and a press resizes.
class EdgeResizer : public QObject {
 public:
  // Width in pixels of the resize band inside each window edge.
  static constexpr int kZone = 5;
  EdgeResizer(QWidget *root, ui::WindowOps &ops) : QObject(root), root_(root), ops_(ops) {
    // Filters the whole application, because the child widgets covering the edges receive the
    // mouse events, not the root.
    qApp->installEventFilter(this);
  }
  // Drops any override cursor still shown, so it does not outlive the filter.
  ~EdgeResizer() override { setCursorFor({}); }

  // Example: in a window 800 wide, x = 797 is at or beyond 795, giving RightEdge; with y = 2 below
  // 5 it also gives TopEdge, a corner. When maximized or full-screen, the result is empty.
  Qt::Edges edgesAt(QPoint global) const {
    QWidget *top = root_->window();
    if (!top || ops_.isMaximized() || top->isFullScreen()) return {};
    const QPoint p = top->mapFromGlobal(global);
    Qt::Edges edges;
    if (p.x() < kZone) edges |= Qt::LeftEdge;
    if (p.x() >= top->width() - kZone) edges |= Qt::RightEdge;
    if (p.y() < kZone) edges |= Qt::TopEdge;
    if (p.y() >= top->height() - kZone) edges |= Qt::BottomEdge;
    return edges;
  }

 protected:
  // Only moves and presses on widgets of this window count, and none while a popup is open. A move
  // with a button held computes no edges and leaves the cursor alone. A left press on an edge
  // starts the resize and is consumed, so the widget underneath gets no click.
  bool eventFilter(QObject *watched, QEvent *event) override {
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseMove && type != QEvent::MouseButtonPress) return false;
    auto *w = qobject_cast<QWidget *>(watched);
    if (!w || w->window() != root_->window() || QApplication::activePopupWidget()) return false;
    auto *mouse = static_cast<QMouseEvent *>(event);
    const Qt::Edges edges = mouse->buttons() == Qt::NoButton || type == QEvent::MouseButtonPress
                                ? edgesAt(mouse->globalPosition().toPoint())
                                : Qt::Edges();
    if (type == QEvent::MouseMove) {
      if (mouse->buttons() == Qt::NoButton) setCursorFor(edges);
      return false;
    }
    if (mouse->button() == Qt::LeftButton && edges) {
      ops_.startResizing(edges);
      return true;
    }
    return false;
  }

 private:
  void setCursorFor(Qt::Edges edges) {
    std::optional<Qt::CursorShape> shape;
    // Left+Top or Right+Bottom gives the falling diagonal cursor; the other two corners give the
    // rising one.
    const bool h = edges & (Qt::LeftEdge | Qt::RightEdge), v = edges & (Qt::TopEdge | Qt::BottomEdge);
    if (h && v) {
      const bool main = (edges & Qt::LeftEdge && edges & Qt::TopEdge) || (edges & Qt::RightEdge && edges & Qt::BottomEdge);
      shape = main ? Qt::SizeFDiagCursor : Qt::SizeBDiagCursor;
    } else if (h) {
      shape = Qt::SizeHorCursor;
    } else if (v) {
      shape = Qt::SizeVerCursor;
    }
    // Override cursors stack: exactly one restore per set keeps the stack balanced, and an
    // unchanged shape touches nothing.
    if (shape == shown_) return;
    if (shown_) QApplication::restoreOverrideCursor();
    if (shape) QApplication::setOverrideCursor(*shape);
    shown_ = shape;
  }

  QWidget *root_;
  ui::WindowOps &ops_;
  std::optional<Qt::CursorShape> shown_;
};

}  // namespace

MailApp::MailApp(std::optional<QString> mailto, QWidget *parent)
    : MailApp(std::move(mailto), nullptr, nullptr, parent) {}

MailApp::MailApp(std::optional<QString> mailto, std::unique_ptr<ui::WindowOps> ops, ui::ShellState *state,
                 QWidget *parent)
    : QWidget(parent), mailto_(std::move(mailto)), ops_(std::move(ops)) {
  setObjectName(QStringLiteral("mailApp"));
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Without injected window operations, the plugin's ones are built for this widget.
  if (!ops_) ops_ = ui::pluginWindowOps(UiBinding::ensureInitialized().windowManager(), this);
  // Without a given state, one is made on the hub and account store singletons, owned here.
  if (!state) {
    ownState_ = std::make_unique<ui::ShellState>(MailHub::instance(), AccountStore::instance());
    state = ownState_.get();
  }
  state_ = state;
  ui::registerFonts();
  // The style is installed once per process, however many MailApp widgets are created.
  static bool styled = false;
  if (!styled && qApp) {
    qApp->setStyle(new AppStyle);
    styled = true;
  }
  // Runs before the shell is built, so the stylesheet, locale and translator are in place when it
  // is created.
  applySettings();
  check_ = new ui::VelunUpdateCheck(QStringLiteral("mail"), &MailApp::isEnglish, this);
  shell_ = new ui::Shell(*state_, *ops_, mailto_, this, check_);
  check_->setChild(shell_);
  edges_ = new EdgeResizer(this, *ops_);
  connect(&Settings::instance(), &Settings::themeAboutToChange, this, [this] {
    // Taken before the theme changes, so the picture shows the old look.
    if (isVisible()) fadeFrom_ = grab();  // a fade still running is in the picture
  });
  connect(&Settings::instance(), &Settings::changed, this, &MailApp::applySettings);
}

MailApp::~MailApp() {
  delete edges_;
  delete shell_;  // before the state and the window operations it refers to
}

// Static, so it can be handed to the update check as a plain function.
bool MailApp::isEnglish() { return Settings::instance().lang() == QLatin1String("en"); }

QColor MailApp::pageColor() const { return ui::theme().page; }

void MailApp::applySettings() {
  const ui::AppTheme &t = ui::theme();
  // Accent colour plus dark flag: the application stylesheet is rebuilt only when one of them
  // changes.
  const std::pair<QRgb, bool> key{t.accent.rgba(), t.dark};
  if (styled_ != key) {
    styled_ = key;
    qApp->setStyleSheet(ui::appStyleSheet(t));
    ++styleApplied_;
    if (!fadeFrom_.isNull()) {
      delete findChild<ui::ThemeFade *>(QString(), Qt::FindDirectChildrenOnly);
      // Any previous fade is deleted first, so only one overlay runs. exchange clears fadeFrom_,
      // so a later change without a new grab does not fade.
      new ui::ThemeFade(this, std::exchange(fadeFrom_, QPixmap()));
    }
  }
  // Every language other than "fr" is treated as English.
  const QString lang = Settings::instance().lang() == QLatin1String("fr") ? QStringLiteral("fr") : QStringLiteral("en");
  if (lang != lang_) {
    lang_ = lang;
    QLocale::setDefault(QLocale(lang == QLatin1String("fr") ? QLocale::French : QLocale::English));
    platform::richtext::setEditorLanguage(lang == QLatin1String("fr") ? platform::richtext::EditorLanguage::French
                                                                      : platform::richtext::EditorLanguage::English);
    // Removed before any reload, so switching to English, or a failed French load, leaves no Qt
    // translation installed.
    QCoreApplication::removeTranslator(&qtTexts_);
    // Qt's own texts are English: only French needs its translation.
    if (lang == QLatin1String("fr") &&
        qtTexts_.load(QStringLiteral("qtbase_fr"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
      QCoreApplication::installTranslator(&qtTexts_);
    }
  }
  update();
}

void MailApp::paintEvent(QPaintEvent *) {
  QPainter p(this);
  // With WA_OpaquePaintEvent set, this fill must cover the whole rect.
  p.fillRect(rect(), pageColor());
}

void MailApp::resizeEvent(QResizeEvent *) {
  // The update check, which wraps the shell, always fills the whole widget.
  if (check_) check_->setGeometry(rect());
}

void MailApp::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  if (shell_) shell_->setFocus(Qt::ActiveWindowFocusReason);
}

}  // namespace velun
