/*
 * Runs the message composer shown as an overlay card. The constructor builds the title bar, a
 * scrolling column of header fields and body, the attachment chips and the action bar, then fills
 * them from a reopened draft or from a fresh request: a new message, a reply, a forward, a mailto:
 * link or quick text. The body lives in two editors, the rich text controller and a plain edit,
 * and html_ picks which one counts; setHtml converts between them. Send, schedule, close and
 * attach run as detached coroutines that recheck a QPointer to the window and closing_ after every
 * await. A send snapshots the fields into a Draft, builds the MIME message, closes the window, and
 * then hands everything to startSend or startScheduled.
 */
#include "app/ui/composer/composer_window.h"

#include <QCalendarWidget>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTimeEdit>
#include <QTimer>
#include <QUrl>
#include <cmath>
#include <memory>

#include "app/mail/mail_hub.h"
#include "app/mail/scheduler.h"
#include "app/settings.h"
#include "app/ui/common/css_color.h"
#include "app/ui/composer/address.h"
#include "app/ui/composer/address_field.h"
#include "app/ui/composer/attachment_chips.h"
#include "app/ui/composer/composer_action_bar.h"
#include "app/ui/composer/composer_body.h"
#include "app/ui/composer/composer_fields.h"
#include "app/ui/composer/composer_send.h"
#include "app/ui/composer/composer_title_bar.h"
#include "app/ui/rich_editor.h"
#include "app/ui/theme.h"
#include "app/ui/toast.h"
#include "platform/mail/mime/mime_message.h"
#include "platform/mail/net/run_detached.h"
#include "platform/plugins/file_dialogs.h"
#include "platform/plugins/file_drop.h"
#include "platform/richtext/rich_text_controller.h"

namespace velun::ui {

namespace rt = platform::richtext;
using composer::Draft;

namespace {

// Function-local static holding the plug-ins that windows use by default; setDefaultPlugins writes
// it and defaultPlugins returns a copy. Both pointers are null until something sets them.
ComposerPlugins &pluginSlot() {
  static ComposerPlugins p;
  return p;
}

// Wraps velun::tr with UTF-8 literals, French first and English second, so literals with accents
// such as "é" survive the conversion.
QString t2(const char *fr, const char *en) { return velun::tr(QString::fromUtf8(fr), QString::fromUtf8(en)); }

// Form values of a query: percent escapes, and "+" as a blank.
QString formValue(QString raw) { return QUrl::fromPercentEncoding(raw.replace(QLatin1Char('+'), QLatin1Char(' ')).toUtf8()); }

// Splits on '&' and skips empty pairs. A key is decoded, then compared without regard to case, and
// the first match wins. A key with no '=' yields an empty value. Returns nullopt only when the key
// is absent, so callers can tell a missing body from an empty one. Example:
// "Subject=Hi%20there&body=a+b" gives "Hi there" for "subject" and "a b" for "body".
std::optional<QString> queryValue(const QString &query, const QString &key) {
  for (const QString &pair : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
    const qsizetype eq = pair.indexOf(QLatin1Char('='));
    const QString k = formValue(eq < 0 ? pair : pair.left(eq));
    if (k.compare(key, Qt::CaseInsensitive) == 0) return formValue(eq < 0 ? QString() : pair.mid(eq + 1));
  }
  return std::nullopt;
}

// Formats each address with fmtAddr and joins them with ", ". An empty list gives an empty string,
// which clears the field it is written into.
QString joinAddresses(const QList<composer::MailAddress> &list) {
  QStringList out;
  for (const composer::MailAddress &a : list) out << composer::fmtAddr(a);
  return out.join(QStringLiteral(", "));
}

// The black shade with a paper clip shown while files are dragged over the composer.
class DropShade : public QWidget {
 public:
  // Mouse events pass through the shade so it never takes the drop from the card below it. It
  // stays hidden until setDragging shows it.
  explicit DropShade(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("composerDropShade"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
  }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 16, 16);
    // The alpha is 255 × 0.54 = 137.7, rounded to 138. The 16 px radius matches the card's
    // border-radius in the style sheet.
    p.fillPath(path, QColor(0, 0, 0, int(std::round(255 * 0.54))));
    const int iconPx = 72;
    const QPoint c = rect().center();
    // The 72 px icon ends at the centre line, with its top at c.y() − 72; the caption starts 8 px
    // below the centre in a 32 px band.
    p.drawPixmap(c.x() - iconPx / 2, c.y() - iconPx, iconPixmap(QStringLiteral("attach_file"), Qt::white, iconPx, devicePixelRatioF()));
    p.setPen(Qt::white);
    p.setFont(uiFont(18, 700));
    p.drawText(QRect(0, c.y() + 8, width(), 32), Qt::AlignHCenter | Qt::AlignTop, t2("Lâchez pour joindre", "Drop to attach"));
  }
};

// A question with an icon, a text and buttons; each button answers its own word, a click beside
// it answers "".
Overlay *questionDialog(QWidget *host, const QString &iconName, const QString &title, const QString &text,
                        const QList<std::pair<QString, QString>> &buttons, const QString &filled, int width) {
  auto *dialog = new Overlay(host, true, width);
  dialog->setObjectName(QStringLiteral("composerQuestion"));
  auto *head = new QHBoxLayout;
  head->setSpacing(12);
  if (!iconName.isEmpty()) {
    auto *mark = new QLabel(dialog->card());
    mark->setPixmap(iconPixmap(iconName, Accent::cyan(), 28, dialog->devicePixelRatioF()));
    head->addWidget(mark, 0, Qt::AlignTop);
  }
  auto *titleLabel = new QLabel(title, dialog->card());
  titleLabel->setObjectName(QStringLiteral("overlayTitle"));
  titleLabel->setTextFormat(Qt::PlainText);
  titleLabel->setWordWrap(true);
  titleLabel->setFont(uiFont(20, 600));
  head->addWidget(titleLabel, 1);
  dialog->body()->addLayout(head);
  if (!text.isEmpty()) {
    auto *body = new QLabel(text, dialog->card());
    body->setTextFormat(Qt::PlainText);
    body->setWordWrap(true);
    body->setFont(uiFont(14));
    dialog->body()->addWidget(body);
  }
  auto *row = new QHBoxLayout;
  row->addStretch(1);
  for (const auto &[label, answer] : buttons) {
    // The button whose answer equals `filled` is the filled one and the rest are text buttons. In
    // closeAsked, for example, "save" is filled while "discard" and "keep" are plain. The object
    // name "answer_<word>" makes each button findable by name.
    QPushButton *b = answer == filled ? filledButton(label, dialog->card()) : textButton(label, dialog->card());
    b->setObjectName(QStringLiteral("answer_") + answer);
    row->addWidget(b);
    // The answer is copied into a local that the lambda captures by value, so each button keeps
    // its own word after the loop moves on.
    const QString a = answer;
    QObject::connect(b, &QPushButton::clicked, dialog, [dialog, a] { dialog->finish(a); });
  }
  dialog->body()->addLayout(row);
  return dialog;
}

// A picker: the confirm dialog with a control above its buttons; answers kYes or "".
Overlay *pickerDialog(QWidget *host, const QString &name, const QString &title, QWidget *control) {
  // The control is reparented into the card, so the dialog owns it and deletes it with itself.
  // Inserting at index 1 places it right after the dialog's first body item. Callers watch it
  // through a QPointer for that reason.
  Overlay *dialog = makeConfirmDialog(host, title, t2("Annuler", "Cancel"), QStringLiteral("OK"));
  dialog->setObjectName(name);
  control->setParent(dialog->card());
  dialog->body()->insertWidget(1, control);
  return dialog;
}

}  // namespace

// ---- helpers ----

ComposerPlugins ComposerPlugins::lookUp(const platform::plugins::PluginRegistrar *registrar) {
  // Each lookup may return null when the registrar has no such plug-in; the window checks both
  // pointers before using them.
  return {platform::plugins::findPlugin<platform::plugins::FileDialogs>(registrar),
          platform::plugins::findPlugin<platform::plugins::FileDrop>(registrar)};
}

bool mentionsAttachment(const QString &text) {
  // Compiled once and matched without regard to case. It matches "pièce jointe" or "piece jointe"
  // with an optional "s", "ci-joint", "en pj" as a whole word, and "attached" or "attachment".
  // "attachment" also matches inside "attachments". Example: "Please find attached" matches; "pj"
  // on its own does not.
  static const QRegularExpression pattern(QString::fromUtf8("(pi[eè]ce[s]? jointe|ci-joint|en pj\\b|attach(ed|ment))"),
                                          QRegularExpression::CaseInsensitiveOption |
                                              QRegularExpression::UseUnicodePropertiesOption);
  return pattern.match(text).hasMatch();
}

// True when the message is flagged full or carries a complete MIME tree. A message with no MIME
// and no full flag counts as not loaded.
bool bodyLoaded(const Msg &m) { return m.full || (m.mime && m.mime->isFull()); }

// The prefix test runs on the lowered subject, so "FWD: x" and "TR: Devis" are returned unchanged,
// while "Hello" becomes "Fwd: Hello".
QString forwardSubject(const QString &subject) {
  const QString lower = subject.toLower();
  if (lower.startsWith(QLatin1String("fwd")) || lower.startsWith(QLatin1String("tr"))) return subject;
  return QStringLiteral("Fwd: ") + subject;
}

// ---- window ----

void ComposerWindow::setDefaultPlugins(ComposerPlugins plugins) { pluginSlot() = plugins; }
ComposerPlugins ComposerWindow::defaultPlugins() { return pluginSlot(); }

// Order matters here. editor_ must exist before build, because ComposerBody takes it. html_ must
// be set before open, because open ends with syncSwitch. Drops are wired only after the card
// exists, and fitCard sizes the card last.
ComposerWindow::ComposerWindow(QWidget *host, ShellState &state, ComposeRequest request, ComposerPlugins plugins)
    : Overlay(host, false, 720), state_(&state), host_(host), plugins_(plugins) {
  setObjectName(QStringLiteral("composer"));
  editor_ = new rt::RichTextController(this);
  html_ = request.draft ? request.draft->html : Settings::instance().composeHtml();
  build();
  open(request);
  if (plugins_.drop) {
    // The three handlers are enter, leave and drop. A drop first hides the shade, then appends the
    // dropped paths as attachments.
    plugins_.drop->enableDrops(card(), platform::plugins::DropHandlers{
                                           [this] { setDragging(true); },
                                           [this] { setDragging(false); },
                                           [this](QStringList paths) {
                                             setDragging(false);
                                             addAttachments(paths);
                                           }});
  }
  fitCard();
}

ComposerWindow::~ComposerWindow() {
  // The drop handlers capture `this`, so they are unregistered before the window goes away.
  if (plugins_.drop) plugins_.drop->disableDrops(card());
}

void ComposerWindow::build() {
  applyStyleSheet();
  body()->setContentsMargins(0, 0, 0, 0);
  body()->setSpacing(0);
  titleBar_ = new ComposerTitleBar(card());
  // modeChosen also fires for the segment already current; setHtml handles that case by only
  // resyncing the switch.
  connect(titleBar_, &ComposerTitleBar::modeChosen, this, &ComposerWindow::setHtml);
  connect(titleBar_, &ComposerTitleBar::closeClicked, this,
          [this] { platform::mail::runDetached(closeAsked(), "fermeture"); });
  body()->addWidget(titleBar_);

  // The scrolling column: the header fields, then the body.
  auto *scroll = new QScrollArea(card());
  scroll->setObjectName(QStringLiteral("composerScroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setObjectName(QStringLiteral("composerViewport"));
  scroll->viewport()->setAutoFillBackground(false);
  // Created without a parent; scroll->setWidget takes ownership of it.
  auto *content = new QWidget;
  content->setObjectName(QStringLiteral("composerContent"));
  auto *column = new QVBoxLayout(content);
  column->setContentsMargins(18, 10, 18, 10);
  column->setSpacing(0);
  // Without shell state the From list is empty.
  fields_ = new ComposerFields(state_ ? state_->store.accounts() : QList<AccountPtr>{}, content);
  connect(fields_, &ComposerFields::fromChosen, this, [this](const QString &id) {
    if (state_) setFrom(state_->store.byId(id));
  });
  connect(fields_, &ComposerFields::showCcClicked, this, [this] { setShowCc(true); });
  column->addWidget(fields_);
  column->addSpacing(10);
  // The body's height is 30 % of the host's height, or of 720 when there is no host. Example: a
  // host 1000 px tall gives 300.
  body_ = new ComposerBody(editor_, 0.3 * (host_ ? host_->height() : 720), content);
  // withSignature_ follows the checkbox from here on. open sets the checkbox from the value the
  // request brought.
  connect(body_->signatureBox(), &QCheckBox::toggled, this, [this](bool on) { withSignature_ = on; });
  column->addWidget(body_);
  column->addStretch(1);
  scroll->setWidget(content);
  body()->addWidget(scroll, 1);

  chips_ = new AttachmentChips(card());
  connect(chips_, &AttachmentChips::removeClicked, this, &ComposerWindow::removeAttachment);
  body()->addWidget(chips_);

  auto *actions = new ComposerActionBar(Settings::instance().undoSend(), card());
  connect(actions, &ComposerActionBar::sendClicked, this, [this] { platform::mail::runDetached(send(), "envoi"); });
  connect(actions, &ComposerActionBar::scheduleClicked, this,
          [this] { platform::mail::runDetached(schedule(), "programmation"); });
  connect(actions, &ComposerActionBar::attachClicked, this,
          [this] { platform::mail::runDetached(addFiles(), "pièces jointes"); });
  // Discard closes straight away with no question, unlike the title bar's close button and Escape,
  // which go through closeAsked.
  connect(actions, &ComposerActionBar::discardClicked, this, [this] { close(); });
  body()->addWidget(actions);

  // The shade is created last so it stacks above the card's other children. The event filter on
  // the card keeps the shade sized to the card and triggers the autofocus.
  dropShade_ = new DropShade(card());
  card()->installEventFilter(this);
}

// The card's sheet reaches every part: the fields, the editor's boxes, the chips and the switch.
void ComposerWindow::applyStyleSheet() {
  // Each @ token in the sheet is a literal placeholder replaced with a theme colour. @accent comes
  // from the user's chosen colour and colours the text of the checked segment.
  const ThemeColors colors = themeColors();
  const AppTheme &th = theme();
  card()->setStyleSheet(QStringLiteral(R"(
QFrame#overlayCard { border-radius: 16px; }
QLineEdit, QPlainTextEdit, QTextEdit { background: transparent; border: none; color: @text; }
QWidget#composerRich QScrollArea > QWidget#qt_scrollarea_viewport > QWidget { background: transparent; }
QWidget#composerRich QComboBox { background: transparent; color: @text; border: 1px solid @line; border-radius: 6px;
  padding: 2px 8px; }
QWidget#composerRich QComboBox QAbstractItemView { color: @text; background: @popup; border: 1px solid @line; }
QScrollArea#composerScroll, QWidget#composerContent, QWidget#composerViewport { background: transparent; border: none; }
QComboBox#composerFrom { background: transparent; border: none; color: @text; padding: 2px 4px; }
QComboBox#composerFrom QAbstractItemView { color: @text; background: @popup; border: 1px solid @line; outline: 0; }
QCheckBox { color: @text; }
QLabel#composerNote { color: @muted; }
QLabel#composerUndo { color: @faint; }
QFrame#composerChip { border: 1px solid @line; border-radius: 8px; }
QToolButton#composerSegHtml, QToolButton#composerSegPlain { color: white; border: 1px solid rgba(255,255,255,0.6);
  padding: 3px 10px; background: transparent; }
QToolButton#composerSegHtml { border-top-left-radius: 14px; border-bottom-left-radius: 14px; }
QToolButton#composerSegPlain { border-top-right-radius: 14px; border-bottom-right-radius: 14px; border-left: none; }
QToolButton#composerSegHtml:checked, QToolButton#composerSegPlain:checked { background: white; color: @accent; }
)")
                            .replace(QLatin1String("@text"), cssColor(Accent::text(colors)))
                            .replace(QLatin1String("@muted"), cssColor(Accent::muted(colors)))
                            .replace(QLatin1String("@faint"), cssColor(Accent::faint(colors)))
                            .replace(QLatin1String("@line"), cssColor(Accent::line(colors)))
                            .replace(QLatin1String("@popup"), cssColor(th.scheme.surfaceContainerHigh))
                            .replace(QLatin1String("@accent"), cssColor(Settings::instance().color())));
}

// openDraft and openFresh only set fields and members. The title, the note, the From box, the
// checkbox, the Cc row, the switch and the chips are all brought in line afterwards from that
// state. Title: no original gives "New message", forward_ gives "Forward", anything else gives
// "Reply".
void ComposerWindow::open(const ComposeRequest &request) {
  if (request.draft)
    openDraft(*request.draft);
  else
    openFresh(request);
  titleBar_->setTitle(!orig_     ? t2("Nouveau message", "New message")
                      : forward_ ? t2("Transférer", "Forward")
                                 : t2("Répondre", "Reply"));
  if (orig_) {
    body_->setNote(forward_ ? t2("Le message d'origine et ses pièces jointes seront ajoutés en dessous.",
                                 "The original message and its attachments will be added below.")
                            : t2("Le message d'origine sera cité en dessous.", "The original message will be quoted below."));
  }
  fields_->setFrom(from_);
  body_->signatureBox()->setChecked(withSignature_);
  setShowCc(showCc_);
  syncSwitch();
  syncSignatureBox();
  syncChips();
}

// A reopened draft keeps its own account, mode, fields and attachments; nothing else applies.
void ComposerWindow::openDraft(const Draft &d) {
  AccountStore &store = state_->store;
  orig_ = d.orig;
  forward_ = d.forward;
  // The draft's account is looked up by id, falling back to the first account. When the store has
  // no accounts, from_ stays null.
  from_ = store.byId(d.accountId);
  if (!from_ && !store.accounts().isEmpty()) from_ = store.accounts().first();
  fields_->to()->edit()->setText(d.to);
  fields_->cc()->edit()->setText(d.cc);
  fields_->bcc()->edit()->setText(d.bcc);
  fields_->subject()->setText(d.subject);
  body_->plain()->setPlainText(d.text);
  withSignature_ = d.withSignature;
  attachments_ = d.attachments;
  // Only a non-empty delta replaces the editor; otherwise the empty controller made by the
  // constructor stays.
  if (!d.delta.isEmpty()) replaceEditor(new rt::RichTextController(d.delta, this));
  // The Cc row opens when the draft had either Cc or Bcc filled.
  showCc_ = !d.cc.isEmpty() || !d.bcc.isEmpty();
  // Only drafts of new messages focus To; drafts of replies or forwards focus the body instead.
  autofocusTo_ = !orig_;
}

// A new message, a reply or a forward, then what a mailto: link and a quick reply bring.
void ComposerWindow::openFresh(const ComposeRequest &request) {
  AccountStore &store = state_->store;
  const AccountPtr first = store.accounts().isEmpty() ? AccountPtr{} : store.accounts().first();
  orig_ = request.replyTo;
  forward_ = request.forward;
  // A reply or forward is sent from the account the original message belongs to, when it has one.
  from_ = request.replyTo && request.replyTo->account ? request.replyTo->account : first;
  QLineEdit *to = fields_->to()->edit(), *cc = fields_->cc()->edit(), *subject = fields_->subject();
  if (request.replyTo && !request.forward) {
    const MsgPtr &r = request.replyTo;
    // Without the original's MIME or a sending account, To, Cc and Subject stay empty.
    if (r->mime && from_) {
      const composer::ReplyStart start = composer::prepareReply(*r->mime, from_->address(), request.replyAll);
      to->setText(joinAddresses(start.to));
      cc->setText(joinAddresses(start.cc));
      subject->setText(start.subject.value_or(QString()));
    }
    showCc_ = !cc->text().isEmpty();
    // Replies follow the account's signatureOnReply, or true without an account. Other messages
    // keep the default of true.
    withSignature_ = from_ ? from_->signatureOnReply : true;
  } else if (request.replyTo) {
    // A forward pre-fills only the subject; the recipients stay empty.
    subject->setText(forwardSubject(request.replyTo->subject()));
  }
  // A mailto: link arrives with To already filled, so the focus does not go to To.
  autofocusTo_ = !orig_ && !request.mailto;
  if (request.mailto) {
    const QUrl url(*request.mailto);
    const QString query = url.query(QUrl::FullyEncoded);
    to->setText(url.path(QUrl::FullyDecoded));
    subject->setText(queryValue(query, QStringLiteral("subject")).value_or(QString()));
    if (const std::optional<QString> b = queryValue(query, QStringLiteral("body"))) {
      body_->plain()->setPlainText(*b);
      // The body is put into both editors so it shows in whichever mode is active.
      editor_->insertPlainText(0, *b);
    }
    cc->setText(queryValue(query, QStringLiteral("cc")).value_or(QString()));
    // For a mailto: link, Cc is always overwritten, with an empty string when the link has none.
    showCc_ = !cc->text().isEmpty();
  }
  // Quick text replaces the plain body and is inserted at the start of the rich editor, ahead of
  // any body a mailto: link put there.
  if (request.quickText && !request.quickText->isEmpty()) {
    body_->plain()->setPlainText(*request.quickText);
    editor_->insertPlainText(0, *request.quickText);
  }
}

void ComposerWindow::resizeEvent(QResizeEvent *event) {
  Overlay::resizeEvent(event);
  fitCard();
}

void ComposerWindow::fitCard() {
  if (!host_) return;
  // The width is 75 % of the host, clamped to 720…1100, then capped at host width − 48. Example: a
  // 1200 px host gives 900, and a 700 px host gives min(720, 652) = 652. The height is 86 % of the
  // host, capped at host height − 48.
  const int w = std::min(std::clamp(int(host_->width() * 0.75), 720, 1100), std::max(0, host_->width() - 48));
  const int h = std::min(int(host_->height() * 0.86), std::max(0, host_->height() - 48));
  card()->setFixedSize(w, h);
  // Centres the card; the top offset never goes negative.
  card()->move((width() - w) / 2, std::max(0, (height() - h) / 2));
  dropShade_->setGeometry(card()->rect());
}

void ComposerWindow::keyPressEvent(QKeyEvent *event) {
  if (event->key() == Qt::Key_Escape) {
    // What is typed is never dropped on a key: Escape asks as the close button does.
    platform::mail::runDetached(closeAsked(), "fermeture");
    return;
  }
  Overlay::keyPressEvent(event);
}

bool ComposerWindow::eventFilter(QObject *watched, QEvent *event) {
  // Keeps the drop shade the same size as the card.
  if (watched == card() && event->type() == QEvent::Resize) dropShade_->setGeometry(card()->rect());
  if (watched == card() && event->type() == QEvent::Show) {
    // After the overlay has given the focus to its first control.
    QTimer::singleShot(0, this, [this] {
      if (autofocusTo_) fields_->to()->edit()->setFocus();
      else if (orig_) (html_ ? static_cast<QWidget *>(body_->rich()->edit()) : body_->plain())->setFocus();
    });
  }
  return Overlay::eventFilter(watched, event);
}

// The old controller is deleted later, not now, because callers such as setHtml may still be using
// it on the stack. The body's rich view is pointed at the new controller first.
void ComposerWindow::replaceEditor(rt::RichTextController *controller) {
  rt::RichTextController *old = editor_;
  editor_ = controller;
  body_->rich()->setController(editor_);
  if (old) old->deleteLater();
}

void ComposerWindow::setHtml(bool html) {
  // The same mode can arrive when the current segment is pressed again; the switch is resynced so
  // both segments show the right state.
  if (html == html_) {
    syncSwitch();
    return;
  }
  if (html) {
    // Formatting is lost; the pictures come back where the text still marks them.
    replaceEditor(new rt::RichTextController(
        rt::deltaFromPlainText(body_->plain()->toPlainText(), rt::imagesOf(editor_->document())), this));
  } else {
    // Going from rich to plain, trailing whitespace is cut. Example: "Hi\n\n" becomes "Hi". The
    // rich controller itself is left as it is.
    QString text = editor_->plainText();
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace()) --end;
    body_->plain()->setPlainText(text.left(end));
  }
  html_ = html;
  syncSwitch();
}

void ComposerWindow::syncSwitch() {
  titleBar_->showHtml(html_);
  body_->showHtml(html_);
}

void ComposerWindow::setFrom(AccountPtr account) {
  if (!account) return;
  from_ = account;
  fields_->setFrom(account);
  syncSignatureBox();
}

void ComposerWindow::syncSignatureBox() {
  // The checkbox shows only when the sender's signature has non-blank text. With no account, it is
  // hidden.
  body_->signatureBox()->setVisible(from_ && !from_->signature.trimmed().isEmpty());
}

void ComposerWindow::setShowCc(bool show) {
  showCc_ = show;
  fields_->setShowCc(show);
}

void ComposerWindow::setDragging(bool dragging) {
  dragging_ = dragging;
  // The geometry is set again before showing, and raise keeps the shade above every sibling.
  dropShade_->setGeometry(card()->rect());
  dropShade_->setVisible(dragging);
  dropShade_->raise();
}

void ComposerWindow::addAttachments(const QStringList &paths) {
  if (paths.isEmpty()) return;
  // Paths are appended as given, duplicates included. An empty list, such as a cancelled file
  // dialog, changes nothing.
  attachments_.append(paths);
  syncChips();
}

void ComposerWindow::removeAttachment(int index) {
  // Out-of-range indexes are ignored.
  if (index < 0 || index >= attachments_.size()) return;
  attachments_.removeAt(index);
  syncChips();
}

void ComposerWindow::syncChips() { chips_->setFiles(attachments_); }

QLineEdit *ComposerWindow::toEdit() const { return fields_->to()->edit(); }
QLineEdit *ComposerWindow::ccEdit() const { return fields_->cc()->edit(); }
QLineEdit *ComposerWindow::bccEdit() const { return fields_->bcc()->edit(); }
QLineEdit *ComposerWindow::subjectEdit() const { return fields_->subject(); }
QPlainTextEdit *ComposerWindow::bodyEdit() const { return body_->plain(); }

// Reads from the editor of the current mode.
QString ComposerWindow::bodyText() const { return html_ ? editor_->plainText() : body_->plain()->toPlainText(); }

// Both the plain text and the rich delta are saved whatever the mode, with html_ recording which
// one to use. orig_ keeps a reopened reply a reply.
Draft ComposerWindow::snapshot() const {
  Draft d;
  d.accountId = from_ ? from_->id : QString();
  d.to = toEdit()->text();
  d.cc = ccEdit()->text();
  d.bcc = bccEdit()->text();
  d.subject = subjectEdit()->text();
  d.text = bodyEdit()->toPlainText();
  d.html = html_;
  d.forward = forward_;
  d.withSignature = withSignature_;
  d.delta = editor_->document();
  d.attachments = attachments_;
  d.orig = orig_;
  return d;
}

bool ComposerWindow::hasContent() const {
  // Cc and Bcc don't count as content, and whitespace-only fields count as empty. Example: with
  // only Cc filled, closeAsked closes without asking.
  const bool bodyFilled = html_ ? !rt::editorIsEmpty(*editor_) : !bodyEdit()->toPlainText().trimmed().isEmpty();
  return !toEdit()->text().trimmed().isEmpty() || !subjectEdit()->text().trimmed().isEmpty() || bodyFilled ||
         !attachments_.isEmpty();
}

void ComposerWindow::close() {
  // Makes close idempotent. The coroutines check closing_ after each await, so none of them acts
  // on a window that is closing.
  if (closing_) return;
  closing_ = true;
  finish(QString());
}

QCoro::Task<void> ComposerWindow::addFiles() {
  QPointer<ComposerWindow> self(this);
  platform::plugins::FileDialogs *dialogs = plugins_.dialogs;
  if (!dialogs) co_return;
  const QString title = t2("Joindre des fichiers", "Attach files");
  const QList<platform::plugins::FileFilter> anyFile;
  const QStringList chosen = co_await dialogs->openFiles(title, anyFile);
  // The chosen files are dropped if the window closed while the dialog was open.
  if (!self || self->closing_) co_return;
  addAttachments(chosen);
}

QCoro::Task<void> ComposerWindow::send(std::optional<QDateTime> at) {
  QPointer<ComposerWindow> self(this);
  if (closing_ || !state_) co_return;
  ToastFn toast = state_->toastFn();
  // At least one address must parse from To, Cc or Bcc; otherwise a toast is shown and nothing is
  // sent.
  if (composer::parseAddresses(toEdit()->text()).isEmpty() && composer::parseAddresses(ccEdit()->text()).isEmpty() &&
      composer::parseAddresses(bccEdit()->text()).isEmpty()) {
    toast(t2("Ajoutez au moins un destinataire.", "Add at least one recipient."), {.icon = QStringLiteral("info")});
    co_return;
  }
  if (attachments_.isEmpty() && mentionsAttachment(subjectEdit()->text() + QLatin1Char(' ') + bodyText())) {
    const QList<std::pair<QString, QString>> buttons{{t2("Ajouter", "Add one"), QStringLiteral("add")},
                                                     {t2("Envoyer quand même", "Send anyway"), kYes}};
    QPointer<Overlay> question =
        questionDialog(host_, QStringLiteral("attach_file"), t2("Pièce jointe oubliée ?", "Forgot an attachment?"),
                       t2("Le message parle d'une pièce jointe, mais aucune n'est ajoutée.",
                          "The message mentions an attachment, but none is added."),
                       buttons, kYes, 420);
    // "add" opens the file dialog and stops without sending. kYes goes on with the send. Any other
    // answer, including "" from a click beside the dialog, cancels.
    const QString answer = co_await runOverlay(question);
    if (!self || self->closing_) co_return;
    if (answer == QLatin1String("add")) {
      co_await addFiles();
      co_return;
    }
    if (answer != kYes) co_return;
  }
  // The snapshot is taken before the build. Any exception from buildMessage is turned into text
  // and shown as a toast.
  const Draft draft = snapshot();
  MimeMessagePtr built;
  std::optional<QString> failure;
  try {
    built = co_await composer::buildMessage(draft);
  } catch (...) {
    failure = failureText(std::current_exception());
  }
  if (!self || self->closing_ || !self->state_) co_return;
  if (failure) {
    toast(t2("Message impossible à préparer", "Could not build the message") + QStringLiteral(" : ") + *failure, {});
    co_return;
  }
  // The window closes before the send starts, so the send carries on in OutgoingSend after the
  // window is gone.
  OutgoingSend outgoing{state_, host_, draft, built, from_, toast, &state_->clock()};
  close();
  if (at)
    startScheduled(std::move(outgoing), *at);
  else
    startSend(std::move(outgoing));
}

QCoro::Task<void> ComposerWindow::schedule() {
  QPointer<ComposerWindow> self(this);
  if (closing_ || !state_) co_return;
  // `now` is read once and used for the calendar's range, for the default time and for the check
  // against the past.
  const QDateTime now = state_->clock().now();
  auto *calendar = new QCalendarWidget;
  calendar->setObjectName(QStringLiteral("scheduleCalendar"));
  calendar->setMinimumDate(now.date());
  // 31,536,000 seconds is 365 days, so dates can be picked up to a year ahead.
  calendar->setMaximumDate(now.addSecs(31'536'000).date());
  calendar->setSelectedDate(now.date());
  calendar->setGridVisible(false);
  calendar->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
  calendar->setLocale(QLocale(velun::isFr() ? QLocale::French : QLocale::English));
  QPointer<Overlay> datePicker =
      pickerDialog(host_, QStringLiteral("scheduleDate"), t2("Date d'envoi", "Send on"), calendar);
  QPointer<QCalendarWidget> cal(calendar);
  const QString dateAnswer = co_await runOverlay(datePicker);
  // Stops on cancel, or if the calendar was destroyed with its dialog.
  if (!self || self->closing_ || dateAnswer != kYes || !cal) co_return;
  const QDate date = cal->selectedDate();
  auto *timeEdit = new QTimeEdit;
  timeEdit->setObjectName(QStringLiteral("scheduleTime"));
  timeEdit->setDisplayFormat(QStringLiteral("HH:mm"));
  const QDateTime inAnHour = now.addSecs(3600);
  // The default time is one hour ahead, with seconds dropped. Example: at 14:37:50 the picker
  // shows 15:37.
  timeEdit->setTime(QTime(inAnHour.time().hour(), inAnHour.time().minute()));
  timeEdit->setFont(uiFont(20, 600));
  QPointer<Overlay> timePicker = pickerDialog(host_, QStringLiteral("scheduleTimePicker"), t2("Heure d'envoi", "Send at"), timeEdit);
  QPointer<QTimeEdit> te(timeEdit);
  const QString timeAnswer = co_await runOverlay(timePicker);
  if (!self || self->closing_ || timeAnswer != kYes || !te) co_return;
  const QDateTime at = localDateTime(date, QTime(te->time().hour(), te->time().minute()));
  // A time earlier than `now` is rejected. Example: picking today at 09:00 when it is 14:37 shows
  // "Pick a future time".
  if (at < now) {
    if (self->state_) self->state_->toast(t2("Choisissez une heure à venir.", "Pick a future time."), {});
    co_return;
  }
  co_await send(at);
}

QCoro::Task<void> ComposerWindow::closeAsked() {
  QPointer<ComposerWindow> self(this);
  if (closing_) co_return;
  // A window with no content closes without asking.
  if (!hasContent()) {
    close();
    co_return;
  }
  const QList<std::pair<QString, QString>> buttons{{t2("Supprimer", "Discard"), QStringLiteral("discard")},
                                                   {t2("Continuer", "Keep editing"), QStringLiteral("keep")},
                                                   {t2("Enregistrer le brouillon", "Save draft"), QStringLiteral("save")}};
  QPointer<Overlay> question =
      questionDialog(host_, QString(), t2("Garder ce message ?", "Keep this message?"), QString(), buttons,
                     QStringLiteral("save"), 500);
  const QString answer = co_await runOverlay(question);
  if (!self || self->closing_) co_return;
  // "discard" closes the window. "keep", or a click beside the dialog, leaves it open.
  if (answer == QLatin1String("discard")) {
    close();
  } else if (answer == QLatin1String("save")) {
    // A draft goes through OutgoingSend with no built message and no clock. The window closes
    // after the save, if it still exists.
    OutgoingSend draft{state_, host_, snapshot(), nullptr, from_, state_ ? state_->toastFn() : ToastFn{}, nullptr};
    co_await saveDraft(std::move(draft));
    if (self) self->close();
  }
}

QCoro::Task<void> showComposer(QWidget *host, ShellState &state, ComposeRequest request) {
  // Nothing opens without a host or without at least one account.
  if (!host || state.store.accounts().isEmpty()) co_return;
  // A reply or forward from the list may name a message whose body was never fetched: the quote
  // and the references need all of it.
  const MsgPtr source = request.draft ? MsgPtr() : request.replyTo;
  if (source && !bodyLoaded(*source)) {
    QPointer<ShellState> self(&state);
    QPointer<QWidget> hostAlive(host);
    state.toast(t2("Chargement du message…", "Loading the message…"), {.icon = QStringLiteral("sync"), .seconds = 60});
    const QPointer<Toast> waiting = state.currentToast();
    const MsgPtr loaded = co_await state.hub.loadFull(source);
    if (!self || !hostAlive) co_return;
    if (!loaded || !bodyLoaded(*loaded)) {
      self->toast(t2("Le message n'a pas pu être chargé.", "The message could not be loaded."),
                  {.icon = QStringLiteral("report"), .seconds = 8});
      co_return;
    }
    if (waiting) waiting->dismiss();
    // The reply goes on with the fully loaded copy of the message.
    request.replyTo = loaded;
  }
  QPointer<Overlay> window = new ComposerWindow(host, state, std::move(request), ComposerWindow::defaultPlugins());
  // Completes once the composer overlay has finished.
  co_await runOverlay(window);
}

}  // namespace velun::ui
