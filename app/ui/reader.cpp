/*
 * Shows the shell's open message in one widget: a toolbar, the subject, the sender block, a
 * blocked-images banner, attachment chips, the page and a quick-reply field. sync compares
 * state_.open with shownKey_; a new key starts _load, which awaits the full message and hands it
 * to _render, and _render builds the page and gives it to the view. rebuild then sets every widget
 * from msg_, loading_, sending_ and the settings, and it runs after each change of state. Each
 * coroutine guards with a QPointer and, where it matters, the shown key, so a closed reader or a
 * newer message ends it quietly. Opening, saving and save-all share _fetchAttachment and report
 * through toasts.
 */
#include "app/ui/reader.h"

#include "app/settings.h"
#include "app/ui/attachments.h"
#include "app/ui/common/elided_label.h"
#include "app/ui/common/overlay.h"
#include "app/ui/common/progress_ring.h"
#include "app/ui/common/round_button.h"
#include "app/ui/composer/quick_reply.h"
#include "app/ui/message_actions.h"
#include "app/ui/message_rows.h"
#include "app/ui/reader_page.h"
#include "app/ui/theme.h"
#include "platform/engine/start_trace.h"
#include "platform/plugins/file_dialogs.h"
#include "platform/plugins/url_opener.h"
#include "platform/plugins/web_view.h"

#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTextLayout>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <limits>

namespace velun::ui {

namespace mail = platform::mail;
namespace plugins = platform::plugins;

namespace {

// Ink of the star button while the open message is flagged.
constexpr QRgb kAmber = 0xFFFFC400;
constexpr QRgb kRed = 0xFFFF6B6B;

// One attachment: its icon, name and size, and a trailing save button. A long name is cut in
// the middle, so that its extension shows; the whole name is then in the tooltip.
class AttachmentChip : public QFrame {
 public:
  // Widest the shown name may be, in pixels, before its middle is elided.
  static constexpr int kMaxNameWidth = 240;

  AttachmentChip(const QString &name, const QString &size, bool image, QWidget *parent) : QFrame(parent) {
    setObjectName(QStringLiteral("attachment"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(4, 2, 4, 2);
    row->setSpacing(2);
    open = new QPushButton(this);
    open->setObjectName(QStringLiteral("attachmentOpen"));
    open->setFlat(true);
    open->setCursor(Qt::PointingHandCursor);
    open->setFont(uiFont(12.5));
    const QString shown = QFontMetrics(open->font()).elidedText(name, Qt::ElideMiddle, kMaxNameWidth);
    // elidedText returns the name unchanged when it fits, so the tooltip appears only when
    // something was cut.
    if (shown != name) open->setToolTip(Qt::convertFromPlainText(name));
    // Button texts take "&" as a mnemonic.
    open->setText(QString(shown + size).replace(QLatin1Char('&'), QStringLiteral("&&")));
    const QColor cyan = theme().dark ? QColor(0xFF00D4FF) : QColor(0xFF0088B0);
    open->setIcon(icon(image ? QStringLiteral("image") : QStringLiteral("description"), cyan));
    open->setIconSize(QSize(18, 18));
    save = new RoundButton(QStringLiteral("download"), 26, 18, this);
    save->setObjectName(QStringLiteral("attachmentSave"));
    save->setToolTip(Qt::convertFromPlainText(velun::tr(QStringLiteral("Enregistrer sous…"), QStringLiteral("Save as…"))));
    row->addWidget(open);
    row->addWidget(save);
  }
  QPushButton *open;
  RoundButton *save;
};

// Items left to right at their own size, in as many rows as the width asks for, each item
// centred on its row's height.
class FlowLayout : public QLayout {
 public:
  FlowLayout(QWidget *parent, int gap) : QLayout(parent), gap_(gap) { setContentsMargins(0, 0, 0, 0); }
  // Each item taken out is deleted; deleting a widget item leaves its widget to its parent.
  ~FlowLayout() override {
    while (QLayoutItem *item = takeAt(0)) delete item;
  }
  void addItem(QLayoutItem *item) override { items_.append(item); }
  int count() const override { return int(items_.size()); }
  QLayoutItem *itemAt(int i) const override { return items_.value(i); }
  // An index out of range gives null, which ends the loops that drain the layout with takeAt(0).
  QLayoutItem *takeAt(int i) override { return i >= 0 && i < items_.size() ? items_.takeAt(i) : nullptr; }
  // No expanding direction: items keep their hint size and are never stretched.
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  // Counts every row; AttachmentStrip asks heightOfRows for a capped count instead.
  int heightForWidth(int width) const override { return heightOfRows(width, std::numeric_limits<int>::max()); }
  QSize sizeHint() const override {
    // At the largest width every item falls on one row, so the hint is that row's size; an empty
    // layout gives an invalid QSize.
    const QList<Row> one = rowsFor(QWIDGETSIZE_MAX);
    return one.isEmpty() ? QSize() : QSize(one.first().width, one.first().height);
  }
  // Any width is allowed, but never less than the single-row height.
  QSize minimumSize() const override { return {0, sizeHint().height()}; }
  void setGeometry(const QRect &rect) override {
    QLayout::setGeometry(rect);
    int y = rect.y();
    // Rows are recomputed for the given width and stacked with gap_ between them.
    for (const Row &row : rowsFor(rect.width())) {
      int x = rect.x();
      for (const auto &[item, size] : row.items) {
        // Each item is centred in its row: in a 30-pixel row, an item 26 high goes 2 pixels down.
        item->setGeometry(QRect(QPoint(x, y + (row.height - size.height()) / 2), size));
        x += size.width() + gap_;
      }
      y += row.height + gap_;
    }
  }
  // The height of the first `rows` rows at this width.
  int heightOfRows(int width, int rows) const {
    const QList<Row> all = rowsFor(width);
    int height = 0;
    // The gap goes only between rows: two rows of 30 and 26 with gap 6 give 62. Asking for more
    // rows than exist adds nothing.
    for (qsizetype i = 0; i < all.size() && i < rows; ++i) height += (i ? gap_ : 0) + all[i].height;
    return height;
  }

 private:
  // One laid-out row: its items with the sizes they will get, its total width including gaps, and
  // its tallest item's height.
  struct Row {
    QList<QPair<QLayoutItem *, QSize>> items;
    int width = 0, height = 0;
  };
  QList<Row> rowsFor(int width) const {
    QList<Row> rows;
    for (QLayoutItem *item : items_) {
      if (item->isEmpty()) continue;
      // An item wider than the layout is narrowed to that width; max(width, 1) keeps a zero or
      // negative width from giving an empty size.
      const QSize size = item->sizeHint().boundedTo(QSize(std::max(width, 1), QWIDGETSIZE_MAX));
      // A row starts at -gap_, so adding a gap plus the first item leaves just that item's width.
      // With gap 6 and width 300, items of 140 and 150 make 140 and then 296, which still fits; a
      // third item of 10 would reach 312 and starts a new row.
      if (rows.isEmpty() || rows.last().width + gap_ + size.width() > width) rows.append(Row{{}, -gap_, 0});
      Row &row = rows.last();
      row.items.append({item, size});
      row.width += gap_ + size.width();
      row.height = std::max(row.height, size.height());
    }
    return rows;
  }

  QList<QLayoutItem *> items_;
  int gap_;
};

// The attachments' chips: they wrap to further rows, so none is squeezed; beyond three rows
// they scroll, so that many attachments leave the page its room.
class AttachmentStrip : public QScrollArea {
 public:
  // Rows shown before the chips scroll.
  static constexpr int kMaxRows = 3;

  explicit AttachmentStrip(QWidget *parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The content takes the viewport's width, so the flow wraps to it.
    setWidgetResizable(true);
    auto *content = new QWidget;
    flow = new FlowLayout(content, 6);
    setWidget(content);
    // Both layers stay transparent so the reader's own background shows behind the chips.
    content->setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    // The height is fixed per width: it always comes from heightForWidth.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  bool hasHeightForWidth() const override { return true; }
  // At most kMaxRows rows tall; further rows scroll vertically, since horizontal scrolling is off.
  int heightForWidth(int width) const override { return flow->heightOfRows(width, kMaxRows); }
  // Width of the single-row layout, height of the capped rows at the current width.
  QSize sizeHint() const override { return {flow->sizeHint().width(), heightForWidth(width())}; }
  QSize minimumSizeHint() const override { return {0, heightForWidth(width())}; }

  FlowLayout *flow;
};

// The subject on at most three lines, the last one cut with an ellipsis, the whole subject in
// the tooltip: a long subject would otherwise take the page's room.
class SubjectLabel : public QLabel {
 public:
  static constexpr int kMaxLines = 3;

  explicit SubjectLabel(QWidget *parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The width is the layout's to give; the height follows from it.
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  // The same subject again does nothing. A new one resets fittedWidth_, so fit lays the text out
  // again even at an unchanged width.
  void setSubject(const QString &subject) {
    if (subject == subject_) return;
    subject_ = subject;
    fittedWidth_ = -1;
    fit();
    updateGeometry();
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override {
    // An empty subject still takes one line. The 2 pixels are extra room: three lines at a spacing
    // of 27 give 83.
    const qsizetype lines = std::max<qsizetype>(1, linesFor(width).size());
    return int(lines) * QFontMetrics(font()).lineSpacing() + 2;
  }
  QSize sizeHint() const override { return {QFontMetrics(font()).horizontalAdvance(subject_), heightForWidth(width())}; }
  QSize minimumSizeHint() const override { return {0, heightForWidth(width())}; }

 protected:
  // fit returns at once when the width has not changed since the last fit.
  void resizeEvent(QResizeEvent *event) override {
    QLabel::resizeEvent(event);
    fit();
  }
  void changeEvent(QEvent *event) override {
    QLabel::changeEvent(event);
    // A new font changes every line break, so the width cache is dropped and the height asked for
    // again.
    if (event->type() == QEvent::FontChange) {
      fittedWidth_ = -1;
      fit();
      updateGeometry();
    }
  }

 private:
  // Lays out the subject with QTextLayout at the given width. Lines before the last allowed one
  // are taken as laid out and trimmed. An empty subject or a width of zero or less gives no lines
  // and no cut.
  QStringList linesFor(int width, bool *cut = nullptr) const {
    QStringList out;
    if (cut) *cut = false;
    if (subject_.isEmpty() || width <= 0) return out;
    const QFontMetricsF fm(font());
    QTextLayout layout(subject_, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);  // a long address breaks too
    layout.setTextOption(option);
    layout.beginLayout();
    for (;;) {
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      line.setLineWidth(width);
      // The line about to be added is the last allowed one: it takes all the remaining text,
      // elided on the right, and layout stops there.
      if (out.size() + 1 == kMaxLines) {
        const QString rest = subject_.mid(line.textStart()).trimmed();
        out << fm.elidedText(rest, Qt::ElideRight, width);
        // cut is true only when eliding dropped characters from that rest.
        if (cut) *cut = out.last() != rest;
        break;
      }
      out << subject_.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return out;
  }
  // Recomputes text and tooltip only when the width differs from the last fit or the cache was
  // reset to -1.
  void fit() {
    if (width() == fittedWidth_) return;
    fittedWidth_ = width();
    bool cut = false;
    setText(linesFor(width(), &cut).join(QLatin1Char('\n')));
    setToolTip(cut ? Qt::convertFromPlainText(subject_) : QString());
  }

  QString subject_;
  int fittedWidth_ = -1;
};

// A toolbar button with a pointing cursor, named after its action.
RoundButton *toolButton(const QString &name, const QString &iconName, QWidget *parent) {
  auto *b = new RoundButton(iconName, 36, 20, parent);
  b->setObjectName(name);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

// The text is converted from plain text, so Qt shows it as written and never as rich text.
QString tooltip(const QString &fr, const QString &en) { return Qt::convertFromPlainText(velun::tr(fr, en)); }

// Empty when there is no message or no parsed sender.
QString addressOf(const MsgPtr &m) {
  const std::optional<mail::MailAddress> s = m ? m->sender() : std::nullopt;
  return s ? s->address : QString();
}

// The To part lists names, falling back to the address when a name is empty; the Cc part lists
// addresses only and is added only when there is one. Without a message or parsed MIME the whole
// line is empty.
QString recipientsText(const MsgPtr &m) {
  if (!m || !m->mime) return QString();
  QStringList to;
  for (const mail::MailAddress &a : m->mime->to()) to << (a.name.isEmpty() ? a.address : a.name);
  QString text = velun::tr(QStringLiteral("À"), QStringLiteral("To")) + QStringLiteral(" : ") + to.join(QStringLiteral(", "));
  QStringList cc;
  for (const mail::MailAddress &a : m->mime->cc()) cc << a.address;
  if (!cc.isEmpty()) text += QStringLiteral("  ·  Cc : ") + cc.join(QStringLiteral(", "));
  return text;
}

// False without a message or a mailbox.
bool inJunk(const MsgPtr &m) { return m && m->box && m->box->flags.has(mail::MailboxFlag::Junk); }

}  // namespace

// Each plugin may be absent from the registrar; the reader checks urls and files before using
// them.
ReaderPlugins ReaderPlugins::lookUp(const plugins::PluginRegistrar *registrar) {
  return {plugins::findPlugin<plugins::WebViewFactory>(registrar), plugins::findPlugin<plugins::UrlOpener>(registrar),
          plugins::findPlugin<plugins::FileDialogs>(registrar)};
}

namespace {
// Empty until setDefaultPlugins runs. The shorter constructor takes a copy when each reader is
// built, so later sets reach only readers built after them.
ReaderPlugins &defaultPlugins() {
  static ReaderPlugins p;
  return p;
}
}  // namespace

void Reader::setDefaultPlugins(ReaderPlugins plugins) { defaultPlugins() = plugins; }

Reader::Reader(ShellState &state, QWidget *parent) : Reader(state, defaultPlugins(), parent) {}

Reader::Reader(ShellState &state, ReaderPlugins plugins, QWidget *parent)
    : QWidget(parent), state_(state), plugins_(plugins), quickReply_(composer::sendQuickReply) {
  setObjectName(QStringLiteral("reader"));
  setAttribute(Qt::WA_StyledBackground);
  cleanAttachmentFolderOnce();

  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(18, 10, 18, 12);
  column->setSpacing(8);

  // 1. Toolbar.
  auto *tools = new QHBoxLayout;
  tools->setSpacing(2);
  // Each tool takes its name, icon and optional ink from the action table; a click runs runTool
  // with that id.
  auto addTool = [this, tools](MsgAction id) {
    const MessageAction &action = messageAction(id);
    RoundButton *b = toolButton(action.name, action.icon, this);
    if (action.ink) b->setIconColor(QColor::fromRgba(action.ink));
    connect(b, &QAbstractButton::clicked, this, [this, id] { runTool(id); });
    tools->addWidget(b);
    return b;
  };
  reply_ = addTool(MsgAction::reply);
  replyAll_ = addTool(MsgAction::replyAll);
  forward_ = addTool(MsgAction::forward);
  tools->addStretch(1);
  star_ = addTool(MsgAction::star);
  unread_ = addTool(MsgAction::unread);
  archive_ = addTool(MsgAction::archive);
  // Made for the junk action, but rebuild swaps its icon and tooltip by folder, and runTool swaps
  // the action the same way.
  spam_ = addTool(MsgAction::junk);
  delete_ = addTool(MsgAction::remove);
  more_ = toolButton(QStringLiteral("more"), QStringLiteral("more_vert"), this);
  tools->addWidget(more_);
  column->addLayout(tools);
  connect(more_, &QAbstractButton::clicked, this, &Reader::showMore);

  // 2. Subject.
  subject_ = new SubjectLabel(this);
  subject_->setObjectName(QStringLiteral("subject"));
  subject_->setFont(uiFont(20, 800));
  column->addWidget(subject_);

  // 3. Sender block.
  auto *sender = new QHBoxLayout;
  sender->setSpacing(12);
  // A placeholder until rebuild sets the real sender.
  avatar_ = new SenderAvatar(QString(), QStringLiteral("?"), 42, this);
  avatar_->setObjectName(QStringLiteral("senderAvatar"));
  sender->addWidget(avatar_, 0, Qt::AlignTop);
  auto *lines = new QVBoxLayout;
  lines->setSpacing(2);
  auto *first = new QHBoxLayout;
  first->setSpacing(6);
  senderName_ = new ElidedLabel(this, 1);
  senderName_->setObjectName(QStringLiteral("senderName"));
  senderName_->setFont(uiFont(14, 700));
  senderAddress_ = new QLabel(this);
  senderAddress_->setObjectName(QStringLiteral("senderAddress"));
  senderAddress_->setTextFormat(Qt::PlainText);
  senderAddress_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  senderAddress_->setFont(uiFont(13));
  date_ = new QLabel(this);
  date_->setObjectName(QStringLiteral("date"));
  date_->setTextFormat(Qt::PlainText);
  date_->setFont(uiFont(12.5));
  first->addWidget(senderName_, 0);
  first->addWidget(senderAddress_, 1);
  first->addWidget(date_, 0, Qt::AlignRight);
  lines->addLayout(first);
  recipients_ = new ElidedLabel(this, 2);
  recipients_->setObjectName(QStringLiteral("recipients"));
  recipients_->setFont(uiFont(12.5));
  lines->addWidget(recipients_);
  sender->addLayout(lines, 1);
  column->addLayout(sender);

  // 4. Blocked-images banner.
  banner_ = new QFrame(this);
  banner_->setObjectName(QStringLiteral("imagesBanner"));
  auto *bannerRow = new QHBoxLayout(banner_);
  bannerRow->setContentsMargins(12, 6, 8, 6);
  bannerIcon_ = new QLabel(banner_);
  bannerText_ = new QLabel(banner_);
  bannerText_->setObjectName(QStringLiteral("imagesBannerText"));
  bannerText_->setTextFormat(Qt::PlainText);
  bannerText_->setFont(uiFont(13, 500));
  QPushButton *show = textButton(QString(), banner_);
  show->setObjectName(QStringLiteral("showImages"));
  showImagesButton_ = show;
  bannerRow->addWidget(bannerIcon_);
  bannerRow->addWidget(bannerText_, 1);
  bannerRow->addWidget(show);
  // showImages_ holds only for this message, because sync clears it when the key changes. rebuild
  // hides the banner, and _render remakes the page with remote images allowed.
  connect(show, &QPushButton::clicked, this, [this] {
    showImages_ = true;
    rebuild();
    _render();
  });
  column->addWidget(banner_);

  // 5. Attachments.
  // "Save all" stands beside the chips, never scrolled out of sight.
  attachments_ = new QWidget(this);
  attachments_->setObjectName(QStringLiteral("attachments"));
  auto *attachmentsRow = new QHBoxLayout(attachments_);
  attachmentsRow->setContentsMargins(0, 0, 0, 0);
  attachmentsRow->setSpacing(6);
  auto *strip = new AttachmentStrip(attachments_);
  strip->setObjectName(QStringLiteral("attachmentChips"));
  attachmentChips_ = strip;
  attachmentsLayout_ = strip->flow;
  attachmentsRow->addWidget(strip, 1);
  saveAll_ = textButton(QString(), attachments_);
  saveAll_->setObjectName(QStringLiteral("saveAll"));
  // Each click starts its own _saveAll coroutine; the task is not awaited here.
  connect(saveAll_, &QPushButton::clicked, this, [this] { [[maybe_unused]] QCoro::Task<void> t = _saveAll(); });
  attachmentsRow->addWidget(saveAll_, 0, Qt::AlignTop);
  column->addWidget(attachments_);

  // 6. Divider.
  auto *divider = new QFrame(this);
  divider->setObjectName(QStringLiteral("divider"));
  divider->setFixedHeight(1);
  column->addWidget(divider);

  // 7. Page area: the spinner while loading, else the page.
  pageArea_ = new QWidget(this);
  pageArea_->setObjectName(QStringLiteral("pageArea"));
  pageArea_->setAttribute(Qt::WA_StyledBackground);
  pageStack_ = new QStackedLayout(pageArea_);
  spinner_ = new QWidget(pageArea_);
  spinner_->setObjectName(QStringLiteral("spinner"));
  auto *ring = new ProgressRing(36, 3.5, spinner_);
  ring->setColor(QColor(kBrandCyan));
  (new QVBoxLayout(spinner_))->addWidget(ring, 0, Qt::AlignCenter);
  view_ = new HtmlView(plugins_.webViews, pageArea_);
  view_->setObjectName(QStringLiteral("page"));
  view_->setOnLink([this](QString link) { _onLink(link); });
  // The script runner exists only once the view is ready; print does nothing before then.
  view_->setOnReady([this](HtmlView::RunScript run) { runScript_ = std::move(run); });
  // Another message's page stays under the new header until the new one has loaded.
  connect(view_, &HtmlView::pageLoaded, this, [this] {
    // Clearing freshPage_ lets rebuild swap the spinner for the view.
    freshPage_ = false;
    rebuild();
    platform::engine::startMark("page-shown");
  });
  pageStack_->addWidget(spinner_);
  pageStack_->addWidget(view_);
  column->addWidget(pageArea_, 1);

  // 8. Quick reply.
  replyBox_ = new QWidget(this);
  replyBox_->setObjectName(QStringLiteral("quickReplyBox"));
  auto *replyRow = new QHBoxLayout(replyBox_);
  replyRow->setContentsMargins(0, 10, 0, 0);
  replyRow->setSpacing(8);
  auto *field = new QFrame(replyBox_);
  field->setObjectName(QStringLiteral("quickReplyField"));
  auto *fieldRow = new QHBoxLayout(field);
  fieldRow->setContentsMargins(12, 4, 4, 4);
  replyText_ = new QPlainTextEdit(field);
  replyText_->setObjectName(QStringLiteral("quickReply"));
  replyText_->setFrameShape(QFrame::NoFrame);
  replyText_->setFont(uiFont(14));
  replyText_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  replyText_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  replyFull_ = new RoundButton(QStringLiteral("open_in_full"), 30, 18, field);
  replyFull_->setObjectName(QStringLiteral("quickFull"));
  fieldRow->addWidget(replyText_, 1);
  fieldRow->addWidget(replyFull_, 0, Qt::AlignBottom);
  replySend_ = new RoundButton(QStringLiteral("send"), 40, 20, replyBox_);
  replySend_->setObjectName(QStringLiteral("quickSend"));
  replySend_->setIconColor(Qt::black);
  replySend_->setFillColor(QColor(kBrandCyan));
  replySend_->setHoverColor(QColor(kBrandCyan).lighter(115));
  replyRow->addWidget(field, 1);
  replyRow->addWidget(replySend_, 0, Qt::AlignBottom);
  column->addWidget(replyBox_);
  connect(replyText_, &QPlainTextEdit::textChanged, this, [this] {
    // One to six lines, growing with the text.
    const int lines = std::clamp(int(replyText_->document()->size().height()), 1, 6);
    replyText_->setFixedHeight(lines * replyText_->fontMetrics().lineSpacing() + 10);
    // Sending is possible only when no reply is in flight and the text is not blank.
    replySend_->setEnabled(!sending_ && !replyText_->toPlainText().trimmed().isEmpty());
  });
  connect(replySend_, &QAbstractButton::clicked, this, [this] { [[maybe_unused]] QCoro::Task<void> t = sendReply(); });
  connect(replyFull_, &QAbstractButton::clicked, this, &Reader::openFull);
  // The one-line starting height, since textChanged has not fired yet.
  replyText_->setFixedHeight(replyText_->fontMetrics().lineSpacing() + 10);

  // Shows whatever state_.open holds at construction.
  sync();
}

Reader::~Reader() = default;

void Reader::changeEvent(QEvent *event) {
  // These texts and states are set only in rebuild, so enabling or a new language needs a pass.
  if (event->type() == QEvent::EnabledChange || event->type() == QEvent::LanguageChange) rebuild();
  QWidget::changeEvent(event);
}

// Handles three cases: no message clears the reader; a new key loads; the same key re-renders when
// the theme or image setting has changed, and otherwise only rebuilds.
void Reader::sync() {
  const MsgPtr open = state_.open;
  if (!open) {
    msg_.reset();
    shownKey_.clear();
    // With no message, rebuild shows the spinner and hides the banner and the attachments.
    loading_ = false;
    rebuild();
    return;
  }
  if (open->key() != shownKey_) {
    msg_ = open;
    shownKey_ = open->key();
    // A new message starts with images blocked again and an empty reply field.
    showImages_ = false;
    replyText_->clear();
    [[maybe_unused]] QCoro::Task<void> t = _load();
    return;  // _load rebuilds
  }
  const Settings &s = Settings::instance();
  // A page made for another theme or image setting would stay unreadable or blocked.
  if (!loading_ && (renderedDark_ != s.dark() || renderedBlock_ != s.blockImages() ||
                    renderedPanel_ != Accent::panel(themeColors()))) {
    _render();
    return;
  }
  rebuild();
}

// The key and the message are copied before the await, since the reader may be gone, or showing
// another message, when the load returns.
QCoro::Task<void> Reader::_load() {
  QPointer<Reader> self(this);
  platform::engine::startMark("message-opened");
  loading_ = true;
  rebuild();
  const QString key = shownKey_;
  const MsgPtr shown = msg_;
  const MsgPtr loaded = co_await state_.hub.loadFull(shown);
  // The load of a newer message owns `loading` now.
  if (!self || self->shownKey_ != key) co_return;
  platform::engine::startMark("message-loaded");
  // The loaded message is used only when it has the shown key; otherwise the earlier msg_ is
  // rendered as it is.
  if (loaded && loaded->key() == key) msg_ = loaded;
  loading_ = false;
  _render();
}

// Does nothing while loading or without a message, so a theme change met during a load takes
// effect when the load's own render runs.
void Reader::_render() {
  if (loading_ || !msg_) return;
  const Settings &s = Settings::instance();
  const mail::MimeMessage *mime = msg_->mime.get();
  const QColor panel = Accent::panel(themeColors());
  // Remote images are allowed when the user asked for them here or the setting does not block
  // them.
  const ReaderPage page = makePage(mime, s.dark(), showImages_ || !s.blockImages(), panel);
  html_ = page.html;
  remoteImages_ = page.remoteImages;
  trackers_ = page.trackers;
  htmlBody_ = hasHtmlBody(mime);
  renderedDark_ = s.dark();
  renderedBlock_ = s.blockImages();
  renderedPanel_ = panel;
  // freshPage_ marks a page for a newly shown message: rebuild keeps the spinner until it loads. A
  // re-render of the same message keeps the old page visible instead.
  if (renderedKey_ != shownKey_) freshPage_ = true;
  renderedKey_ = shownKey_;
  platform::engine::startMark("page-made");
  view_->setPage(html_, page.allowRemote);
  if (!view_->pagePending()) freshPage_ = false;  // the view shows this page already
  rebuild();
}

// Runs only when dark mode or the accent has changed since the last style, because setting the
// sheet again re-polishes every child.
void Reader::restyle() {
  const AppTheme &t = theme();
  const QString accent = Settings::instance().accent();
  if (styledDark_ == t.dark && styledAccent_ == accent) return;
  styledDark_ = t.dark;
  styledAccent_ = accent;
  const ThemeColors colors = themeColors();
  const QColor text = Accent::text(colors);
  const QColor muted = Accent::muted(colors);
  const QColor line = Accent::line(colors);
  const QColor cyan = Accent::cyan();
  const QColor bannerBg = withOpacity(cyan, t.dark ? 0.14 : 0.12);
  setStyleSheet(QStringLiteral(
                    "#reader{background:%1;border-radius:14px}"
                    "#reader QLabel{color:%2}"
                    "#senderAddress,#date{color:%3}"
                    "#divider{background:%4}"
                    "#imagesBanner{background:%5;border-radius:10px}"
                    "#attachment{background:%6;border-radius:8px}"
                    "#attachmentOpen{color:%2;border:none;padding:4px 6px;text-align:left}"
                    "#quickReplyBox{border-top:1px solid %4}"
                    "#quickReplyField{background:%7;border-radius:16px}"
                    "#quickReply{background:transparent;color:%2}")
                    .arg(Accent::panel(colors).name(QColor::HexArgb), text.name(QColor::HexArgb),
                         muted.name(QColor::HexArgb), line.name(QColor::HexArgb), bannerBg.name(QColor::HexArgb),
                         withOpacity(text, 0.06).name(QColor::HexArgb), Accent::tile().name(QColor::HexArgb)));
  senderName_->setColor(text);
  recipients_->setColor(muted);
  bannerIcon_->setPixmap(iconPixmap(QStringLiteral("shield"), cyan, 20, devicePixelRatioF()));
  // Resets these buttons to the default ink. The star's colour is set in rebuild, and delete keeps
  // the ink given by addTool.
  for (RoundButton *b : {reply_, replyAll_, forward_, unread_, archive_, spam_, more_}) b->setIconColor(QColor());
  attachmentsFor_.clear();  // chips take the theme's colours when made
}

// Sets every visible part from the current state. Parts that are costly to redo are guarded: the
// subject, the chips and the page style change only when their inputs do.
void Reader::rebuild() {
  restyle();
  const Settings &s = Settings::instance();
  const MsgPtr &m = msg_;

  // The spam slot maps to the junk action or its reverse, depending on the message's folder.
  const std::pair<RoundButton *, MsgAction> tools[] = {
      {reply_, MsgAction::reply},     {replyAll_, MsgAction::replyAll}, {forward_, MsgAction::forward},
      {star_, MsgAction::star},       {unread_, MsgAction::unread},     {archive_, MsgAction::archive},
      {spam_, spamAction(inJunk(m))}, {delete_, MsgAction::remove}};
  for (const auto &[button, id] : tools) button->setToolTip(Qt::convertFromPlainText(messageAction(id).tip()));
  more_->setToolTip(tooltip(QStringLiteral("Plus"), QStringLiteral("More")));
  const bool flagged = m && m->flagged();
  star_->setIconName(flagged ? QStringLiteral("star-fill") : QStringLiteral("star"));
  star_->setIconColor(flagged ? QColor(kAmber) : QColor());
  spam_->setIconName(messageAction(spamAction(inJunk(m))).icon);

  const QString subject = m ? m->subject() : QString();
  // subject_ is always built as a SubjectLabel in the constructor.
  static_cast<SubjectLabel *>(subject_)->setSubject(displayText(
      subject.isEmpty() ? velun::tr(QStringLiteral("(sans objet)"), QStringLiteral("(no subject)")) : subject));
  const QString address = addressOf(m);
  avatar_->setSender(m ? m->senderName() : QString(), m ? avatarAddress(*m) : QStringLiteral("?"));
  senderName_->setText(m ? m->senderName() : QString());
  senderAddress_->setText(displayText(QStringLiteral("<") + address + QStringLiteral(">")));
  recipients_->setText(recipientsText(m));
  date_->setText(m ? _fullDate(m->date()) : QString());

  // The banner shows only after loading, when the page has remote images, the user has not shown
  // them and the setting blocks them.
  banner_->setVisible(!loading_ && remoteImages_ > 0 && !showImages_ && s.blockImages());
  bannerText_->setText(bannerText(remoteImages_, trackers_));
  static_cast<QPushButton *>(showImagesButton_)
      ->setText(velun::tr(QStringLiteral("Afficher les images"), QStringLiteral("Show images")));

  saveAll_->setText(velun::tr(QStringLiteral("Tout enregistrer"), QStringLiteral("Save all")));
  rebuildAttachments();
  // Hidden while loading, without a message, or when no chip was made.
  attachments_->setVisible(!loading_ && m && attachmentsLayout_->count() > 0);

  // The spinner shows while loading, without a message, or while a page for a newly shown message
  // is still pending.
  const bool waiting = loading_ || !m || (freshPage_ && view_->pagePending());
  pageStack_->setCurrentWidget(waiting ? spinner_ : static_cast<QWidget *>(view_));
  // HTML mail lies on white, a plain page on the panel; the web view paints the same colour.
  // Set only when it changes: a style sheet set again re-polishes the web view's surface.
  const bool onWhite = !waiting && htmlBody_;
  const QString pageStyle = onWhite ? QStringLiteral("#pageArea{background:#ffffff}") : QString();
  if (pageArea_->styleSheet() != pageStyle) pageArea_->setStyleSheet(pageStyle);
  view_->setBackdrop(onWhite ? QColor(Qt::white) : Accent::panel(themeColors()));

  replyText_->setPlaceholderText(velun::tr(QStringLiteral("Répondre à "), QStringLiteral("Reply to ")) +
                                 displayText(m ? composer::quickReplyName(m) : QString()) + QStringLiteral("…"));
  replyText_->setReadOnly(sending_);
  replyFull_->setToolTip(tooltip(QStringLiteral("Ouvrir en grand (mise en forme, pièces jointes)"),
                                 QStringLiteral("Open full editor")));
  replySend_->setToolTip(tooltip(QStringLiteral("Envoyer"), QStringLiteral("Send")));
  replySend_->setEnabled(!sending_ && !replyText_->toPlainText().trimmed().isEmpty());
}

void Reader::rebuildAttachments() {
  // Made again only for another loaded message (or theme, or language): chips keep their hover
  // otherwise.
  const QString key = loading_ || !msg_ ? QString()
                                        : shownKey_ + (msg_->full ? QStringLiteral("|full|") : QStringLiteral("|part|")) +
                                              Settings::instance().lang();
  if (key == attachmentsFor_) return;
  attachmentsFor_ = key;
  while (QLayoutItem *item = attachmentsLayout_->takeAt(0)) {
    // The layout item is deleted now; its widget is deleted later, from the event loop.
    if (QWidget *w = item->widget()) w->deleteLater();
    delete item;
  }
  if (key.isEmpty()) return;
  const QList<mail::MimePart> list = _attachments();
  for (const mail::MimePart &a : list) {
    // A missing or empty file name shows as "?".
    QString name = a.fileName() ? displayText(*a.fileName()) : QStringLiteral("?");
    if (name.isEmpty()) name = QStringLiteral("?");
    const std::optional<qint64> bytes = a.dispositionSize();
    // The size is added, after a separator, only when the part's disposition gives one.
    const QString size = bytes ? QStringLiteral("  ·  ") + _size(*bytes) : QString();
    auto *chip = new AttachmentChip(name, size, a.type() == u"image", attachments_);
    // The part is captured by value, so the button works on it after the list is gone.
    connect(chip->open, &QPushButton::clicked, this, [this, a] {
      [[maybe_unused]] QCoro::Task<void> t = _openAttachment(a);
    });
    connect(chip->save, &QAbstractButton::clicked, this, [this, a] {
      [[maybe_unused]] QCoro::Task<void> t = _saveAttachment(a);
    });
    attachmentsLayout_->addWidget(chip);
  }
  saveAll_->setIcon(icon(QStringLiteral("download"), Accent::cyan()));
  // Save all shows only with two or more attachments.
  saveAll_->setVisible(list.size() >= 2);
  // As high as a chip, so that it lines up with the first row.
  if (QLayoutItem *first = attachmentsLayout_->itemAt(0)) saveAll_->setFixedHeight(first->sizeHint().height());
  attachmentChips_->updateGeometry();
}

// A structure that throws while being parsed gives an empty list, which hides the attachments row.
QList<mail::MimePart> Reader::_attachments() const {
  if (!msg_ || !msg_->mime) return {};
  try {
    return msg_->mime->attachments();
  } catch (const std::exception &) {
    return {};  // structure unknown: no attachments row
  }
}

// Uses the part's content from the loaded MIME when it is there; otherwise it loads the part from
// the hub by its fetch id. A missing part or any exception gives none. The arguments are taken by
// value so they outlive the caller across the await.
QCoro::Task<std::optional<QByteArray>> Reader::_fetchAttachment(MsgPtr msg, mail::MimePart attachment) {
  try {
    std::optional<mail::MimePart> part = msg->mime ? msg->mime->partByFetchId(attachment.fetchId()) : std::nullopt;
    if (!part || !part->content()) part = co_await state_.hub.loadPart(msg, attachment.fetchId());
    if (!part) co_return std::nullopt;
    co_return part->content();
  } catch (const std::exception &) {
    co_return std::nullopt;
  }
}

// With no dialog host the answer is false, so nothing opens. Only the Open answer, compared with
// kYes, gives true; cancelling or closing gives false.
QCoro::Task<bool> Reader::confirmOpen(QString fileName, bool webPage) {
  QWidget *host = state_.dialogHost();
  if (!host) co_return false;
  QPointer<Overlay> dialog =
      makeConfirmDialog(host, velun::tr(QStringLiteral("Ouvrir « %1 » ?"), QStringLiteral("Open “%1”?")).arg(fileName),
                        velun::tr(QStringLiteral("Annuler"), QStringLiteral("Cancel")),
                        velun::tr(QStringLiteral("Ouvrir"), QStringLiteral("Open")));
  const QString why =
      webPage ? velun::tr(QStringLiteral("Ce fichier s'ouvre dans votre navigateur, où ses scripts s'exécutent et son "
                                         "contenu distant se charge."),
                          QStringLiteral("This file opens in your browser, where its scripts run and its remote content "
                                         "loads."))
              : velun::tr(QStringLiteral("Ce fichier peut lancer un programme sur votre ordinateur."),
                          QStringLiteral("This file can run a program on your computer."));
  auto *label = new QLabel(why, dialog->card());
  label->setObjectName(QStringLiteral("confirmWhy"));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  dialog->body()->insertWidget(1, label);
  const QString answer = co_await runOverlay(dialog);
  co_return answer == kYes;
}

namespace {

QString notDownloaded() {
  return velun::tr(QStringLiteral("la pièce jointe n'a pas pu être téléchargée"),
                   QStringLiteral("the attachment could not be downloaded"));
}

}  // namespace

// Builds, for example, "Could not open “a.pdf”: the attachment could not be downloaded." and shows
// it as a toast with the report icon.
void Reader::tellFailure(bool opening, const QString &fileName, const QString &why) {
  const QString what = opening ? velun::tr(QStringLiteral("Impossible d'ouvrir « %1 » : "), QStringLiteral("Could not open “%1”: "))
                               : velun::tr(QStringLiteral("Impossible d'enregistrer « %1 » : "),
                                           QStringLiteral("Could not save “%1”: "));
  state_.toast(what.arg(fileName) + why + QLatin1Char('.'), {.icon = QStringLiteral("report")});
}

// Works in order: a risk check with confirmation, the download, a write into the attachment
// folder, then opening through the URL opener. Each await is followed by a check that the reader
// still exists.
QCoro::Task<void> Reader::_openAttachment(mail::MimePart attachment) {
  QPointer<Reader> self(this);
  const MsgPtr m = msg_;
  if (!m) co_return;
  const QString name = attachmentFileName(attachment.fileName());
  if (const OpenRisk risk = openRisk(name, attachment.mediaType()); risk != OpenRisk::None) {
    const bool go = co_await confirmOpen(name, risk == OpenRisk::WebPage);
    if (!self || !go) co_return;
  }
  const std::optional<QByteArray> bytes = co_await _fetchAttachment(m, attachment);
  if (!self) co_return;
  if (!bytes) {
    self->tellFailure(true, name, notDownloaded());
    co_return;
  }
  const QString folder = attachmentFolder();
  const QString path = folder + QLatin1Char('/') + name;
  bool written = false;
  // An empty attachment folder leaves written false, which is reported as a write failure.
  if (!folder.isEmpty()) written = co_await writeAttachment(path, *bytes);
  if (!self) co_return;
  if (!written) {
    self->tellFailure(true, name, writeFailureText());
    co_return;
  }
  // A missing opener and an opener that refuses are reported alike.
  if (!self->plugins_.urls || !self->plugins_.urls->openUrl(QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)))
    self->tellFailure(true, name, velun::tr(QStringLiteral("aucune application n'a pu l'ouvrir"),
                                            QStringLiteral("no application could open it")));
}

// The dialog comes before the download, so cancelling fetches nothing. Messages name the file by
// the chosen file's base name.
QCoro::Task<void> Reader::_saveAttachment(mail::MimePart attachment) {
  QPointer<Reader> self(this);
  const MsgPtr m = msg_;
  if (!m || !plugins_.files) co_return;
  // The suggested name is the safe base name: a dialog takes "../x" as a path.
  const QString name = attachmentFileName(attachment.fileName());
  const std::optional<QString> chosen =
      co_await plugins_.files->saveFile(velun::tr(QStringLiteral("Enregistrer sous…"), QStringLiteral("Save as…")), name);
  // A cancelled dialog or an empty path ends the save.
  if (!self || !chosen || chosen->isEmpty()) co_return;
  const QString base = QFileInfo(*chosen).fileName();
  const std::optional<QByteArray> bytes = co_await self->_fetchAttachment(m, attachment);
  if (!self) co_return;
  if (!bytes) {
    self->tellFailure(false, base, notDownloaded());
    co_return;
  }
  // Written whole over the confirmed file, which a copy would have left in place.
  const bool written = co_await writeAttachment(*chosen, *bytes);
  if (!self) co_return;
  if (!written) {
    self->tellFailure(false, base, writeFailureText());
    co_return;
  }
  self->state_.toast(velun::tr(QStringLiteral("Enregistré : "), QStringLiteral("Saved: ")) + base,
                     {.icon = QStringLiteral("download_done")});
}

QCoro::Task<void> Reader::_saveAll() {
  QPointer<Reader> self(this);
  const MsgPtr m = msg_;
  if (!m || !plugins_.files) co_return;
  // The list is taken at the click, from the message shown then, before the folder dialog.
  const QList<mail::MimePart> list = _attachments();
  const std::optional<QString> folder =
      co_await plugins_.files->chooseFolder(velun::tr(QStringLiteral("Enregistrer ici"), QStringLiteral("Save here")));
  if (!self || !folder || folder->isEmpty()) co_return;
  // targets supplies each attachment's path inside the chosen folder.
  SaveAllTargets targets(*folder);
  int saved = 0;
  for (const mail::MimePart &a : list) {
    const std::optional<QByteArray> bytes = co_await self->_fetchAttachment(m, a);
    if (!self) co_return;
    if (!bytes) continue;
    const bool written = co_await writeAttachment(targets.pathFor(attachmentFileName(a.fileName())), *bytes);
    if (!self) co_return;
    if (written) ++saved;
  }
  QString text = QString::number(saved) + velun::tr(QStringLiteral(" pièce(s) jointe(s) enregistrée(s)"),
                                                    QStringLiteral(" attachment(s) saved"));
  // Failed counts every download failure and every write failure: with five attachments, one not
  // downloaded and four written, the toast reads "4 attachment(s) saved, 1 not saved" with the
  // report icon.
  const qsizetype failed = list.size() - saved;
  if (failed > 0)
    text += QStringLiteral(", ") + QString::number(failed) +
            velun::tr(QStringLiteral(" non enregistrée(s)"), QStringLiteral(" not saved"));
  self->state_.toast(text, {.icon = failed > 0 ? QStringLiteral("report") : QStringLiteral("download_done")});
}

void Reader::_onLink(const QString &link) {
  // Parsed strictly; a link that fails to parse is ignored.
  const QUrl url(link, QUrl::StrictMode);
  if (!url.isValid()) return;
  const QString scheme = url.scheme().toLower();
  // mailto links open the composer with the whole link; http and https go to the URL opener; any
  // other scheme is dropped.
  if (scheme == QLatin1String("mailto")) {
    [[maybe_unused]] QCoro::Task<void> t = state_.compose({.mailto = link});
  } else if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
    if (plugins_.urls) plugins_.urls->openUrl(url.toString(QUrl::FullyEncoded));
  }
}

// Loads the full message again and shows its rendered MIME, decoded as UTF-8, read-only and
// unwrapped, in a 900-wide dialog 640 pixels high. It stops quietly without a message, a host or
// MIME.
QCoro::Task<void> Reader::_showSource() {
  QPointer<Reader> self(this);
  QWidget *host = state_.dialogHost();
  if (!msg_ || !host) co_return;
  const MsgPtr m = co_await state_.hub.loadFull(msg_);
  if (!self || !m || !m->mime) co_return;
  QPointer<Overlay> dialog = new Overlay(host, true, 900);
  dialog->setObjectName(QStringLiteral("sourceDialog"));
  dialog->card()->setFixedHeight(640);
  auto *text = new QPlainTextEdit(dialog->card());
  text->setObjectName(QStringLiteral("source"));
  text->setReadOnly(true);
  text->setLineWrapMode(QPlainTextEdit::NoWrap);
  QFont mono(QStringLiteral("Consolas"));
  // Monospace families are tried in this order, with the style hint as the last fallback.
  mono.setFamilies({QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")});
  mono.setStyleHint(QFont::Monospace);
  mono.setPointSizeF(fontPt(12));
  text->setFont(mono);
  text->setPlainText(QString::fromUtf8(m->mime->render()));
  dialog->body()->setContentsMargins(16, 16, 16, 16);
  dialog->body()->addWidget(text);
  co_await runOverlay(dialog);
}

void Reader::runTool(MsgAction id) {
  // Toolbar actions need an open message.
  if (!msg_) return;
  if (id == MsgAction::junk) id = spamAction(inJunk(msg_));  // the label follows the folder; so does the action
  const MessageAction &action = messageAction(id);
  // What hides messages acts on the shell's targets: the selection, else this message.
  const ActionTarget target{action.undoable ? state_.targets() : QList<MsgPtr>{msg_}, msg_};
  // rebuild runs as the callback, so the star, unread and folder-dependent states refresh.
  runMessageAction(action, state_, target, this, [this] { rebuild(); });
}

QCoro::Task<void> Reader::print() {
  if (!runScript_) co_return;
  // A copy is awaited, so replacing runScript_ meanwhile does not affect the running call.
  const HtmlView::RunScript run = runScript_;
  co_await run(QStringLiteral("window.print()"));
}

QCoro::Task<void> Reader::block() {
  QPointer<Reader> self(this);
  const MsgPtr m = msg_;
  if (!m) co_return;
  // The toast names the sender of the message captured at the start, even if another message is
  // shown by the time blocking ends.
  co_await state_.hub.block(m);
  if (!self) co_return;
  self->state_.toast(m->senderName() + velun::tr(QStringLiteral(" bloqué."), QStringLiteral(" blocked.")),
                     {.icon = QStringLiteral("block")});
}

void Reader::showMore() {
  // The menu deletes itself when closed; each action carries a short data value naming it.
  auto *menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("moreMenu"));
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->setStyleSheet(QStringLiteral("QMenu::item{min-height:48px;padding:0 18px}"));
  const MsgPtr m = msg_;
  auto add = [&](const QString &fr, const QString &en, const QString &value, std::function<void()> action) {
    QAction *a = menu->addAction(velun::tr(fr, en));
    a->setData(value);
    connect(a, &QAction::triggered, this, std::move(action));
  };
  add(QStringLiteral("Imprimer"), QStringLiteral("Print"), QStringLiteral("print"),
      [this] { [[maybe_unused]] QCoro::Task<void> t = print(); });
  add(QStringLiteral("Voir la source"), QStringLiteral("View source"), QStringLiteral("source"),
      [this] { [[maybe_unused]] QCoro::Task<void> t = _showSource(); });
  add(QStringLiteral("Supprimer tout de cet expéditeur"), QStringLiteral("Delete all from this sender"),
      QStringLiteral("sender"), [this, m] {
        if (m) state_.deleteSender(m);
      });
  add(QStringLiteral("Bloquer l'expéditeur"), QStringLiteral("Block sender"), QStringLiteral("block"),
      [this] { [[maybe_unused]] QCoro::Task<void> t = block(); });
  // Pops up just below the more button.
  menu->popup(more_->mapToGlobal(QPoint(0, more_->height())));
}

QCoro::Task<void> Reader::sendReply() {
  QPointer<Reader> self(this);
  const MsgPtr m = msg_;
  const QString text = replyText_->toPlainText();
  // Ends without a message, without a sender function, while a reply is in flight, or on blank
  // text.
  if (!m || !quickReply_ || sending_ || text.trimmed().isEmpty()) co_return;
  // While sending_ is set, rebuild makes the field read-only and disables the send button.
  sending_ = true;
  rebuild();
  const QuickReplySender send = quickReply_;
  const bool sent = co_await send(m, text, state_.toastFn());
  if (!self) co_return;
  self->sending_ = false;
  // The text stays until the reply has gone, so a failure loses nothing.
  if (sent && self->shownKey_ == m->key() && self->replyText_->toPlainText() == text) self->replyText_->clear();
  self->rebuild();
}

void Reader::openFull() {
  if (!msg_) return;
  const QString text = replyText_->toPlainText();
  // The text moves into the full composer and leaves the quick field empty.
  replyText_->clear();
  [[maybe_unused]] QCoro::Task<void> t = state_.compose({.replyTo = msg_, .quickText = text});
}

}  // namespace velun::ui
