/*
 * Builds the main window's content: a title bar above a page where the folders pane, the message
 * list, the reader or its empty placeholder, and two drag splitters are placed by hand. ShellState
 * is the shared model, and its changed() signal drives Shell::sync. Sync pushes the state into
 * every pane, shows the reader only while a message is open, and places the page again. Splitter
 * drags write widths into Settings, whose change reaches sync through ShellState's refresh. On the
 * first show, a queued call opens the unified inbox or runs the welcome loop, and only after that
 * do mailto links become composers.
 */
#include "app/ui/shell.h"

#include "app/settings.h"
#include "app/ui/theme.h"
#include "app/ui/title_bar.h"
#include "app/ui/window_ops.h"
#include "app/ui/folders_pane.h"
#include "app/ui/message_actions.h"
#include "app/ui/message_list.h"
#include "app/ui/reader.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QShortcut>
#include <QVBoxLayout>

namespace velun::ui {

namespace {
// Drag limits in pixels for the two splitters; place() does not apply them to stored widths, it
// only trims those to the window.
constexpr double kFoldersMin = 180, kFoldersMax = 400, kListMin = 300, kListMax = 700;
}  // namespace

// ---- splitter ----

PaneSplitter::PaneSplitter(std::function<double()> read, std::function<void(double)> write, double min, double max,
                           QWidget *parent)
    : QWidget(parent), read_(std::move(read)), write_(std::move(write)), min_(min), max_(max) {
  setCursor(Qt::SizeHorCursor);
  // The strip is kWidth (8) pixels wide, the same gap place() leaves after the folders and after
  // the list.
  setFixedWidth(kWidth);
}

void PaneSplitter::mousePressEvent(QMouseEvent *event) {
  // Only a left press starts a drag; pressX_ is then the dragging flag, so moves without it are
  // ignored.
  if (event->button() != Qt::LeftButton) return;
  pressX_ = event->globalPosition().x();
  // The drag is measured from the width at the press rather than from the last move, so rounding
  // does not build up.
  pressWidth_ = read_();
}

void PaneSplitter::mouseMoveEvent(QMouseEvent *event) {
  if (!pressX_) return;
  // From the width at the press: the edge stays under the pointer once past a limit.
  const double width = std::clamp(pressWidth_ + (event->globalPosition().x() - *pressX_), min_, max_);
  // Writes only on a real change. Example: pressed at x=500 with folders 250, moving to x=700
  // gives 450, clamped to 400 and written; moving back to 650 gives 400 again and writes nothing.
  if (width != read_()) write_(width);
}

// Any button's release ends the drag.
void PaneSplitter::mouseReleaseEvent(QMouseEvent *) { pressX_.reset(); }

// ---- empty reader ----

EmptyReader::EmptyReader(ShellState &state, QWidget *parent) : QWidget(parent), state_(state) {
  setObjectName(QStringLiteral("emptyReader"));
}

QString EmptyReader::titleLine() const {
  const qsizetype n = state_.selected.size();
  // A count of one or more selected keys chooses the selection text, e.g. 3 gives "3 message(s)
  // selected".
  if (n >= 1) {
    return velun::tr(QStringLiteral("%1 message(s) sélectionné(s)"), QStringLiteral("%1 message(s) selected")).arg(n);
  }
  return velun::tr(QStringLiteral("Choisissez un message"), QStringLiteral("Pick a message"));
}

QString EmptyReader::hintLine() const {
  // With a selection the hint points at the action bar; otherwise it lists keyboard keys.
  if (!state_.selected.isEmpty()) {
    return velun::tr(QStringLiteral("Utilisez la barre d'actions au-dessus de la liste."),
                     QStringLiteral("Use the action bar above the list."));
  }
  return velun::tr(QStringLiteral("Ctrl+N : nouveau message \u00b7 F5 : relever \u00b7 Suppr : supprimer"),
                   QStringLiteral("Ctrl+N: new message \u00b7 F5: check mail \u00b7 Del: delete"));
}

// Texts are computed from state_ at paint time, so a repaint is all a sync needs.
void EmptyReader::sync() { update(); }

void EmptyReader::paintEvent(QPaintEvent *) {
  QPainter p(this);
  paintPanel(p, QRectF(rect()));
  p.setRenderHint(QPainter::Antialiasing);
  const ThemeColors colors = themeColors();
  // Static, so the logo file is read once for the whole program.
  static const QPixmap logo(assetsDir() + QStringLiteral("/logo.png"));
  const QFont titleFont = uiFont(18, 700), hintFont = uiFont(13.5);
  const int titleH = QFontMetrics(titleFont).height(), hintH = QFontMetrics(hintFont).height();
  // A 120 px logo, an 18 px gap, the title, an 8 px gap and the hint are centred as one block.
  // Example: height 600, titleH 24, hintH 18 gives total 188 and y=206; in a shorter widget y goes
  // negative and the top is clipped.
  const int total = 120 + 18 + titleH + 8 + hintH;
  int y = (height() - total) / 2;
  p.drawPixmap(QRect((width() - 120) / 2, y, 120, 120), logo);
  y += 120 + 18;
  p.setFont(titleFont);
  p.setPen(Accent::text(colors));
  // Text rects are inset 16 px on each side; the hint is elided to that width so it stays on one
  // line.
  p.drawText(QRect(16, y, width() - 32, titleH), Qt::AlignCenter, titleLine());
  y += titleH + 8;
  p.setFont(hintFont);
  p.setPen(Accent::muted(colors));
  p.drawText(QRect(16, y, width() - 32, hintH), Qt::AlignCenter,
             QFontMetrics(hintFont).elidedText(hintLine(), Qt::ElideRight, width() - 32));
}

// ---- page ----

void ShellPage::place() {
  const Settings &s = Settings::instance();
  // Example: width 1000 gives inner 984; folders 250 and list 400 put the list at x=266 and the
  // reader at x=674 with width 318. At width 500 the list is cut to 218 and the reader gets 0.
  const int inner = std::max(0, width() - 2 * kMargin);
  const int h = std::max(0, height() - 2 * kMargin);
  int x = kMargin;
  // Stored widths stay as they are; a narrow window clips the list, then the folders.
  const int fw = std::min(int(std::round(s.foldersWidth())), std::max(0, inner - 2 * PaneSplitter::kWidth));
  folders->setGeometry(x, kMargin, fw, h);
  x += fw;
  foldersSplitter->setGeometry(x, kMargin, PaneSplitter::kWidth, h);
  x += PaneSplitter::kWidth;
  // The list may take at most what is left after its own splitter, so the splitter and reader
  // never go past the right margin.
  const int lw = std::clamp(int(std::round(s.listWidth())), 0, std::max(0, kMargin + inner - x - PaneSplitter::kWidth));
  list->setGeometry(x, kMargin, lw, h);
  x += lw;
  listSplitter->setGeometry(x, kMargin, PaneSplitter::kWidth, h);
  x += PaneSplitter::kWidth;
  const QRect rest(x, kMargin, std::max(0, kMargin + inner - x), h);
  reader->setGeometry(rest);
  // Reader and placeholder share one rect; sync() makes only one of them visible.
  empty->setGeometry(rest);
}

// The page's children are not in a layout, so every resize must place them again.
void ShellPage::resizeEvent(QResizeEvent *) { place(); }

// ---- shell ----

Shell::Shell(ShellState &state, WindowOps &ops, std::optional<QString> mailto, QWidget *dialogHost, QWidget *parent)
    : QWidget(parent), state_(state), mailto_(std::move(mailto)) {
  setObjectName(QStringLiteral("shell"));
  // Strong focus lets the shell hold focus, which the WidgetWithChildrenShortcut shortcuts below
  // need in order to fire.
  setFocusPolicy(Qt::StrongFocus);
  // With accounts, the unified inbox opens after the first frame: that frame shows it loading.
  if (!state_.store.accounts().isEmpty()) state_.awaitView(MailView::allInboxes());
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  titleBar_ = new TitleBar(ops, state.clock(), this);
  column->addWidget(titleBar_);
  page_ = new ShellPage(this);
  page_->setObjectName(QStringLiteral("shellPage"));
  column->addWidget(page_, 1);
  // The panes are plain children of page_, not in a layout; page_->place() gives them their
  // geometry.
  page_->folders = new FoldersPane(state, page_);
  page_->folders->setObjectName(QStringLiteral("foldersPane"));
  page_->list = new MessageList(state, page_);
  page_->list->setObjectName(QStringLiteral("messageList"));
  page_->reader = new Reader(state, page_);
  page_->reader->setObjectName(QStringLiteral("reader"));
  page_->empty = new EmptyReader(state, page_);
  // Each splitter reads and writes its width through the Settings singleton, within its own min
  // and max.
  page_->foldersSplitter = new PaneSplitter([] { return Settings::instance().foldersWidth(); },
                                            [](double w) { Settings::instance().update({.foldersWidth = w}); },
                                            kFoldersMin, kFoldersMax, page_);
  page_->foldersSplitter->setObjectName(QStringLiteral("foldersSplitter"));
  page_->listSplitter = new PaneSplitter([] { return Settings::instance().listWidth(); },
                                         [](double w) { Settings::instance().update({.listWidth = w}); }, kListMin,
                                         kListMax, page_);
  page_->listSplitter->setObjectName(QStringLiteral("listSplitter"));
  // Fixed widths inside a layout would raise the window's minimum size: the page places them.
  for (QWidget *w : {page_->folders, page_->list, page_->reader, static_cast<QWidget *>(page_->empty)}) {
    // A zero minimum lets the page shrink any pane to nothing instead of holding the window open.
    w->setMinimumSize(0, 0);
  }

  // Each click starts the coroutine and drops its task without awaiting it.
  titleBar_->onCompose = [this] { [[maybe_unused]] QCoro::Task<void> t = state_.compose(); };
  titleBar_->onSettings = [this] { [[maybe_unused]] QCoro::Task<void> t = state_.settings(); };
  titleBar_->onSync = [this] { [[maybe_unused]] QCoro::Task<void> t = state_.sync(); };

  addShortcut(QKeySequence(Qt::CTRL | Qt::Key_N), [this] { [[maybe_unused]] QCoro::Task<void> t = state_.compose(); });
  addShortcut(QKeySequence(Qt::Key_F5), [this] { [[maybe_unused]] QCoro::Task<void> t = state_.hub.refresh(); });
  // The message actions' window keys act on the open message; with none they do nothing.
  for (const MessageAction &action : messageActions()) {
    // Actions with no keys, or marked listKey, get no window-level shortcut here.
    if (action.keys.isEmpty() || action.listKey) continue;
    addShortcut(action.keys, [this, &action] {
      // Both the targets and the current message are the open message.
      if (state_.open) runMessageAction(action, state_, {{state_.open}, state_.open});
    });
  }

  // Dialogs cover dialogHost when given, else the shell; toasts go on the page.
  state_.setHost(dialogHost ? dialogHost : this, page_);
  connect(&state_, &ShellState::changed, this, &Shell::sync);
  // One sync now so the panes match the state before the first changed() arrives.
  sync();
}

Shell::~Shell() = default;

EmptyReader *Shell::emptyReader() const { return static_cast<EmptyReader *>(page_->empty); }

void Shell::addShortcut(const QKeySequence &keys, std::function<void()> action) {
  auto *shortcut = new QShortcut(keys, this);
  // Fires only while focus is inside the shell; holding the key repeats the action.
  shortcut->setContext(Qt::WidgetWithChildrenShortcut);
  shortcut->setAutoRepeat(true);
  connect(shortcut, &QShortcut::activated, this, std::move(action));
}

// Panes first, then which of reader or placeholder shows, then geometry, so place() sees the final
// visibility.
void Shell::sync() {
  titleBar_->sync(state_.title());
  static_cast<FoldersPane *>(page_->folders)->sync();
  static_cast<MessageList *>(page_->list)->sync();
  static_cast<Reader *>(page_->reader)->sync();
  page_->reader->setVisible(bool(state_.open));
  page_->empty->setVisible(!state_.open);
  emptyReader()->sync();
  page_->place();
  update();
}

void Shell::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  // showEvent comes again on every show, such as a restore; the first-frame work runs once.
  if (started_) return;
  started_ = true;
  // After the first frame: the window is on screen before any dialog.
  QMetaObject::invokeMethod(
      this, [this] { [[maybe_unused]] QCoro::Task<void> t = afterFirstFrame(); }, Qt::QueuedConnection);
}

QCoro::Task<void> Shell::afterFirstFrame() {
  // The shell may be destroyed while welcome() waits on dialogs; self tells afterFirstFrame to
  // stop.
  QPointer<Shell> self(this);
  if (!state_.store.accounts().isEmpty()) {
    // The start-up opens it before the first frame; open it here only when it did not.
    if (!state_.hubAnswers(MailView::allInboxes())) state_.openView(MailView::allInboxes());
  } else {
    // Without accounts the welcome loop runs until an account exists or its host goes.
    co_await state_.welcome();
  }
  if (!self) co_return;
  // From here on handOver composes at once instead of queueing.
  firstFrameDone_ = true;
  QStringList links = std::exchange(handedOver_, {});
  // The command-line link opens first, then the handed-over ones in the order they came.
  if (mailto_) links.prepend(*mailto_);
  for (const QString &link : std::as_const(links)) handOver(link);
}

void Shell::handOver(QString mailto) {
  // Links arriving before the first-frame work ends wait in handedOver_.
  if (!firstFrameDone_) {
    handedOver_.append(std::move(mailto));
    return;
  }
  ComposeRequest request;
  // Only the mailto field is set; compose() still runs the welcome loop instead if no account
  // exists.
  request.mailto = std::move(mailto);
  [[maybe_unused]] QCoro::Task<void> composing = state_.compose(std::move(request));
}

}  // namespace velun::ui
