#include "app/ui/composer/composer_window.h"

#include <QApplication>
#include <QCalendarWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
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
#include <QToolButton>
#include <QUrl>
#include <cmath>
#include <memory>

#include "app/mail/mail_hub.h"
#include "app/mail/scheduler.h"
#include "app/settings.h"
#include "app/ui/account_avatar.h"
#include "app/ui/common/elided_label.h"
#include "app/ui/common/round_button.h"
#include "app/ui/composer/address.h"
#include "app/ui/composer/address_field.h"
#include "app/ui/composer/composer_send.h"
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

ComposerPlugins &pluginSlot() {
  static ComposerPlugins p;
  return p;
}

QString t2(const char *fr, const char *en) { return velun::tr(QString::fromUtf8(fr), QString::fromUtf8(en)); }
QString tip(const char *fr, const char *en) { return Qt::convertFromPlainText(t2(fr, en)); }

QString css(const QColor &c) {
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

// Form values of a query: percent escapes, and "+" as a blank.
QString formValue(QString raw) { return QUrl::fromPercentEncoding(raw.replace(QLatin1Char('+'), QLatin1Char(' ')).toUtf8()); }

std::optional<QString> queryValue(const QString &query, const QString &key) {
  for (const QString &pair : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
    const qsizetype eq = pair.indexOf(QLatin1Char('='));
    const QString k = formValue(eq < 0 ? pair : pair.left(eq));
    if (k.compare(key, Qt::CaseInsensitive) == 0) return formValue(eq < 0 ? QString() : pair.mid(eq + 1));
  }
  return std::nullopt;
}

QString joinAddresses(const QList<composer::MailAddress> &list) {
  QStringList out;
  for (const composer::MailAddress &a : list) out << composer::fmtAddr(a);
  return out.join(QStringLiteral(", "));
}

QString accountText(const AccountPtr &a) {
  return a->name.trimmed().isEmpty() ? a->email : a->name + QStringLiteral(" <") + a->email + QLatin1Char('>');
}

QPixmap avatarPixmap(const AccountPtr &a, qreal dpr) {
  AccountAvatar avatar(a, 22);
  avatar.resize(22, 22);
  QPixmap px(QSize(22, 22) * dpr);
  px.setDevicePixelRatio(dpr);
  px.fill(Qt::transparent);
  avatar.render(&px, QPoint(), QRegion(), QWidget::DrawChildren);
  return px;
}

// Children laid out left to right, wrapping to new rows.
class FlowBox : public QWidget {
 public:
  FlowBox(int hGap, int vGap, QWidget *parent) : QWidget(parent), hGap_(hGap), vGap_(vGap) {
    QSizePolicy p(QSizePolicy::Preferred, QSizePolicy::Preferred);
    p.setHeightForWidth(true);
    setSizePolicy(p);
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override { return arrange(w, false); }
  QSize sizeHint() const override { return {width(), arrange(width(), false)}; }
  QSize minimumSizeHint() const override { return {0, arrange(width(), false)}; }
  void relayout() {
    updateGeometry();
    arrange(width(), true);
  }

 protected:
  void resizeEvent(QResizeEvent *) override { arrange(width(), true); }

 private:
  int arrange(int w, bool place) const {
    int x = 0, y = 0, rowH = 0;
    for (QObject *o : children()) {
      auto *c = qobject_cast<QWidget *>(o);
      if (!c || c->isHidden()) continue;
      const QSize s = c->sizeHint().boundedTo(QSize(std::max(w, 1), 1000));
      if (x > 0 && x + s.width() > w) {
        x = 0;
        y += rowH + vGap_;
        rowH = 0;
      }
      if (place) const_cast<QWidget *>(c)->setGeometry(x, y, s.width(), s.height());
      x += s.width() + hGap_;
      rowH = std::max(rowH, s.height());
    }
    return rowH ? y + rowH : 0;
  }
  int hGap_, vGap_;
};

// A labelled row of the header: the label in a 58-px column, a one-pixel line under it.
class ComposerLine : public QWidget {
 public:
  ComposerLine(const QString &label, QWidget *child, QWidget *extra, QWidget *parent) : QWidget(parent) {
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 2, 0, 3);
    row->setSpacing(8);
    auto *l = new QLabel(label, this);
    l->setTextFormat(Qt::PlainText);
    l->setFixedWidth(58);
    l->setFont(uiFont(13, 600));
    l->setStyleSheet(QStringLiteral("color: %1;").arg(css(Accent::muted(themeColors()))));
    row->addWidget(l);
    row->addWidget(child, 1);
    if (extra) row->addWidget(extra);
  }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.fillRect(QRect(0, height() - 1, width(), 1), Accent::line(themeColors()));
  }
};

// The black shade with a paper clip shown while files are dragged over the composer.
class DropShade : public QWidget {
 public:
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
    p.fillPath(path, QColor(0, 0, 0, int(std::round(255 * 0.54))));
    const int iconPx = 72;
    const QPoint c = rect().center();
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
    QPushButton *b = answer == filled ? filledButton(label, dialog->card()) : textButton(label, dialog->card());
    b->setObjectName(QStringLiteral("answer_") + answer);
    row->addWidget(b);
    const QString a = answer;
    QObject::connect(b, &QPushButton::clicked, dialog, [dialog, a] { dialog->finish(a); });
  }
  dialog->body()->addLayout(row);
  return dialog;
}

// A picker: the confirm dialog with a control above its buttons; answers kYes or "".
Overlay *pickerDialog(QWidget *host, const QString &name, const QString &title, QWidget *control) {
  Overlay *dialog = makeConfirmDialog(host, title, t2("Annuler", "Cancel"), QStringLiteral("OK"));
  dialog->setObjectName(name);
  control->setParent(dialog->card());
  dialog->body()->insertWidget(1, control);
  return dialog;
}

}  // namespace

// ---- helpers ----

ComposerPlugins ComposerPlugins::lookUp(const platform::plugins::PluginRegistrar *registrar) {
  return {platform::plugins::findPlugin<platform::plugins::FileDialogs>(registrar),
          platform::plugins::findPlugin<platform::plugins::FileDrop>(registrar)};
}

QString fileSizeText(const QString &path) {
  const QFileInfo info(path);
  if (!info.exists() || !info.isFile()) return QStringLiteral("?");
  const qint64 length = info.size();
  if (length < 0) return QStringLiteral("?");
  if (length > 0xFFFFF) return QString::number(double(length) / 1024 / 1024, 'f', 1) + QStringLiteral(" Mo");
  return QString::number((length + 1023) / 1024) + QStringLiteral(" Ko");
}

bool mentionsAttachment(const QString &text) {
  static const QRegularExpression pattern(QString::fromUtf8("(pi[eè]ce[s]? jointe|ci-joint|en pj\\b|attach(ed|ment))"),
                                          QRegularExpression::CaseInsensitiveOption |
                                              QRegularExpression::UseUnicodePropertiesOption);
  return pattern.match(text).hasMatch();
}

bool bodyLoaded(const Msg &m) { return m.full || (m.mime && m.mime->isFull()); }

QString forwardSubject(const QString &subject) {
  const QString lower = subject.toLower();
  if (lower.startsWith(QLatin1String("fwd")) || lower.startsWith(QLatin1String("tr"))) return subject;
  return QStringLiteral("Fwd: ") + subject;
}

// ---- window ----

void ComposerWindow::setDefaultPlugins(ComposerPlugins plugins) { pluginSlot() = plugins; }
ComposerPlugins ComposerWindow::defaultPlugins() { return pluginSlot(); }

ComposerWindow::ComposerWindow(QWidget *host, ShellState &state, ComposeRequest request, ComposerPlugins plugins)
    : Overlay(host, false, 720), state_(&state), host_(host), plugins_(plugins) {
  setObjectName(QStringLiteral("composer"));
  editor_ = new rt::RichTextController(this);
  html_ = request.draft ? request.draft->html : Settings::instance().composeHtml();
  build();
  open(request);
  if (plugins_.drop) {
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
  if (plugins_.drop) plugins_.drop->disableDrops(card());
}

void ComposerWindow::build() {
  const ThemeColors colors = themeColors();
  const AppTheme &th = theme();
  body()->setContentsMargins(0, 0, 0, 0);
  body()->setSpacing(0);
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
                             .replace(QLatin1String("@text"), css(Accent::text(colors)))
                             .replace(QLatin1String("@muted"), css(Accent::muted(colors)))
                             .replace(QLatin1String("@faint"), css(Accent::faint(colors)))
                             .replace(QLatin1String("@line"), css(Accent::line(colors)))
                             .replace(QLatin1String("@popup"), css(th.scheme.surfaceContainerHigh))
                             .replace(QLatin1String("@accent"), css(Settings::instance().color())));

  // Title bar.
  auto *header = new HeaderBand(16, card());
  header->setFixedHeight(48);
  auto *bar = new QHBoxLayout(header);
  bar->setContentsMargins(18, 0, 8, 0);
  bar->setSpacing(10);
  auto *pen = new QLabel(header);
  pen->setPixmap(iconPixmap(QStringLiteral("edit"), Qt::white, 20, devicePixelRatioF()));
  bar->addWidget(pen);
  auto *title = new ElidedLabel(header);
  title->setObjectName(QStringLiteral("composerTitle"));
  title->setFont(uiFont(16, 800));
  title->setColor(Qt::white);
  title->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  bar->addWidget(title, 1);
  auto segment = [&](const char *name, const QString &iconName, const QString &text) {
    auto *b = new QToolButton(header);
    b->setObjectName(QString::fromLatin1(name));
    b->setCheckable(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    b->setText(text);
    b->setToolTip(Qt::convertFromPlainText(text));
    // The selected segment is white: its icon takes the accent colour.
    QIcon both;
    both.addPixmap(iconPixmap(iconName, Qt::white, 18, devicePixelRatioF()), QIcon::Normal, QIcon::Off);
    both.addPixmap(iconPixmap(iconName, Settings::instance().color(), 18, devicePixelRatioF()), QIcon::Normal, QIcon::On);
    b->setIcon(both);
    b->setFont(uiFont(13, 600));
    return b;
  };
  htmlSeg_ = segment("composerSegHtml", QStringLiteral("palette"), QStringLiteral("HTML"));
  plainSeg_ = segment("composerSegPlain", QStringLiteral("view_headline"), t2("Texte brut", "Plain text"));
  auto *segs = new QHBoxLayout;
  segs->setSpacing(0);
  segs->addWidget(htmlSeg_);
  segs->addWidget(plainSeg_);
  bar->addLayout(segs);
  connect(htmlSeg_, &QToolButton::clicked, this, [this] { setHtml(true); });
  connect(plainSeg_, &QToolButton::clicked, this, [this] { setHtml(false); });
  auto *closeButton = new RoundButton(QStringLiteral("close"), 36, 20, header);
  closeButton->setObjectName(QStringLiteral("composerClose"));
  closeButton->setIconColor(Qt::white);
  closeButton->setToolTip(tip("Fermer", "Close"));
  connect(closeButton, &QAbstractButton::clicked, this, [this] { platform::mail::runDetached(closeAsked(), "fermeture"); });
  bar->addWidget(closeButton);
  body()->addWidget(header);

  // The scrolling column.
  auto *scroll = new QScrollArea(card());
  scroll->setObjectName(QStringLiteral("composerScroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setObjectName(QStringLiteral("composerViewport"));
  scroll->viewport()->setAutoFillBackground(false);
  auto *content = new QWidget;
  content->setObjectName(QStringLiteral("composerContent"));
  auto *column = new QVBoxLayout(content);
  column->setContentsMargins(18, 10, 18, 10);
  column->setSpacing(0);

  fromBox_ = new QComboBox(content);
  fromBox_->setObjectName(QStringLiteral("composerFrom"));
  fromBox_->setFont(uiFont(14));
  fromBox_->setIconSize(QSize(22, 22));
  if (state_) {
    for (const AccountPtr &a : state_->store.accounts()) {
      if (!a) continue;
      fromBox_->addItem(QIcon(avatarPixmap(a, devicePixelRatioF())), accountText(a), a->id);
    }
  }
  connect(fromBox_, &QComboBox::activated, this, [this](int i) {
    if (state_) setFrom(state_->store.byId(fromBox_->itemData(i).toString()));
  });
  column->addWidget(new ComposerLine(t2("De", "From"), fromBox_, nullptr, content));

  to_ = new AddressField(content);
  to_->edit()->setObjectName(QStringLiteral("composerTo"));
  auto *ccButton = textButton(QStringLiteral("Cc / Cci"), content);
  ccButton->setObjectName(QStringLiteral("composerShowCc"));
  ccButton->setDefault(false);
  ccButton->setAutoDefault(false);
  connect(ccButton, &QPushButton::clicked, this, [this] { setShowCc(true); });
  ccButton_ = ccButton;
  column->addWidget(new ComposerLine(t2("À", "To"), to_, ccButton, content));
  cc_ = new AddressField(content);
  cc_->edit()->setObjectName(QStringLiteral("composerCc"));
  ccLine_ = new ComposerLine(QStringLiteral("Cc"), cc_, nullptr, content);
  column->addWidget(ccLine_);
  bcc_ = new AddressField(content);
  bcc_->edit()->setObjectName(QStringLiteral("composerBcc"));
  bccLine_ = new ComposerLine(t2("Cci", "Bcc"), bcc_, nullptr, content);
  column->addWidget(bccLine_);
  subject_ = new QLineEdit(content);
  subject_->setObjectName(QStringLiteral("composerSubject"));
  subject_->setFrame(false);
  subject_->setFont(uiFont(14, 600));
  column->addWidget(new ComposerLine(t2("Objet", "Subject"), subject_, nullptr, content));
  column->addSpacing(10);

  const QString hint = t2("Écrivez votre message…", "Write your message…");
  const double windowH = host_ ? host_->height() : 720;
  rich_ = new RichEditor(editor_, hint, 0.3 * windowH, content);
  rich_->setObjectName(QStringLiteral("composerRich"));
  column->addWidget(rich_);
  body_ = new QPlainTextEdit(content);
  body_->setObjectName(QStringLiteral("composerBody"));
  body_->setPlaceholderText(hint);
  QFont mono(QStringLiteral("Consolas"));
  mono.setStyleHint(QFont::Monospace);
  mono.setPointSizeF(fontPt(14));
  body_->setFont(mono);
  body_->setMinimumHeight(QFontMetrics(mono).lineSpacing() * 12 + 12);
  body_->setTabChangesFocus(true);
  column->addWidget(body_);

  signature_ = new QCheckBox(t2("Ajouter ma signature", "Add my signature"), content);
  signature_->setObjectName(QStringLiteral("composerSignature"));
  signature_->setFont(uiFont(13));
  connect(signature_, &QCheckBox::toggled, this, [this](bool on) { withSignature_ = on; });
  column->addSpacing(6);
  column->addWidget(signature_);
  auto *note = new QLabel(content);
  note->setObjectName(QStringLiteral("composerNote"));
  note->setTextFormat(Qt::PlainText);
  note->setWordWrap(true);
  QFont italic = uiFont(12);
  italic.setItalic(true);
  note->setFont(italic);
  note->hide();
  column->addWidget(note);
  column->addStretch(1);
  scroll->setWidget(content);
  body()->addWidget(scroll, 1);

  // Attachment chips.
  chips_ = new FlowBox(8, 6, card());
  chips_->setObjectName(QStringLiteral("composerChips"));
  chips_->setContentsMargins(18, 6, 18, 6);
  auto *chipsHolder = new QWidget(card());
  auto *chipsBox = new QVBoxLayout(chipsHolder);
  chipsBox->setContentsMargins(18, 6, 18, 8);
  chips_->setParent(chipsHolder);
  chipsBox->addWidget(chips_);
  chipsHolder->setObjectName(QStringLiteral("composerChipsHolder"));
  chipsHolder->hide();
  body()->addWidget(chipsHolder);

  // Action bar.
  auto *actions = new QWidget(card());
  actions->setObjectName(QStringLiteral("composerActions"));
  actions->setStyleSheet(QStringLiteral("QWidget#composerActions { border-top: 1px solid %1; }").arg(css(Accent::line(colors))));
  auto *row = new QHBoxLayout(actions);
  row->setContentsMargins(16, 10, 12, 12);
  row->setSpacing(6);
  QPushButton *sendButton = filledButton(t2("Envoyer", "Send"), actions);
  sendButton->setObjectName(QStringLiteral("composerSend"));
  sendButton->setDefault(false);
  sendButton->setAutoDefault(false);
  sendButton->setIcon(icon(QStringLiteral("send"), Qt::white));
  connect(sendButton, &QPushButton::clicked, this, [this] { platform::mail::runDetached(send(), "envoi"); });
  row->addWidget(sendButton);
  auto iconButton = [&](const char *name, const QString &iconName, const QString &tooltip) {
    auto *b = new RoundButton(iconName, 36, 20, actions);
    b->setObjectName(QString::fromLatin1(name));
    b->setCursor(Qt::PointingHandCursor);
    b->setToolTip(tooltip);
    row->addWidget(b);
    return b;
  };
  connect(iconButton("composerSchedule", QStringLiteral("schedule"), tip("Programmer l'envoi", "Schedule send")),
          &QAbstractButton::clicked, this, [this] { platform::mail::runDetached(schedule(), "programmation"); });
  connect(iconButton("composerAttach", QStringLiteral("attach_file"),
                     tip("Joindre des fichiers (ou glissez-les ici)", "Attach files (or drop them here)")),
          &QAbstractButton::clicked, this, [this] { platform::mail::runDetached(addFiles(), "pièces jointes"); });
  row->addStretch(1);
  const int n = Settings::instance().undoSend();
  if (n >= 1) {
    auto *undo = new QLabel(t2("Annulation possible ", "Undo for ") + QString::number(n) + QStringLiteral(" s"), actions);
    undo->setObjectName(QStringLiteral("composerUndo"));
    undo->setFont(uiFont(12.5));
    row->addWidget(undo);
  }
  connect(iconButton("composerDiscard", QStringLiteral("delete"), tip("Supprimer ce message", "Discard")),
          &QAbstractButton::clicked, this, [this] { close(); });
  body()->addWidget(actions);

  dropShade_ = new DropShade(card());
  card()->installEventFilter(this);
}

void ComposerWindow::open(const ComposeRequest &request) {
  AccountStore &store = state_->store;
  const AccountPtr first = store.accounts().isEmpty() ? AccountPtr{} : store.accounts().first();
  if (request.draft) {
    const Draft &d = *request.draft;
    orig_ = d.orig;
    forward_ = d.forward;
    from_ = store.byId(d.accountId);
    if (!from_) from_ = first;
    to_->edit()->setText(d.to);
    cc_->edit()->setText(d.cc);
    bcc_->edit()->setText(d.bcc);
    subject_->setText(d.subject);
    body_->setPlainText(d.text);
    withSignature_ = d.withSignature;
    attachments_ = d.attachments;
    if (!d.delta.isEmpty()) replaceEditor(new rt::RichTextController(d.delta, this));
    showCc_ = !d.cc.isEmpty() || !d.bcc.isEmpty();
    autofocusTo_ = !orig_;
  } else {
    orig_ = request.replyTo;
    forward_ = request.forward;
    from_ = request.replyTo && request.replyTo->account ? request.replyTo->account : first;
    if (request.replyTo && !request.forward) {
      const MsgPtr &r = request.replyTo;
      if (r->mime && from_) {
        const composer::ReplyStart start = composer::prepareReply(*r->mime, from_->address(), request.replyAll);
        to_->edit()->setText(joinAddresses(start.to));
        cc_->edit()->setText(joinAddresses(start.cc));
        subject_->setText(start.subject.value_or(QString()));
      }
      showCc_ = !cc_->edit()->text().isEmpty();
      withSignature_ = from_ ? from_->signatureOnReply : true;
    } else if (request.replyTo) {
      subject_->setText(forwardSubject(request.replyTo->subject()));
    }
    autofocusTo_ = !orig_ && !request.mailto;
    if (request.mailto) {
      const QUrl url(*request.mailto);
      const QString query = url.query(QUrl::FullyEncoded);
      to_->edit()->setText(url.path(QUrl::FullyDecoded));
      subject_->setText(queryValue(query, QStringLiteral("subject")).value_or(QString()));
      if (const std::optional<QString> b = queryValue(query, QStringLiteral("body"))) {
        body_->setPlainText(*b);
        editor_->insertPlainText(0, *b);
      }
      cc_->edit()->setText(queryValue(query, QStringLiteral("cc")).value_or(QString()));
      showCc_ = !cc_->edit()->text().isEmpty();
    }
    if (request.quickText && !request.quickText->isEmpty()) {
      body_->setPlainText(*request.quickText);
      editor_->insertPlainText(0, *request.quickText);
    }
  }

  auto *title = card()->findChild<ElidedLabel *>(QStringLiteral("composerTitle"));
  title->setText(!orig_ ? t2("Nouveau message", "New message") : forward_ ? t2("Transférer", "Forward") : t2("Répondre", "Reply"));
  auto *note = card()->findChild<QLabel *>(QStringLiteral("composerNote"));
  if (orig_) {
    note->setText(forward_ ? t2("Le message d'origine et ses pièces jointes seront ajoutés en dessous.",
                                "The original message and its attachments will be added below.")
                           : t2("Le message d'origine sera cité en dessous.", "The original message will be quoted below."));
    note->show();
  }
  if (from_) fromBox_->setCurrentIndex(fromBox_->findData(from_->id));
  signature_->setChecked(withSignature_);
  setShowCc(showCc_);
  syncSwitch();
  syncSignatureBox();
  syncChips();
}

void ComposerWindow::resizeEvent(QResizeEvent *event) {
  Overlay::resizeEvent(event);
  fitCard();
}

void ComposerWindow::fitCard() {
  if (!host_) return;
  const int w = std::min(std::clamp(int(host_->width() * 0.75), 720, 1100), std::max(0, host_->width() - 48));
  const int h = std::min(int(host_->height() * 0.86), std::max(0, host_->height() - 48));
  card()->setFixedSize(w, h);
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
  if (watched == card() && event->type() == QEvent::Resize) dropShade_->setGeometry(card()->rect());
  if (watched == card() && event->type() == QEvent::Show) {
    // After the overlay has given the focus to its first control.
    QTimer::singleShot(0, this, [this] {
      if (autofocusTo_) to_->edit()->setFocus();
      else if (orig_) (html_ ? static_cast<QWidget *>(rich_->edit()) : body_)->setFocus();
    });
  }
  return Overlay::eventFilter(watched, event);
}

void ComposerWindow::replaceEditor(rt::RichTextController *controller) {
  rt::RichTextController *old = editor_;
  editor_ = controller;
  rich_->setController(editor_);
  if (old) old->deleteLater();
}

void ComposerWindow::setHtml(bool html) {
  if (html == html_) {
    syncSwitch();
    return;
  }
  if (html) {
    // Formatting is lost; the pictures come back where the text still marks them.
    replaceEditor(new rt::RichTextController(
        rt::deltaFromPlainText(body_->toPlainText(), rt::imagesOf(editor_->document())), this));
  } else {
    QString text = editor_->plainText();
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace()) --end;
    body_->setPlainText(text.left(end));
  }
  html_ = html;
  syncSwitch();
}

void ComposerWindow::syncSwitch() {
  htmlSeg_->setChecked(html_);
  plainSeg_->setChecked(!html_);
  rich_->setVisible(html_);
  body_->setVisible(!html_);
}

void ComposerWindow::setFrom(AccountPtr account) {
  if (!account) return;
  from_ = account;
  fromBox_->setCurrentIndex(fromBox_->findData(account->id));
  syncSignatureBox();
}

void ComposerWindow::syncSignatureBox() { signature_->setVisible(from_ && !from_->signature.trimmed().isEmpty()); }

void ComposerWindow::setShowCc(bool show) {
  showCc_ = show;
  ccLine_->setVisible(show);
  bccLine_->setVisible(show);
  ccButton_->setVisible(!show);
}

void ComposerWindow::setDragging(bool dragging) {
  dragging_ = dragging;
  dropShade_->setGeometry(card()->rect());
  dropShade_->setVisible(dragging);
  dropShade_->raise();
}

void ComposerWindow::addAttachments(const QStringList &paths) {
  if (paths.isEmpty()) return;
  attachments_.append(paths);
  syncChips();
}

void ComposerWindow::removeAttachment(int index) {
  if (index < 0 || index >= attachments_.size()) return;
  attachments_.removeAt(index);
  syncChips();
}

void ComposerWindow::syncChips() {
  for (QWidget *old : chips_->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
    old->hide();
    old->deleteLater();
  }
  const QColor cyan = Accent::cyan();
  for (int i = 0; i < attachments_.size(); ++i) {
    const QString path = attachments_.at(i);
    auto *chip = new QFrame(chips_);
    chip->setObjectName(QStringLiteral("composerChip"));
    auto *row = new QHBoxLayout(chip);
    row->setContentsMargins(8, 2, 2, 2);
    row->setSpacing(6);
    auto *mark = new QLabel(chip);
    mark->setPixmap(iconPixmap(QStringLiteral("description"), cyan, 18, devicePixelRatioF()));
    auto *label = new QLabel(QFileInfo(path).fileName() + QStringLiteral("  \u00B7  ") + fileSizeText(path), chip);
    label->setObjectName(QStringLiteral("composerChipText"));
    label->setTextFormat(Qt::PlainText);
    label->setFont(uiFont(12.5));
    label->setStyleSheet(QStringLiteral("color: %1;").arg(css(Accent::text(themeColors()))));
    auto *remove = new RoundButton(QStringLiteral("close"), 24, 16, chip);
    remove->setObjectName(QStringLiteral("composerChipRemove"));
    remove->setCursor(Qt::PointingHandCursor);
    connect(remove, &QAbstractButton::clicked, this, [this, i] { removeAttachment(i); });
    row->addWidget(mark);
    row->addWidget(label);
    row->addWidget(remove);
    chip->show();
  }
  chips_->parentWidget()->setVisible(!attachments_.isEmpty());
  static_cast<FlowBox *>(chips_)->relayout();
}

QLineEdit *ComposerWindow::toEdit() const { return to_->edit(); }
QLineEdit *ComposerWindow::ccEdit() const { return cc_->edit(); }
QLineEdit *ComposerWindow::bccEdit() const { return bcc_->edit(); }

QString ComposerWindow::bodyText() const { return html_ ? editor_->plainText() : body_->toPlainText(); }

Draft ComposerWindow::snapshot() const {
  Draft d;
  d.accountId = from_ ? from_->id : QString();
  d.to = to_->edit()->text();
  d.cc = cc_->edit()->text();
  d.bcc = bcc_->edit()->text();
  d.subject = subject_->text();
  d.text = body_->toPlainText();
  d.html = html_;
  d.forward = forward_;
  d.withSignature = withSignature_;
  d.delta = editor_->document();
  d.attachments = attachments_;
  d.orig = orig_;
  return d;
}

bool ComposerWindow::hasContent() const {
  const bool bodyFilled = html_ ? !rt::editorIsEmpty(*editor_) : !body_->toPlainText().trimmed().isEmpty();
  return !to_->edit()->text().trimmed().isEmpty() || !subject_->text().trimmed().isEmpty() || bodyFilled ||
         !attachments_.isEmpty();
}

void ComposerWindow::close() {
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
  if (!self || self->closing_) co_return;
  addAttachments(chosen);
}

QCoro::Task<void> ComposerWindow::send(std::optional<QDateTime> at) {
  QPointer<ComposerWindow> self(this);
  if (closing_ || !state_) co_return;
  ToastFn toast = state_->toastFn();
  if (composer::parseAddresses(to_->edit()->text()).isEmpty() && composer::parseAddresses(cc_->edit()->text()).isEmpty() &&
      composer::parseAddresses(bcc_->edit()->text()).isEmpty()) {
    toast(t2("Ajoutez au moins un destinataire.", "Add at least one recipient."), {.icon = QStringLiteral("info")});
    co_return;
  }
  if (attachments_.isEmpty() && mentionsAttachment(subject_->text() + QLatin1Char(' ') + bodyText())) {
    const QList<std::pair<QString, QString>> buttons{{t2("Ajouter", "Add one"), QStringLiteral("add")},
                                                     {t2("Envoyer quand même", "Send anyway"), kYes}};
    QPointer<Overlay> question =
        questionDialog(host_, QStringLiteral("attach_file"), t2("Pièce jointe oubliée ?", "Forgot an attachment?"),
                       t2("Le message parle d'une pièce jointe, mais aucune n'est ajoutée.",
                          "The message mentions an attachment, but none is added."),
                       buttons, kYes, 420);
    const QString answer = co_await runOverlay(question);
    if (!self || self->closing_) co_return;
    if (answer == QLatin1String("add")) {
      co_await addFiles();
      co_return;
    }
    if (answer != kYes) co_return;
  }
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
  const QDateTime now = state_->clock().now();
  auto *calendar = new QCalendarWidget;
  calendar->setObjectName(QStringLiteral("scheduleCalendar"));
  calendar->setMinimumDate(now.date());
  calendar->setMaximumDate(now.addSecs(31'536'000).date());
  calendar->setSelectedDate(now.date());
  calendar->setGridVisible(false);
  calendar->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
  calendar->setLocale(QLocale(velun::isFr() ? QLocale::French : QLocale::English));
  QPointer<Overlay> datePicker =
      pickerDialog(host_, QStringLiteral("scheduleDate"), t2("Date d'envoi", "Send on"), calendar);
  QPointer<QCalendarWidget> cal(calendar);
  const QString dateAnswer = co_await runOverlay(datePicker);
  if (!self || self->closing_ || dateAnswer != kYes || !cal) co_return;
  const QDate date = cal->selectedDate();
  auto *timeEdit = new QTimeEdit;
  timeEdit->setObjectName(QStringLiteral("scheduleTime"));
  timeEdit->setDisplayFormat(QStringLiteral("HH:mm"));
  const QDateTime inAnHour = now.addSecs(3600);
  timeEdit->setTime(QTime(inAnHour.time().hour(), inAnHour.time().minute()));
  timeEdit->setFont(uiFont(20, 600));
  QPointer<Overlay> timePicker = pickerDialog(host_, QStringLiteral("scheduleTimePicker"), t2("Heure d'envoi", "Send at"), timeEdit);
  QPointer<QTimeEdit> te(timeEdit);
  const QString timeAnswer = co_await runOverlay(timePicker);
  if (!self || self->closing_ || timeAnswer != kYes || !te) co_return;
  const QDateTime at = localDateTime(date, QTime(te->time().hour(), te->time().minute()));
  if (at < now) {
    if (self->state_) self->state_->toast(t2("Choisissez une heure à venir.", "Pick a future time."), {});
    co_return;
  }
  co_await send(at);
}

QCoro::Task<void> ComposerWindow::closeAsked() {
  QPointer<ComposerWindow> self(this);
  if (closing_) co_return;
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
  if (answer == QLatin1String("discard")) {
    close();
  } else if (answer == QLatin1String("save")) {
    OutgoingSend draft{state_, host_, snapshot(), nullptr, from_, state_ ? state_->toastFn() : ToastFn{}, nullptr};
    co_await saveDraft(std::move(draft));
    if (self) self->close();
  }
}

QCoro::Task<void> showComposer(QWidget *host, ShellState &state, ComposeRequest request) {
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
    request.replyTo = loaded;
  }
  QPointer<Overlay> window = new ComposerWindow(host, state, std::move(request), ComposerWindow::defaultPlugins());
  co_await runOverlay(window);
}

}  // namespace velun::ui
