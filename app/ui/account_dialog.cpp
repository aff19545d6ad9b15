/*
 * Runs the add-account overlay: a header band, a scrolling body of fields and a button bar, with
 * the dialog's state kept in members (busy_, manual_, protocol_, security choices, progress_,
 * error_, hint_, found_) and pushed onto the widgets by render(). Handlers change those members
 * and call render; go() runs the flow as a coroutine: input checks, server detection unless
 * manual, port checks, password protection, a connection test through the services, then adding to
 * the store and finishing with the new id. importAccounts lists accounts found elsewhere that are
 * not yet stored and shows them as cards that fill the form. Both coroutines check stillOpen after
 * each co_await, and fit() keeps the body within the host window's height.
 */
#include "app/ui/account_dialog.h"

#include "app/mail/mail_hub.h"
#include "app/mail/secret.h"
#include "app/settings.h"
#include "app/ui/account_avatar.h"
#include "app/ui/common/elided_label.h"
#include "app/ui/common/hover_button.h"
#include "app/ui/common/note.h"
#include "app/ui/common/outlined_field.h"
#include "app/ui/common/overlay.h"
#include "app/ui/common/progress_ring.h"
#include "app/ui/common/round_button.h"
#include "app/ui/common/server_fields.h"
#include "app/ui/common/style.h"
#include "app/ui/theme.h"

#include <QButtonGroup>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QSet>
#include <QStyleOptionComboBox>
#include <QTimer>
#include <QValidator>
#include <climits>
#include <utility>

namespace velun::ui {

namespace {

// text() decodes UTF-8 literals, which the French strings need for their accents; tr2 hands the
// French and English forms to velun::tr.
QString text(const char *s) { return QString::fromUtf8(s); }
QString tr2(const char *fr, const char *en) { return velun::tr(text(fr), text(en)); }

// Style sheets take alpha as 0–1; with 'f', 3 an alpha of 0.22 prints as "0.220".
QString css(const QColor &c) {
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}

constexpr QRgb kAmber = 0xFFFFC400;
constexpr QRgb kRed = 0xFFFF5252;

// build() applies it too, since text set with setText bypasses the validator.
QString noComma(QString s) { return s.replace(QLatin1Char(','), QLatin1Char('.')); }

// The same colour as the text buttons' labels.
QColor buttonTextColor() {
  const AppTheme &t = theme();
  return t.dark ? mixColors(t.scheme.primary, Qt::white, 0.45) : t.scheme.primary;
}

// Every "," becomes "." as it is typed or pasted; the text keeps its length, so the cursor stays.
class NoCommaValidator : public QValidator {
 public:
  using QValidator::QValidator;
  // Never refuses input, only rewrites it; one character replaces one, so positions and the cursor
  // argument stay valid.
  State validate(QString &input, int &) const override {
    input.replace(QLatin1Char(','), QLatin1Char('.'));
    return Acceptable;
  }
};

}  // namespace

// The body scrolls once it would be taller than the window allows.
class BodyScroll : public QScrollArea {
 public:
  using QScrollArea::QScrollArea;
  // Never below 120, so a very short window still shows some body; updateGeometry makes the layout
  // ask for sizeHint again.
  void setLimit(int limit) {
    limit_ = std::max(120, limit);
    updateGeometry();
  }
  // Height is the content's height capped at the limit: content 700 with limit 500 gives 500, and
  // the rest scrolls.
  QSize sizeHint() const override {
    int content = 0;
    if (QWidget *w = widget()) {
      // The card's width is fixed; the viewport's is not known before the first layout.
      const int width = parentWidget() ? parentWidget()->width() : w->sizeHint().width();
      content = w->hasHeightForWidth() ? w->heightForWidth(width) : w->sizeHint().height();
    }
    return {QScrollArea::sizeHint().width(), std::min(content, limit_)};
  }

 private:
  // No cap until the first setLimit.
  int limit_ = INT_MAX;
};

namespace {

// One account found in another mail program.
class FoundCard : public HoverButton {
 public:
  // The subtitle joins source, " · ", the upper-cased protocol and the incoming host; both texts
  // go through displayText first.
  FoundCard(const FoundAccount &found, QWidget *parent)
      : HoverButton(parent),
        title_(displayText(found.email)),
        subtitle_(displayText(found.source + QStringLiteral(" · ") + found.protocol.toUpper() + QLatin1Char(' ') +
                              found.incoming.host)) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(title_);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override { return {400, 56}; }
  const QString &title() const { return title_; }
  const QString &subtitle() const { return subtitle_; }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ThemeColors colors = themeColors();
    QPainterPath card;
    card.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    // The fill is 0.08 of the text colour when hovered or focused, 0.04 otherwise, so keyboard
    // focus shows like hover.
    p.fillPath(card, withOpacity(colors.text, hovered() || hasFocus() ? 0.08 : 0.04));
    p.setPen(QPen(Accent::line(colors), 1));
    p.drawPath(card);
    const QColor mail = QColor::fromRgba(Accent::dark() ? 0xFF00D4FF : 0xFF0088B0);
    p.drawPixmap(14, (height() - 22) / 2, iconPixmap(QStringLiteral("mail"), mail, 22, devicePixelRatioF()));
    p.drawPixmap(width() - 14 - 20, (height() - 20) / 2,
                 iconPixmap(QStringLiteral("chevron_right"), Accent::muted(colors), 20, devicePixelRatioF()));
    // Text starts at 50 (margin 14, icon 22, gap 14) and leaves 42 on the right for margin,
    // chevron and gap: a 400-wide card gets 308.
    const int left = 14 + 22 + 14;
    const int textWidth = width() - left - 14 - 20 - 8;
    p.setFont(uiFont(14, 600));
    const QFontMetrics tm(p.font());
    p.setPen(Accent::text(colors));
    p.drawText(QRect(left, 9, textWidth, tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               tm.elidedText(title_, Qt::ElideRight, textWidth));
    p.setFont(uiFont(12.5));
    const QFontMetrics sm(p.font());
    p.setPen(Accent::muted(colors));
    p.drawText(QRect(left, height() - 9 - sm.height(), textWidth, sm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               sm.elidedText(subtitle_, Qt::ElideRight, textWidth));
  }

 private:
  QString title_, subtitle_;
};

}  // namespace

// ---- AccountDialogServices ----

AccountDialogServices AccountDialogServices::standard(MailHub &hub) {
  // The dialog reaches detection, discovery and testing only through these three functions, so
  // another AccountDialogServices can stand in for them.
  AccountDialogServices s;
  s.detect = [](QString email) { return detectServers(std::move(email)); };
  s.findOthers = [] { return findOtherClientAccounts(); };
  MailHub *h = &hub;  // the hub lives as long as the program
  s.test = [h](AccountPtr account) { return h->test(std::move(account)); };
  return s;
}

// ---- AccountDialog ----

AccountDialog::AccountDialog(QWidget *host, AccountStore &store, AccountDialogServices services)
    : Overlay(host, false, 560 - 48), store_(store), services_(std::move(services)) {
  setObjectName(QStringLiteral("accountDialog"));
  // Read before anything is added: the first account gets the welcome title and no Cancel button.
  const bool firstAccount = store_.accounts().isEmpty();

  const ThemeColors colors = themeColors();
  const QColor cyan = Accent::cyan();
  // The "seg" property targets the two protocol buttons; rounding only the outer corners and
  // dropping the right one's left border joins them into one pill.
  setStyleSheet(
      accountCardSheet(QStringLiteral("accountPassword")) +
      QStringLiteral(
          "QPushButton[kind=\"text\"]:disabled { color: %3; }"
          "QWidget#accountButtons QPushButton[kind=\"text\"] { padding: 8px 10px; }"
          "QPushButton[seg] { color: %1; background: transparent; border: 1px solid %4; padding: 5px 16px; }"
          "QPushButton[seg=\"left\"] { border-top-left-radius: 15px; border-bottom-left-radius: 15px; }"
          "QPushButton[seg=\"right\"] { border-top-right-radius: 15px; border-bottom-right-radius: 15px; "
          "border-left: none; }"
          "QPushButton[seg]:checked { background: %2; color: %5; }"
          "QScrollArea#accountBody, QWidget#accountBodyContent { background: transparent; }"
          "QPushButton#accountConnect { color: black; background: %5; border: none; border-radius: 18px; "
          "padding: 8px 20px; }"
          "QPushButton#accountConnect:hover, QPushButton#accountConnect:focus { background: %6; }"
          "QPushButton#accountConnect:disabled { color: rgba(0, 0, 0, 0.45); background: %7; }")
          .arg(css(Accent::text(colors)), css(withOpacity(cyan, 0.22)), css(Accent::faint(colors)),
               css(withOpacity(colors.text, 0.24)), css(cyan), css(mixColors(cyan, Qt::white, 0.15)),
               css(withOpacity(cyan, 0.40))));

  // No margins or spacing, so the header band meets the card's edges.
  body()->setContentsMargins(0, 0, 0, 0);
  body()->setSpacing(0);
  header_ = buildHeader(firstAccount);
  body()->addWidget(header_);
  body()->addWidget(buildBody());
  buttons_ = buildButtons(!firstAccount);
  body()->addWidget(buttons_);
  // One render before showing, so every widget reflects the initial member values.
  render();
}

QWidget *AccountDialog::buildHeader(bool firstAccount) {
  auto *band = new HeaderBand(18, card());
  auto *row = new QHBoxLayout(band);
  row->setContentsMargins(24, 22, 24, 22);
  row->setSpacing(16);
  auto *logo = new QLabel(band);
  const QPixmap pm(assetsDir() + QStringLiteral("/logo.png"));
  const qreal dpr = devicePixelRatioF();
  // Scaled to 54 × dpr device pixels and then given that ratio, so it stays sharp on dense
  // screens; a missing logo leaves an empty pixmap.
  QPixmap scaled = pm.isNull() ? QPixmap() : pm.scaled(QSize(54, 54) * dpr, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  scaled.setDevicePixelRatio(dpr);
  logo->setPixmap(scaled);
  logo->setFixedSize(54, 54);
  row->addWidget(logo, 0, Qt::AlignVCenter);
  auto *texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto *title = new QLabel(firstAccount ? tr2("Bienvenue dans VELUN MAIL", "Welcome to VELUN MAIL")
                                        : tr2("Ajouter un compte", "Add an account"),
                           band);
  title->setObjectName(QStringLiteral("accountTitle"));
  title->setTextFormat(Qt::PlainText);
  title->setFont(uiFont(19, 800));
  title->setStyleSheet(QStringLiteral("color: white;"));
  auto *subtitle = new QLabel(tr2("Gmail, Outlook, Yahoo, iCloud, OVH, Orange, Free… IMAP ou POP.",
                                  "Gmail, Outlook, Yahoo, iCloud, any IMAP or POP."),
                              band);
  subtitle->setTextFormat(Qt::PlainText);
  subtitle->setWordWrap(true);
  subtitle->setFont(uiFont(12.5));
  subtitle->setStyleSheet(QStringLiteral("color: rgba(255, 255, 255, 0.70);"));
  texts->addWidget(title);
  texts->addWidget(subtitle);
  row->addLayout(texts, 1);
  return band;
}

QLineEdit *AccountDialog::lineEdit(const QString &objectName) {
  auto *e = new QLineEdit;
  e->setObjectName(objectName);
  e->setFont(uiFont(14));
  e->setFrame(false);
  return e;
}

QWidget *AccountDialog::buildBody() {
  scroll_ = new BodyScroll(card());
  scroll_->setObjectName(QStringLiteral("accountBody"));
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setFocusPolicy(Qt::NoFocus);
  // The content follows the viewport's width and wraps instead of scrolling sideways.
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->viewport()->setAutoFillBackground(false);
  auto *content = new QWidget;
  content->setObjectName(QStringLiteral("accountBodyContent"));
  auto *col = new QVBoxLayout(content);
  col->setContentsMargins(24, 18, 24, 6);
  col->setSpacing(12);

  foundBox_ = new QWidget(content);
  foundBox_->setObjectName(QStringLiteral("accountFound"));
  auto *foundCol = new QVBoxLayout(foundBox_);
  foundCol->setContentsMargins(0, 0, 0, 0);
  foundCol->setSpacing(8);
  col->addWidget(foundBox_);

  // Validators owned by the dialog and shared: noComma_ on address, hosts and login, digits_ on
  // both ports; the password gets none and is kept as typed.
  noComma_ = new NoCommaValidator(this);
  // "[0-9]*" also accepts an empty text, so a port can be cleared while editing.
  digits_ = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this);
  email_ = lineEdit(QStringLiteral("accountEmail"));
  email_->setValidator(noComma_);
  col->addWidget(new OutlinedField(tr2("Adresse e-mail", "Email address"), email_, QStringLiteral("alternate_email"),
                                   nullptr, content));
  password_ = lineEdit(QStringLiteral("accountPassword"));
  auto *eye = new RoundButton(QStringLiteral("visibility"), 32, 20);
  eye->setObjectName(QStringLiteral("accountEye"));
  eye->setIconColor(Accent::muted(themeColors()));
  eye_ = eye;
  col->addWidget(new OutlinedField(tr2("Mot de passe", "Password"), password_, QStringLiteral("lock"), eye, content));
  name_ = lineEdit(QStringLiteral("accountName"));
  col->addWidget(new OutlinedField(tr2("Votre nom (vu par les destinataires)", "Your name (seen by recipients)"), name_,
                                   QStringLiteral("person"), nullptr, content));

  providerNote_ = new Note(content);
  providerNote_->setObjectName(QStringLiteral("accountProviderNote"));
  col->addWidget(providerNote_);
  manualPart_ = buildManualPart();
  manualPart_->setParent(content);
  col->addWidget(manualPart_);

  statusLine_ = new QWidget(content);
  statusLine_->setObjectName(QStringLiteral("accountStatus"));
  auto *status = new QHBoxLayout(statusLine_);
  status->setContentsMargins(0, 0, 0, 0);
  status->setSpacing(10);
  status->addWidget(new ProgressRing(16, 2, statusLine_), 0, Qt::AlignVCenter);
  statusText_ = new QLabel(statusLine_);
  statusText_->setObjectName(QStringLiteral("accountStatusText"));
  statusText_->setTextFormat(Qt::PlainText);
  statusText_->setWordWrap(true);
  statusText_->setFont(uiFont(13));
  statusText_->setStyleSheet(QStringLiteral("color: %1;").arg(css(Accent::muted(themeColors()))));
  // Ignored width lets a long status wrap within the card instead of widening it.
  statusText_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  status->addWidget(statusText_, 1);
  col->addWidget(statusLine_);

  errorNote_ = new Note(content);
  errorNote_->setObjectName(QStringLiteral("accountError"));
  col->addWidget(errorNote_);
  col->addStretch(1);
  scroll_->setWidget(content);

  // Enter in the address or password field starts the same flow as Connect; startGo ignores it
  // while busy.
  connect(email_, &QLineEdit::returnPressed, this, &AccountDialog::startGo);
  connect(password_, &QLineEdit::returnPressed, this, &AccountDialog::startGo);
  // Toggling obscure_ lets render switch the echo mode and the eye icon together.
  connect(eye, &QAbstractButton::clicked, this, [this] {
    obscure_ = !obscure_;
    render();
  });
  return scroll_;
}

QPushButton *AccountDialog::segment(const QString &label, const QString &value) {
  auto *b = new QPushButton(label);
  // Only "imap" gets the left segment; any other value is treated as the POP button.
  b->setObjectName(value == QLatin1String("imap") ? QStringLiteral("accountImap") : QStringLiteral("accountPop"));
  b->setProperty("seg", value == QLatin1String("imap") ? QStringLiteral("left") : QStringLiteral("right"));
  b->setCheckable(true);
  b->setCursor(Qt::PointingHandCursor);
  b->setFont(uiFont(13, 600));
  connect(b, &QPushButton::clicked, this, [this, value] { setProtocol(value); });
  return b;
}

QWidget *AccountDialog::serverRow(const QString &side, const QString &port, QLineEdit *&hostField,
                                  QLineEdit *&portField, SecurityBox *&security) {
  hostField = lineEdit(QStringLiteral("account%1Host").arg(side));
  hostField->setValidator(noComma_);
  portField = lineEdit(QStringLiteral("account%1Port").arg(side));
  portField->setValidator(digits_);
  // The IMAP and SMTP default ports; setProtocol later swaps 993 and 995.
  portField->setText(port);
  security = new SecurityBox;
  security->setObjectName(QStringLiteral("account%1Security").arg(side));
  return serverFieldsRow(hostField, portField, security);
}

QWidget *AccountDialog::buildManualPart() {
  auto *part = new QWidget;
  part->setObjectName(QStringLiteral("accountManual"));
  auto *col = new QVBoxLayout(part);
  col->setContentsMargins(0, 4, 0, 0);
  col->setSpacing(12);
  auto heading = [part](const QString &label) {
    auto *l = new QLabel(label, part);
    l->setTextFormat(Qt::PlainText);
    l->setFont(uiFont(14, 800));
    return l;
  };

  auto *incoming = new QHBoxLayout;
  incoming->setSpacing(0);
  incoming->addWidget(heading(tr2("Réception", "Incoming")));
  incoming->addStretch(1);
  imapButton_ = segment(QStringLiteral("IMAP"), QStringLiteral("imap"));
  popButton_ = segment(QStringLiteral("POP3"), QStringLiteral("pop"));
  imapButton_->setParent(part);
  popButton_->setParent(part);
  // The group makes the two buttons exclusive; render still sets both checks from protocol_.
  auto *group = new QButtonGroup(part);
  group->addButton(imapButton_);
  group->addButton(popButton_);
  incoming->addWidget(imapButton_);
  incoming->addWidget(popButton_);
  col->addLayout(incoming);

  col->addWidget(serverRow(QStringLiteral("In"), QStringLiteral("993"), inHost_, inPort_, inSecBox_));
  col->addWidget(heading(tr2("Envoi (SMTP)", "Outgoing (SMTP)")));
  col->addWidget(serverRow(QStringLiteral("Out"), QStringLiteral("465"), outHost_, outPort_, outSecBox_));

  login_ = lineEdit(QStringLiteral("accountLogin"));
  login_->setValidator(noComma_);
  col->addWidget(
      new OutlinedField(tr2("Identifiant (souvent l'adresse e-mail)", "Login (often the email address)"), login_,
                        QString(), nullptr, part));

  // activated fires only on a user's choice, not on the setValue calls in render, so rendering
  // does not feed back into these handlers.
  connect(inSecBox_, &QComboBox::activated, this, [this] {
    inSec_ = inSecBox_->value();
    render();
  });
  connect(outSecBox_, &QComboBox::activated, this, [this] {
    outSec_ = outSecBox_->value();
    render();
  });
  return part;
}

QWidget *AccountDialog::buildButtons(bool withCancel) {
  auto *bar = new QWidget(card());
  bar->setObjectName(QStringLiteral("accountButtons"));
  auto *row = new QHBoxLayout(bar);
  row->setContentsMargins(14, 12, 24, 20);
  row->setSpacing(4);
  const QColor ink = buttonTextColor();
  modeButton_ = textButton(QString(), bar);
  modeButton_->setObjectName(QStringLiteral("accountMode"));
  importButton_ = textButton(tr2("Importer…", "Import…"), bar);
  importButton_->setObjectName(QStringLiteral("accountImport"));
  importButton_->setIcon(icon(QStringLiteral("input"), ink));
  row->addWidget(modeButton_);
  row->addWidget(importButton_);
  row->addStretch(1);
  if (withCancel) {
    cancelButton_ = textButton(tr2("Annuler", "Cancel"), bar);
    cancelButton_->setObjectName(QStringLiteral("accountCancel"));
    row->addWidget(cancelButton_);
    // An empty id tells finish that nothing was added.
    connect(cancelButton_, &QPushButton::clicked, this, [this] { finish(QString()); });
  }
  connectButton_ = filledButton(tr2("Connecter", "Connect"), bar);
  connectButton_->setObjectName(QStringLiteral("accountConnect"));
  connectButton_->setFont(uiFont(14, 700));
  connectButton_->setIcon(icon(QStringLiteral("login"), Qt::black));
  row->addWidget(connectButton_);

  connect(modeButton_, &QPushButton::clicked, this, [this] {
    manual_ = !manual_;
    render();
  });
  connect(importButton_, &QPushButton::clicked, this, [this] {
    if (busy_) return;
    // The coroutine runs on its own; the returned task is not awaited.
    [[maybe_unused]] QCoro::Task<void> importing = importAccounts();
  });
  connect(connectButton_, &QPushButton::clicked, this, &AccountDialog::startGo);
  return bar;
}

// Old cards are removed with deleteLater because this runs from a card's own click handler, which
// must not delete its sender mid-signal.
void AccountDialog::showFound() {
  auto *col = static_cast<QVBoxLayout *>(foundBox_->layout());
  while (QLayoutItem *item = col->takeAt(0)) {
    if (QWidget *w = item->widget()) w->deleteLater();
    delete item;
  }
  if (!found_ || found_->isEmpty()) return;
  auto *heading = new QLabel(tr2("Comptes trouvés sur ce PC :", "Accounts found on this PC:"), foundBox_);
  heading->setTextFormat(Qt::PlainText);
  heading->setFont(uiFont(14, 700));
  col->addWidget(heading);
  for (const FoundAccount &f : *found_) {
    auto *card = new FoundCard(f, foundBox_);
    card->setObjectName(QStringLiteral("accountFoundCard"));
    col->addWidget(card);
    // f is captured by value because found_, which holds the original, is reset inside the
    // handler; the reset and showFound empty the list once its entry has filled the form.
    connect(card, &QAbstractButton::clicked, this, [this, f] {
      apply(f);
      found_.reset();
      showFound();
      render();
    });
  }
}

void AccountDialog::render() {
  foundBox_->setVisible(found_ && !found_->isEmpty());

  email_->setEnabled(!busy_);
  password_->setEnabled(!busy_);
  name_->setEnabled(!busy_);
  password_->setEchoMode(obscure_ ? QLineEdit::Password : QLineEdit::Normal);
  eye_->setIconName(obscure_ ? QStringLiteral("visibility") : QStringLiteral("visibility_off"));

  // Priority: a provider hint from detection, else the app-password note in automatic mode, else
  // nothing.
  if (hint_) {
    providerNote_->set(QStringLiteral("lightbulb"), *hint_, QColor::fromRgba(kAmber));
    providerNote_->show();
  } else if (!manual_) {
    providerNote_->set(QStringLiteral("info"),
                       tr2("Gmail, Yahoo et iCloud demandent un « mot de passe d'application » (pas votre mot de "
                           "passe habituel).",
                           "Gmail, Yahoo and iCloud need an \"app password\" (not your usual password)."),
                       Accent::cyan());
    providerNote_->show();
  } else {
    providerNote_->hide();
  }

  manualPart_->setVisible(manual_);
  // Any protocol other than "pop" shows IMAP as checked.
  imapButton_->setChecked(protocol_ != QLatin1String("pop"));
  popButton_->setChecked(protocol_ == QLatin1String("pop"));
  inSecBox_->setValue(inSec_);
  outSecBox_->setValue(outSec_);

  // A new status or error comes into view once laid out.
  if (progress_ != shownProgress_ || error_ != shownError_) reveal_ = true;
  // Remembering what was shown lets the next render reveal only a new status or error, not the
  // same one again.
  shownProgress_ = progress_;
  shownError_ = error_;
  statusLine_->setVisible(progress_.has_value());
  statusText_->setText(displayText(progress_.value_or(QString())));
  errorNote_->setVisible(error_.has_value());
  if (error_) errorNote_->set(QStringLiteral("error"), *error_, QColor::fromRgba(kRed));

  const QColor ink = buttonTextColor();
  modeButton_->setText(manual_ ? tr2("Réglage automatique", "Automatic setup") : tr2("Réglages manuels", "Manual setup"));
  modeButton_->setIcon(icon(manual_ ? QStringLiteral("star_shine") : QStringLiteral("tune"), ink));
  // cancelButton_ is null when the dialog has no Cancel.
  for (QPushButton *b : {modeButton_, importButton_, cancelButton_, connectButton_}) {
    if (b) b->setEnabled(!busy_);
  }
  // A first fit with the sizes known now; the deferred one below catches the sizes after layout.
  fit();
  // Shown and hidden parts change the body's height only once their layouts have run.
  QTimer::singleShot(0, this, [this] {
    fit();
    // exchange clears the flag so the scroll happens once per change; an error takes precedence
    // over progress.
    if (std::exchange(reveal_, false)) {
      if (error_) scroll_->ensureWidgetVisible(errorNote_);
      else if (progress_) scroll_->ensureWidgetVisible(statusLine_);
    }
  });
}

void AccountDialog::fit() {
  if (QWidget *host = parentWidget()) {
    // The body gets what the host leaves after 48, the header and the buttons: host 800, header
    // 98, buttons 68 gives 586.
    scroll_->setLimit(host->height() - 48 - header_->sizeHint().height() - buttons_->sizeHint().height());
  }
  if (isVisible()) place();
}

bool AccountDialog::eventFilter(QObject *watched, QEvent *event) {
  // The base handler still sees the resize first; fit then recomputes the limit from the new
  // height.
  if (watched == parentWidget() && event->type() == QEvent::Resize) {
    const bool handled = Overlay::eventFilter(watched, event);
    fit();
    return handled;
  }
  return Overlay::eventFilter(watched, event);
}

void AccountDialog::keyPressEvent(QKeyEvent *event) {
  // Escape is Cancel: there is none at first start, and none while busy.
  if (event->key() == Qt::Key_Escape && !(cancelButton_ && cancelButton_->isEnabled())) {
    event->accept();
    return;
  }
  Overlay::keyPressEvent(event);
}

void AccountDialog::setProtocol(const QString &protocol) {
  protocol_ = protocol;
  // Only the default ports swap: 993 becomes 995 for POP, 995 becomes 993 for IMAP, and a custom
  // port such as 1143 stays.
  if (inPort_->text() == QLatin1String("993") && protocol_ == QLatin1String("pop")) inPort_->setText(QStringLiteral("995"));
  if (inPort_->text() == QLatin1String("995") && protocol_ == QLatin1String("imap")) inPort_->setText(QStringLiteral("993"));
  render();
}

// Does not render; each caller renders afterwards.
void AccountDialog::setServers(const QString &protocol, const ServerSettings &incoming, const ServerSettings &outgoing) {
  protocol_ = protocol;
  inHost_->setText(incoming.host);
  inPort_->setText(QString::number(incoming.port));
  inSec_ = incoming.security;
  outHost_->setText(outgoing.host);
  outPort_->setText(QString::number(outgoing.port));
  outSec_ = outgoing.security;
}

void AccountDialog::fill(const Detected &d) {
  setServers(d.protocol, d.incoming, d.outgoing);
  login_->setText(d.login);
  hint_ = hintText(d.hint);
}

void AccountDialog::apply(const FoundAccount &f) {
  email_->setText(f.email);
  name_->setText(f.displayName);
  login_->setText(f.login);
  setServers(f.protocol, f.incoming, f.outgoing);
  // Manual mode shows the imported servers; the message goes in progress_ so it appears on the
  // status line.
  manual_ = true;
  progress_ = velun::tr(text("Repris de ") + f.source + text(" : tapez le mot de passe."),
                        text("Imported from ") + f.source + text(": type the password."));
}

// A new account with a fresh id and trimmed fields; protectSecret may throw, which go() handles.
// The colour is entry (stored accounts mod 8): with 10 accounts, entry 2.
AccountPtr AccountDialog::build() const {
  auto a = std::make_shared<Account>();
  a->id = Account::newId();
  a->email = noComma(email_->text().trimmed());
  a->name = name_->text().trimmed();
  a->label = QString();
  a->protocol = protocol_;
  a->incoming = {noComma(inHost_->text().trimmed()), portOr(inPort_->text(), 993), inSec_};
  a->outgoing = {noComma(outHost_->text().trimmed()), portOr(outPort_->text(), 465), outSec_};
  const QString login = noComma(login_->text().trimmed());
  // An empty login falls back to the address as typed.
  a->login = login.isEmpty() ? email_->text().trimmed() : login;
  a->secret = protectSecret(password_->text());
  a->color = kAccountColors[std::size_t(store_.accounts().size()) % kAccountColors.size()];
  a->avatar = std::nullopt;
  return a;
}

void AccountDialog::startGo() {
  // busy_ blocks a second run while one is in progress.
  if (busy_) return;
  [[maybe_unused]] QCoro::Task<void> going = go();
}

QCoro::Task<void> AccountDialog::go() {
  const QString address = email_->text().trimmed();
  // An address needs at least one "@" and the password must be non-empty; the name is optional.
  if (!address.contains(QLatin1Char('@')) || password_->text().isEmpty()) {
    error_ = tr2("Adresse e-mail et mot de passe obligatoires.", "Email address and password are required.");
    render();
    co_return;
  }
  for (const AccountPtr &a : store_.accounts()) {
    // Compared in lower case, so addresses differing only in letter case count as the same
    // account.
    if (a->email.toLower() == address.toLower()) {
      error_ = tr2("Ce compte est déjà ajouté.", "This account is already added.");
      render();
      co_return;
    }
  }
  // While busy_, render disables every field and button.
  busy_ = true;
  error_.reset();
  render();

  // The QPointer becomes null if the dialog is deleted while a co_await is suspended.
  QPointer<AccountDialog> self(this);
  if (!manual_) {
    progress_ = tr2("Recherche des serveurs…", "Finding the servers…");
    render();
    std::optional<Detected> detected;
    try {
      detected = co_await services_.detect(address);
    } catch (...) {
      detected.reset();  // counts as nothing found
    }
    if (!stillOpen(self)) co_return;
    // Nothing detected: the dialog switches to manual mode so the user can enter the servers.
    if (!detected) {
      busy_ = false;
      manual_ = true;
      progress_.reset();
      error_ = tr2("Serveurs introuvables : complétez les réglages ci-dessous.",
                   "Servers not found: fill in the settings below.");
      render();
      co_return;
    }
    // Filled before the domain check, so the servers are on screen when the user is asked to check
    // them.
    fill(*detected);
    if (detected->outsideDomain) {
      // Servers named by a third party: the user sees them before the password goes there.
      busy_ = false;
      manual_ = true;
      progress_.reset();
      error_ = tr2("Ces serveurs ne sont pas au nom de votre domaine : vérifiez-les, puis cliquez sur Connecter.",
                   "These servers are not in your address's domain: check them, then click Connect.");
      render();
      co_return;
    }
  }

  // Such a port would be stored, and every connection would then fail.
  if (const std::optional<QString> bad = portProblem(inPort_->text(), outPort_->text())) {
    busy_ = false;
    progress_.reset();
    error_ = *bad;
    manual_ = true;
    render();
    co_return;
  }
  // The status names the incoming host as it stands now, detected or typed.
  progress_ = tr2("Connexion à ", "Connecting to ") + inHost_->text() + text("…");
  render();
  // The password is protected with the keyring's key, which may first need unlocking.
  co_await prepareProtection();
  if (!stillOpen(self)) co_return;
  AccountPtr account;
  try {
    // Any exception from build, as when protecting the password fails, ends with nothing added.
    account = build();
  } catch (const std::exception &) {
    busy_ = false;
    progress_.reset();
    error_ = tr2("Le mot de passe ne peut pas être enregistré de façon protégée (trousseau du système indisponible "
                 "ou verrouillé) : rien n'a été ajouté.",
                 "The password cannot be stored protected (the system keyring is unavailable or locked): nothing "
                 "was added.");
    render();
    co_return;
  }

  std::optional<QString> failure;
  try {
    // test yields nullopt on success or a message; an exception's text is used as the message.
    failure = co_await services_.test(account);
  } catch (const std::exception &e) {
    failure = QString::fromUtf8(e.what());
  }
  if (!stillOpen(self)) co_return;
  if (!failure) {
    // Taken as a pointer before the await so the store stays reachable even if the dialog is gone
    // when add resumes.
    AccountStore *store = &store_;
    const bool added = co_await store->add(account);
    if (added) {
      // The account is stored whether or not the dialog is still open; only finish needs it.
      if (stillOpen(self)) finish(account->id);
      co_return;
    }
    // Kept only in memory, the account would be gone after a restart.
    store->takeOut(account);
    store->notifyRestored();
    if (!stillOpen(self)) co_return;
    busy_ = false;
    progress_.reset();
    error_ = tr2("Compte non enregistré : ", "Account not saved: ") + writeFailureText() +
             tr2(". Rien n'a été ajouté.", ". Nothing was added.");
    render();
    co_return;
  }
  busy_ = false;
  progress_.reset();
  error_ = *failure;
  // After a failed test the manual settings are shown so the servers can be corrected.
  manual_ = true;
  render();
}

QCoro::Task<void> AccountDialog::importAccounts() {
  busy_ = true;
  render();
  QPointer<AccountDialog> self(this);
  QList<FoundAccount> found;
  try {
    found = co_await services_.findOthers();
  } catch (...) {
    found.clear();  // counts as nothing found
  }
  if (!stillOpen(self)) co_return;
  // Found accounts whose address is already stored, in any letter case, are left out.
  QSet<QString> known;
  for (const AccountPtr &a : store_.accounts()) known.insert(a->email.toLower());
  QList<FoundAccount> fresh;
  for (const FoundAccount &f : found) {
    if (!known.contains(f.email.toLower())) fresh.append(f);
  }
  busy_ = false;
  // With nothing new, an error says so; found_ is still set to the empty list, and render hides
  // the found box.
  if (fresh.isEmpty()) error_ = tr2("Aucun compte trouvé dans Thunderbird ni Outlook.", "No account found in Thunderbird or Outlook.");
  found_ = fresh;
  showFound();
  render();
}

}  // namespace velun::ui
