/*
 * The settings dialog of one existing account: a header with its avatar, address and three tabs
 * (profile, signature, servers) over stacked pages, and a save bar below. The constructor copies
 * the account's security choices, colour, avatar and reply flag into the dialog's own fields, and
 * together with the form widgets these are the edited state that render() pushes into the widgets
 * after each change. The account itself is touched only by _save, which applies the form onto the
 * shared account, writes the store, puts the old values back if the write fails, and otherwise
 * reconnects through the services. A connection test applies the same form to a copy instead. The
 * long actions are coroutines started without awaiting, and each checks a guarded pointer before
 * using the dialog again after an await.
 */
#include "app/ui/account_settings.h"

#include "app/mail/mail_hub.h"
#include "app/mail/secret.h"
#include "app/settings.h"
#include "app/ui/account_avatar.h"
#include "app/ui/common/elided_label.h"
#include "app/ui/common/note.h"
#include "app/ui/common/outlined_field.h"
#include "app/ui/common/progress_ring.h"
#include "app/ui/common/round_button.h"
#include "app/ui/common/server_fields.h"
#include "app/ui/html_view.h"
#include "app/ui/pick_image.h"
#include "app/ui/rich_editor.h"
#include "app/ui/common/segmented_choice.h"
#include "app/ui/theme.h"
#include "platform/richtext/rich_document.h"
#include "platform/richtext/rich_text_controller.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTextCursor>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>
#include <algorithm>
#include <stdexcept>
#include <utility>

namespace velun::ui {

namespace rt = platform::richtext;

namespace {

QString text(const char *s) { return QString::fromUtf8(s); }
// French text first, English second; both strings pass through velun::tr.
QString tr2(const char *fr, const char *en) { return velun::tr(text(fr), text(en)); }

// Formats a colour as a CSS rgba() value, with alpha as a fraction to three decimals: opaque white
// gives "rgba(255, 255, 255, 1.000)".
QString css(const QColor &c) {
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}

// Underline of the selected tab.
constexpr QRgb kTabLine = 0xFF00D4FF;
// Colour of the save error note.
constexpr QRgb kRed = 0xFFFF5252;

// A function-local static holds the factory given to setSignatureWebViews; it stays null until
// then, and a null factory leaves the signature preview out.
platform::plugins::WebViewFactory *&signatureWebViews() {
  static platform::plugins::WebViewFactory *factory = nullptr;
  return factory;
}

// The image type of a file name: its extension in lower case, "jpg" as "jpeg".
QString imageType(const QString &fileName) {
  // "Logo.JPG" gives "jpeg", "a.png" gives "png"; a name without an extension gives an empty type.
  const QString ext = QFileInfo(fileName).suffix().toLower();
  return ext == QLatin1String("jpg") ? QStringLiteral("jpeg") : ext;
}

// Shown when protectSecret throws inside _applyFields, from both Save and the connection test.
QString protectFailure() {
  return tr2("Le mot de passe ne peut pas être enregistré de façon protégée (trousseau du système indisponible ou "
             "verrouillé) : rien n'a été modifié.",
             "The password cannot be stored protected (the system keyring is unavailable or locked): nothing was "
             "changed.");
}

// An unopenable file and an empty file both give an empty array, and every caller treats empty as
// nothing to do.
QByteArray readWhole(const QString &path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

// Disconnect and connect are awaited in this order, so the account reconnects with the values just
// saved.
QCoro::Task<void> reconnectOn(MailHub *hub, AccountPtr account) {
  co_await hub->disconnect(account);
  co_await hub->connect(account);
}

// One tab of the header: icon and label in white, underlined when selected.
class TabButton : public QAbstractButton {
 public:
  // The label doubles as the accessible name, since the button paints its text itself.
  TabButton(const QString &iconName, const QString &label, QWidget *parent)
      : QAbstractButton(parent), iconName_(iconName) {
    setText(label);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setFont(uiFont(14, 700));
    setAccessibleName(label);
  }
  QSize sizeHint() const override {
    // Icon 18 px, gap 8 px, the text, and 14 px on each side: a 60 px label gives 18 + 8 + 60 + 28
    // = 114 px wide, always 44 px high.
    return {18 + 8 + QFontMetrics(font()).horizontalAdvance(text()) + 2 * 14, 44};
  }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Unselected tabs are drawn at 70% white.
    const QColor ink = withOpacity(Qt::white, isChecked() ? 1.0 : 0.70);
    const int w = 18 + 8 + QFontMetrics(font()).horizontalAdvance(text());
    // Icon and text are centred as one block; the bottom 3 px are kept for the underline, so on a
    // 44 px tab the icon sits at (44 - 3 - 18) / 2 = 11.
    const int left = (width() - w) / 2;
    p.drawPixmap(left, (height() - 3 - 18) / 2, iconPixmap(iconName_, ink, 18, devicePixelRatioF()));
    p.setPen(ink);
    p.setFont(font());
    p.drawText(QRect(left + 26, 0, width() - left - 26, height() - 3), Qt::AlignLeft | Qt::AlignVCenter, text());
    // Selected: a 3 px line inset 8 px on each side. Only focused: a 1 px half-white line in the
    // same place.
    if (isChecked()) p.fillRect(QRectF(8, height() - 3, width() - 16, 3), QColor::fromRgba(kTabLine));
    else if (hasFocus()) p.fillRect(QRectF(8, height() - 1, width() - 16, 1), withOpacity(Qt::white, 0.5));
  }

 private:
  QString iconName_;
};

// The profile picture: the avatar, and a camera disc on its lower right corner.
class AvatarPicker : public QAbstractButton {
 public:
  // The fixed 100 px square leaves room for the camera disc to stick out past the 96 px avatar.
  explicit AvatarPicker(QWidget *parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setFixedSize(100, 100);
  }
  void setAccount(AccountPtr account) {
    account_ = std::move(account);
    update();
  }

 protected:
  void paintEvent(QPaintEvent *) override {
    // Nothing is painted until setAccount has given an account; render() does that right after
    // construction.
    if (!account_) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintAccountAvatar(p, QRectF(0, 0, 96, 96), *account_);
    // A 32 px disc at (68, 68) overlaps the avatar's lower right; the 18 px icon offset by 7 is
    // centred in it, since (32 - 18) / 2 = 7.
    const QRectF disc(100 - 32, 100 - 32, 32, 32);
    p.setPen(Qt::NoPen);
    p.setBrush(Accent::cyan());
    p.drawEllipse(disc);
    p.drawPixmap(QPointF(disc.left() + 7, disc.top() + 7),
                 iconPixmap(QStringLiteral("photo_camera"), Qt::black, 18, devicePixelRatioF()));
  }

 private:
  AccountPtr account_;
};

// One colour of the palette; the chosen one has a ring and a check mark.
class ColorDisc : public QAbstractButton {
 public:
  // The colour is fixed at construction; render() checks the disc whose argb() equals the dialog's
  // chosen colour.
  ColorDisc(quint32 argb, QWidget *parent) : QAbstractButton(parent), argb_(argb) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setFixedSize(34, 34);
  }
  quint32 argb() const { return argb_; }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(argb_));
    // Inset 1.25 px so that the 2.5 px ring drawn on the same ellipse stays inside the widget.
    p.drawEllipse(QRectF(rect()).adjusted(1.25, 1.25, -1.25, -1.25));
    if (isChecked()) {
      p.setPen(QPen(Accent::text(themeColors()), 2.5));
      p.setBrush(Qt::NoBrush);
      p.drawEllipse(QRectF(rect()).adjusted(1.25, 1.25, -1.25, -1.25));
      // (34 - 18) / 2 = 8 centres the check mark.
      p.drawPixmap(8, 8, iconPixmap(QStringLiteral("check"), Qt::white, 18, devicePixelRatioF()));
    } else if (hasFocus()) {
      // A focused but unchosen disc gets a thin half-opacity ring at its very edge instead.
      p.setPen(QPen(withOpacity(Accent::text(themeColors()), 0.5), 1));
      p.setBrush(Qt::NoBrush);
      p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }
  }

 private:
  quint32 argb_;
};

QLabel *plainLabel(const QString &s, qreal px, int weight, QWidget *parent) {
  auto *l = new QLabel(s, parent);
  // Plain text, so that names and labels are never read as rich text markup.
  l->setTextFormat(Qt::PlainText);
  l->setFont(uiFont(px, weight));
  return l;
}

// Wraps a page so that it scrolls only vertically and follows the viewport's width.
QScrollArea *scrollingPage(QWidget *content, const QString &objectName) {
  auto *scroll = new QScrollArea;
  scroll->setObjectName(objectName);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // A see-through viewport lets the card's own background show behind the page.
  scroll->viewport()->setAutoFillBackground(false);
  // The "Content" suffix gives the names the style sheet targets, such as profilePageContent.
  content->setObjectName(objectName + QStringLiteral("Content"));
  scroll->setWidget(content);
  return scroll;
}

}  // namespace

// standard() copies the pointer when it is called, so this has to run before it for dialogs to get
// a preview.
void setSignatureWebViews(platform::plugins::WebViewFactory *factory) { signatureWebViews() = factory; }

// Both services forward to the hub through a captured pointer; the web view factory is whatever
// setSignatureWebViews last stored.
AccountSettingsServices AccountSettingsServices::standard(MailHub &hub) {
  AccountSettingsServices s;
  MailHub *h = &hub;  // the hub lives as long as the program
  s.test = [h](AccountPtr account) { return h->test(std::move(account)); };
  s.reconnect = [h](AccountPtr account) { return reconnectOn(h, std::move(account)); };
  s.webViews = signatureWebViews();
  return s;
}

// ---- dialog ----

AccountSettingsDialog::AccountSettingsDialog(QWidget *host, AccountPtr edited, AccountStore &store,
                                             AccountSettingsServices services)
    : Overlay(host, true, 640 - 48), account(std::move(edited)), store_(store), services_(std::move(services)) {
  setObjectName(QStringLiteral("accountSettings"));
  // The edited values start as the account's own; the account is left alone until Save.
  const Account &a = *account;
  _inSec = a.incoming.security;
  _outSec = a.outgoing.security;
  _color = a.color;
  _avatar = a.avatar;
  _onReply = a.signatureOnReply;

  // The signature's opening rule.
  const bool htmlOnly = !a.signature.trimmed().isEmpty() && a.signatureDelta.isEmpty() && a.signatureHtml;
  _mode = htmlOnly ? SigMode::code : SigMode::editor;
  rt::Delta document;
  // A stored editor document wins; otherwise a plain-text signature becomes the editor's document,
  // and an HTML one leaves the editor empty.
  if (!a.signatureDelta.isEmpty()) document = rt::deltaFromJson(a.signatureDelta.toUtf8());
  else if (!a.signatureHtml && !a.signature.isEmpty()) document = rt::deltaFromPlainText(a.signature);
  // The controller is parented to the dialog and is what RichEditor edits.
  _editor = new rt::RichTextController(document, this);

  const ThemeColors colors = themeColors();
  const QColor cyan = Accent::cyan();
  // %1 text, %2 selection (cyan at 22%), %3 borders, %4 hover fill, %5 disabled text, %6 cyan, %7
  // cyan lightened with 15% white for the Save button's hover.
  setStyleSheet(
      accountCardSheet(QStringLiteral("settingsPassword")) +
      QStringLiteral(
          "QScrollArea, QWidget#profilePageContent, QWidget#serversPageContent, QWidget#editorPageContent,"
          " QStackedWidget { background: transparent; }"
          "QPushButton[kind=\"outlined\"] { color: %1; background: transparent; border: 1px solid %3; "
          "border-radius: 15px; padding: 6px 16px; min-height: 18px; }"
          "QPushButton[kind=\"outlined\"]:hover, QPushButton[kind=\"outlined\"]:focus { background: %4; }"
          "QPushButton[kind=\"outlined\"]:disabled { color: %5; }"
          "QPushButton#settingsSave { color: black; background: %6; border: none; border-radius: 18px; "
          "padding: 8px 22px; }"
          "QPushButton#settingsSave:hover, QPushButton#settingsSave:focus { background: %7; }"
          "QPlainTextEdit#signatureCode { color: %1; background: transparent; border: 1px solid %3; "
          "border-radius: 10px; padding: 6px; selection-background-color: %2; }"
          "QPlainTextEdit#signatureCode:focus { border: 1.6px solid %6; }"
          "QFrame#signaturePreview { background: white; border-radius: 10px; }"
          "QCheckBox { color: %1; }")
          .arg(css(Accent::text(colors)), css(withOpacity(cyan, 0.22)), css(withOpacity(colors.text, 0.28)),
               css(withOpacity(colors.text, 0.06)), css(Accent::faint(colors)), css(cyan),
               css(mixColors(cyan, Qt::white, 0.15))));

  body()->setContentsMargins(0, 0, 0, 0);
  body()->setSpacing(0);
  body()->addWidget(header());
  // Page order is profile, signature, servers, matching the tab indices that showTab uses.
  pages_ = new QStackedWidget(card());
  pages_->setObjectName(QStringLiteral("settingsPages"));
  pages_->addWidget(_profile());
  pages_->addWidget(_signature());
  pages_->addWidget(_servers());
  body()->addWidget(pages_, 1);
  body()->addWidget(buttons());
  // The card is sized from the host before the first layout.
  fit();
  // render() runs last because it reaches into widgets made by header(), the three pages and
  // buttons().
  render();
  // Not awaited: the preview comes when the web view is made, after the dialog shows.
  QMetaObject::invokeMethod(this, &AccountSettingsDialog::_initPreview, Qt::QueuedConnection);
}

AccountSettingsDialog::~AccountSettingsDialog() = default;

// A JSON round trip yields a separate Account, so render() and the test can change its fields
// while the edited account stays as it is.
AccountPtr AccountSettingsDialog::copy() const {
  return std::make_shared<Account>(Account::fromJson(account->toJson()));
}

QLineEdit *AccountSettingsDialog::field(const QString &objectName, const QString &value) {
  auto *e = new QLineEdit(value);
  e->setObjectName(objectName);
  e->setFont(uiFont(14));
  e->setFrame(false);
  // A long value shows from its start, not its end.
  e->setCursorPosition(0);
  return e;
}

QWidget *AccountSettingsDialog::header() {
  auto *band = new HeaderBand(18, card());
  band->setObjectName(QStringLiteral("settingsHeader"));
  auto *col = new QVBoxLayout(band);
  col->setContentsMargins(22, 16, 14, 0);
  col->setSpacing(8);
  auto *row = new QHBoxLayout;
  row->setSpacing(14);
  // Starts from a copy; render() replaces it with one carrying the chosen avatar.
  headerAvatar_ = new AccountAvatar(copy(), 40, band);
  headerAvatar_->setObjectName(QStringLiteral("settingsHeaderAvatar"));
  auto *email = new ElidedLabel(band);
  email->setObjectName(QStringLiteral("settingsEmail"));
  email->setText(account->email);
  email->setFont(uiFont(17, 800));
  email->setStyleSheet(QStringLiteral("color: white;"));
  auto *close = new RoundButton(QStringLiteral("close"), 36, 20, band);
  close->setObjectName(QStringLiteral("settingsClose"));
  close->setIconColor(Qt::white);
  close->setHoverColor(withOpacity(Qt::white, 0.18));
  close->setToolTip(tr2("Fermer", "Close"));
  // Escape closes too; the focus starts on the tabs, not here, so that Enter or Space cannot.
  close->setFocusPolicy(Qt::NoFocus);
  // Closing answers with an empty string, just as Cancel does.
  connect(close, &QAbstractButton::clicked, this, [this] { finish(QString()); });
  row->addWidget(headerAvatar_, 0, Qt::AlignVCenter);
  row->addWidget(email, 1, Qt::AlignVCenter);
  row->addWidget(close, 0, Qt::AlignVCenter);
  col->addLayout(row);

  auto *tabRow = new QHBoxLayout;
  tabRow->setSpacing(4);
  // A button group is exclusive by default, so checking one tab unchecks the others.
  auto *group = new QButtonGroup(band);
  const QStringList icons{QStringLiteral("badge"), QStringLiteral("edit"), QStringLiteral("dns")};
  const QStringList labels{tr2("Profil", "Profile"), QStringLiteral("Signature"), tr2("Serveurs", "Servers")};
  for (int i = 0; i < 3; ++i) {
    auto *tab = new TabButton(icons[i], labels[i], band);
    tab->setObjectName(QStringLiteral("settingsTab%1").arg(i));
    group->addButton(tab, i);
    tabs_ << tab;
    tabRow->addWidget(tab);
    connect(tab, &QAbstractButton::clicked, this, [this, i] { showTab(i); });
  }
  // The first tab starts checked to match the stack's first page.
  tabs_[0]->setChecked(true);
  tabRow->addStretch(1);
  col->addLayout(tabRow);
  return band;
}

int AccountSettingsDialog::currentTab() const { return pages_->currentIndex(); }

void AccountSettingsDialog::showTab(int index) {
  // An index outside the tabs is ignored; otherwise the tab is checked and the page of the same
  // index is shown.
  if (index < 0 || index >= tabs_.size()) return;
  tabs_[index]->setChecked(true);
  pages_->setCurrentIndex(index);
}

QWidget *AccountSettingsDialog::_profile() {
  auto *content = new QWidget;
  auto *col = new QVBoxLayout(content);
  col->setContentsMargins(24, 20, 24, 12);
  col->setSpacing(14);

  auto *top = new QHBoxLayout;
  top->setSpacing(18);
  auto *picker = new AvatarPicker(content);
  picker->setObjectName(QStringLiteral("settingsAvatarPicker"));
  picker->setAccessibleName(tr2("Choisir une image", "Choose an image"));
  // The picture itself and the "Choose an image" button start the same pick.
  connect(picker, &QAbstractButton::clicked, this, &AccountSettingsDialog::startPick);
  top->addWidget(picker, 0, Qt::AlignVCenter);
  auto *side = new QVBoxLayout;
  side->setSpacing(8);
  side->addStretch(1);
  side->addWidget(plainLabel(tr2("Photo ou logo du profil", "Profile photo or logo"), 14, 800, content));
  auto *buttonsRow = new QHBoxLayout;
  buttonsRow->setSpacing(8);
  auto *choose = new QPushButton(tr2("Choisir une image", "Choose an image"), content);
  choose->setObjectName(QStringLiteral("settingsChooseImage"));
  choose->setProperty("kind", QStringLiteral("outlined"));
  choose->setCursor(Qt::PointingHandCursor);
  choose->setFont(uiFont(13.5, 600));
  choose->setIcon(icon(QStringLiteral("upload"), Accent::text(themeColors())));
  connect(choose, &QPushButton::clicked, this, &AccountSettingsDialog::startPick);
  removeAvatar_ = textButton(tr2("Retirer", "Remove"), content);
  removeAvatar_->setObjectName(QStringLiteral("settingsRemoveImage"));
  // Removing only clears the dialog's choice; the account loses its picture on Save.
  connect(removeAvatar_, &QPushButton::clicked, this, [this] {
    _avatar.reset();
    render();
  });
  buttonsRow->addWidget(choose);
  buttonsRow->addWidget(removeAvatar_);
  buttonsRow->addStretch(1);
  side->addLayout(buttonsRow);
  side->addStretch(1);
  top->addLayout(side, 1);
  col->addLayout(top);
  // The picker is the profile's preview.
  pickerPreview_ = picker;

  _name = field(QStringLiteral("settingsName"), account->name);
  col->addWidget(new OutlinedField(tr2("Nom affiché aux destinataires", "Name shown to recipients"), _name, QString(),
                                   nullptr, content));
  _label = field(QStringLiteral("settingsLabel"), account->label);
  col->addWidget(new OutlinedField(tr2("Nom court dans la liste (Pro, Perso…)", "Short name in the list (Work, Home…)"),
                                   _label, QString(), nullptr, content));

  col->addWidget(plainLabel(tr2("Couleur du compte", "Account color"), 14, 800, content));
  auto *discs = new QHBoxLayout;
  discs->setSpacing(10);
  // One disc per palette colour, named by its eight hex digits, such as "settingsColorff00d4ff".
  for (const quint32 argb : kAccountColors) {
    auto *disc = new ColorDisc(argb, content);
    disc->setObjectName(QStringLiteral("settingsColor%1").arg(argb, 8, 16, QLatin1Char('0')));
    discs_ << disc;
    discs->addWidget(disc);
    // Choosing a colour re-renders, which checks this disc and unchecks the rest.
    connect(disc, &QAbstractButton::clicked, this, [this, argb] {
      _color = argb;
      render();
    });
  }
  discs->addStretch(1);
  col->addLayout(discs);
  col->addStretch(1);
  return scrollingPage(content, QStringLiteral("profilePage"));
}

QWidget *AccountSettingsDialog::serverRow(const QString &side, QLineEdit *&host, QLineEdit *&port,
                                          SecurityBox *&security) {
  // "In" reads the account's incoming server, any other side its outgoing one; the side also goes
  // into the fields' object names, as in "settingsInHost".
  const ServerSettings &s = side == QLatin1String("In") ? account->incoming : account->outgoing;
  host = field(QStringLiteral("settings%1Host").arg(side), s.host);
  port = field(QStringLiteral("settings%1Port").arg(side), QString::number(s.port));
  // The box's value is set by render() from the dialog's security fields, not here.
  security = new SecurityBox;
  security->setObjectName(QStringLiteral("settings%1Security").arg(side));
  return serverFieldsRow(host, port, security);
}

QWidget *AccountSettingsDialog::_servers() {
  auto *content = new QWidget;
  auto *col = new QVBoxLayout(content);
  col->setContentsMargins(24, 20, 24, 12);
  col->setSpacing(12);
  // The protocol is shown upper case, so "imap" reads "Incoming (IMAP)".
  auto *incoming = plainLabel(tr2("Réception", "Incoming") + QStringLiteral(" (") + account->protocol.toUpper() +
                                  QLatin1Char(')'),
                              14, 800, content);
  incoming->setObjectName(QStringLiteral("settingsIncomingHeading"));
  col->addWidget(incoming);
  col->addWidget(serverRow(QStringLiteral("In"), _inHost, _inPort, inSecBox_));
  col->addWidget(plainLabel(tr2("Envoi (SMTP)", "Outgoing (SMTP)"), 14, 800, content));
  col->addWidget(serverRow(QStringLiteral("Out"), _outHost, _outPort, outSecBox_));
  _login = field(QStringLiteral("settingsLogin"), account->login);
  col->addWidget(new OutlinedField(tr2("Identifiant", "Login"), _login, QString(), nullptr, content));
  // Always starts empty; left empty, Save keeps the stored secret.
  _password = field(QStringLiteral("settingsPassword"), QString());
  _password->setEchoMode(QLineEdit::Password);
  col->addWidget(new OutlinedField(
      tr2("Nouveau mot de passe (laisser vide pour garder l'actuel)", "New password (leave empty to keep it)"), _password,
      QString(), nullptr, content));

  auto *testRow = new QHBoxLayout;
  testRow->setSpacing(12);
  testButton_ = new QPushButton(tr2("Tester la connexion", "Test the connection"), content);
  testButton_->setObjectName(QStringLiteral("settingsTest"));
  testButton_->setProperty("kind", QStringLiteral("outlined"));
  testButton_->setCursor(Qt::PointingHandCursor);
  testButton_->setFont(uiFont(13.5, 600));
  testButton_->setIcon(icon(QStringLiteral("lan"), Accent::text(themeColors())));
  connect(testButton_, &QPushButton::clicked, this, &AccountSettingsDialog::startTest);
  testSpinner_ = new ProgressRing(16, 2, content);
  testSpinner_->setObjectName(QStringLiteral("settingsTestSpinner"));
  testText_ = new QLabel(content);
  testText_->setObjectName(QStringLiteral("settingsTestMessage"));
  testText_->setTextFormat(Qt::PlainText);
  testText_->setWordWrap(true);
  testText_->setFont(uiFont(13));
  testText_->setStyleSheet(QStringLiteral("color: %1;").arg(css(Accent::muted(themeColors()))));
  // An ignored horizontal policy lets a long message wrap instead of widening the row.
  testText_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  testRow->addWidget(testButton_, 0, Qt::AlignVCenter);
  testRow->addWidget(testSpinner_, 0, Qt::AlignVCenter);
  testRow->addWidget(testText_, 1, Qt::AlignVCenter);
  col->addLayout(testRow);
  col->addStretch(1);

  // activated fires only on a user's choice, so render() setting the box never feeds back here.
  connect(inSecBox_, &QComboBox::activated, this, [this] {
    _inSec = inSecBox_->value();
    render();
  });
  connect(outSecBox_, &QComboBox::activated, this, [this] {
    _outSec = outSecBox_->value();
    render();
  });
  return scrollingPage(content, QStringLiteral("serversPage"));
}

QWidget *AccountSettingsDialog::_signature() {
  auto *page = new QWidget;
  page->setObjectName(QStringLiteral("signaturePage"));
  auto *col = new QVBoxLayout(page);
  col->setContentsMargins(24, 18, 24, 8);
  col->setSpacing(12);

  auto *top = new QHBoxLayout;
  // Segment indices, SigMode values and the order of sigPages_ are used interchangeably, so all
  // three must keep the order editor, code, none.
  modes_ = new SegmentedChoice(3, page);
  modes_->setObjectName(QStringLiteral("signatureModes"));
  modes_->setSegment(0, tr2("Éditeur", "Editor"), QStringLiteral("brush"));
  modes_->setSegment(1, tr2("Code HTML", "HTML code"), QStringLiteral("code"));
  modes_->setSegment(2, tr2("Aucune", "None"), QStringLiteral("block"));
  connect(modes_, &SegmentedChoice::chosen, this, [this](int i) { setMode(SigMode(i)); });
  onReplyBox_ = new QCheckBox(tr2("Aussi dans les réponses", "Also in replies"), page);
  onReplyBox_->setObjectName(QStringLiteral("signatureOnReply"));
  onReplyBox_->setFont(uiFont(13.5));
  onReplyBox_->setCursor(Qt::PointingHandCursor);
  connect(onReplyBox_, &QCheckBox::toggled, this, [this](bool on) {
    _onReply = on;
    render();
  });
  top->addWidget(modes_);
  top->addStretch(1);
  top->addWidget(onReplyBox_);
  col->addLayout(top);

  sigPages_ = new QStackedWidget(page);
  sigPages_->setObjectName(QStringLiteral("signatureModePages"));

  // editor
  auto *editorContent = new QWidget;
  auto *editorCol = new QVBoxLayout(editorContent);
  editorCol->setContentsMargins(0, 0, 0, 0);
  auto *rich = new RichEditor(_editor,
                              tr2("Votre nom, fonction, téléphone, site… et un logo avec le bouton image.",
                                  "Your name, title, phone, website… and a logo with the image button."),
                              220, editorContent);
  rich->setObjectName(QStringLiteral("signatureEditor"));
  editorCol->addWidget(rich);
  editorCol->addStretch(1);
  sigPages_->addWidget(scrollingPage(editorContent, QStringLiteral("editorPage")));

  // code
  auto *codePage = new QWidget;
  codePage->setObjectName(QStringLiteral("codePage"));
  auto *columns = new QHBoxLayout(codePage);
  columns->setContentsMargins(0, 0, 0, 0);
  columns->setSpacing(12);
  auto *left = new QVBoxLayout;
  left->setSpacing(8);
  auto *leftTop = new QHBoxLayout;
  leftTop->addWidget(plainLabel(tr2("Collez votre code HTML", "Paste your HTML code"), 13.5, 700, codePage), 1);
  auto *logo = textButton(tr2("Insérer un logo", "Insert a logo"), codePage);
  logo->setObjectName(QStringLiteral("signatureInsertLogo"));
  logo->setIcon(icon(QStringLiteral("image"), theme().dark ? mixColors(theme().scheme.primary, Qt::white, 0.45)
                                                            : theme().scheme.primary));
  // The task is left to run on its own; the button gives no feedback while it runs.
  connect(logo, &QPushButton::clicked, this, [this] { [[maybe_unused]] QCoro::Task<void> t = _insertLogoCode(); });
  leftTop->addWidget(logo);
  left->addLayout(leftTop);
  _code = new QPlainTextEdit(codePage);
  _code->setObjectName(QStringLiteral("signatureCode"));
  QFont mono(QStringLiteral("Consolas"));
  // Families are tried in order until one is installed, with a monospace style hint last.
  mono.setFamilies({QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")});
  mono.setStyleHint(QFont::Monospace);
  mono.setPointSizeF(fontPt(12.5));
  _code->setFont(mono);
  _code->setPlaceholderText(QStringLiteral("<table>…</table>"));
  // placingCode_ stops the caret handlers below from treating text set by the program as a caret
  // the user placed.
  placingCode_ = true;
  _code->setPlainText(account->signatureHtml ? account->signature : QString());
  placingCode_ = false;
  // The filter sees focus entering the code box; eventFilter counts that as a placed caret.
  _code->installEventFilter(this);
  // Once the user moves the caret or selects, a logo is inserted there instead of at the end.
  auto caretPlaced = [this] {
    if (!placingCode_) codeCaret_ = true;
  };
  // Each edit of the code redraws the preview.
  connect(_code, &QPlainTextEdit::textChanged, this, &AccountSettingsDialog::_renderPreview);
  connect(_code, &QPlainTextEdit::cursorPositionChanged, this, caretPlaced);
  connect(_code, &QPlainTextEdit::selectionChanged, this, caretPlaced);
  left->addWidget(_code, 1);
  columns->addLayout(left, 1);
  auto *right = new QVBoxLayout;
  right->setSpacing(8);
  auto *previewTitle = plainLabel(tr2("Aperçu", "Preview"), 13.5, 700, codePage);
  // Matches the logo button's height so that the code and preview columns start at the same
  // height.
  previewTitle->setMinimumHeight(logo->sizeHint().height());
  right->addWidget(previewTitle);
  auto *box = new QFrame(codePage);
  box->setObjectName(QStringLiteral("signaturePreview"));
  // Lets the white rounded background from the style sheet be painted on this frame.
  box->setAttribute(Qt::WA_StyledBackground);
  auto *boxLayout = new QVBoxLayout(box);
  boxLayout->setContentsMargins(4, 4, 4, 4);
  // _initPreview later puts the web view into this box.
  previewBox_ = box;
  right->addWidget(box, 1);
  columns->addLayout(right, 1);
  sigPages_->addWidget(codePage);

  // none
  auto *nonePage = new QWidget;
  auto *noneCol = new QVBoxLayout(nonePage);
  auto *none = plainLabel(tr2("Aucune signature pour ce compte.", "No signature for this account."), 14, 400, nonePage);
  none->setObjectName(QStringLiteral("signatureNone"));
  none->setAlignment(Qt::AlignCenter);
  none->setStyleSheet(QStringLiteral("color: %1;").arg(css(Accent::muted(themeColors()))));
  noneCol->addWidget(none, 1);
  sigPages_->addWidget(nonePage);

  col->addWidget(sigPages_, 1);
  return page;
}

QWidget *AccountSettingsDialog::buttons() {
  auto *bar = new QWidget(card());
  bar->setObjectName(QStringLiteral("settingsButtons"));
  auto *col = new QVBoxLayout(bar);
  col->setContentsMargins(24, 8, 24, 18);
  col->setSpacing(10);
  // Hidden until a save error is set; render() shows it.
  saveNote_ = new Note(bar);
  saveNote_->setObjectName(QStringLiteral("settingsSaveError"));
  col->addWidget(saveNote_);
  auto *row = new QHBoxLayout;
  row->setSpacing(8);
  row->addStretch(1);
  auto *cancel = textButton(tr2("Annuler", "Cancel"), bar);
  cancel->setObjectName(QStringLiteral("settingsCancel"));
  // Cancel answers like the close button: an empty string, nothing written.
  connect(cancel, &QPushButton::clicked, this, [this] { finish(QString()); });
  auto *save = filledButton(tr2("Enregistrer", "Save"), bar);
  save->setObjectName(QStringLiteral("settingsSave"));
  save->setFont(uiFont(14, 800));
  connect(save, &QPushButton::clicked, this, &AccountSettingsDialog::startSave);
  row->addWidget(cancel);
  row->addWidget(save);
  col->addLayout(row);
  return bar;
}

void AccountSettingsDialog::render() {
  // The header shows the chosen picture but the saved colour; only the profile preview below takes
  // the chosen colour too.
  AccountPtr shown = copy();
  shown->avatar = _avatar;
  headerAvatar_->setAccount(shown);
  AccountPtr profile = copy();
  profile->avatar = _avatar;
  profile->color = _color;
  static_cast<AvatarPicker *>(pickerPreview_)->setAccount(profile);
  // "Remove" appears only while a picture is chosen.
  removeAvatar_->setVisible(_avatar.has_value());
  // When the colour is not in the palette, no disc is checked.
  for (QAbstractButton *disc : std::as_const(discs_)) disc->setChecked(static_cast<ColorDisc *>(disc)->argb() == _color);

  inSecBox_->setValue(_inSec);
  outSecBox_->setValue(_outSec);
  // During a test the button gives way to the spinner, so it cannot be pressed again.
  testButton_->setVisible(!_testing);
  testButton_->setEnabled(!_testing);
  testSpinner_->setVisible(_testing);
  testText_->setVisible(_testMessage.has_value());
  testText_->setText(displayText(_testMessage.value_or(QString())));

  modes_->setCurrent(int(_mode));
  sigPages_->setCurrentIndex(int(_mode));
  onReplyBox_->setChecked(_onReply);

  saveNote_->setVisible(saveError_.has_value());
  // The note keeps its last text while hidden; it is only rewritten when an error is set.
  if (saveError_) saveNote_->set(QStringLiteral("error"), *saveError_, QColor::fromRgba(kRed));
}

void AccountSettingsDialog::fit() {
  QWidget *host = parentWidget();
  if (!host) return;
  // Width is 60% of the host, kept between 640 and 860: a 1200 × 800 host gives a 720 × 672 card,
  // a 900 px host 640 px. Without a parent nothing changes.
  card()->setFixedWidth(std::clamp(int(host->width() * 0.60), 640, 860));
  card()->setFixedHeight(int(host->height() * 0.84));
}

void AccountSettingsDialog::resizeEvent(QResizeEvent *event) {
  Overlay::resizeEvent(event);
  fit();
  // The card is re-centred after each resize; its top is never placed above the dialog's top.
  card()->move((width() - card()->width()) / 2, std::max(0, (height() - card()->height()) / 2));
}

bool AccountSettingsDialog::eventFilter(QObject *watched, QEvent *event) {
  // Focus entering the code box counts as a placed caret, then the event goes on to the overlay's
  // own filtering.
  if (watched == _code && event->type() == QEvent::FocusIn) codeCaret_ = true;
  return Overlay::eventFilter(watched, event);
}

void AccountSettingsDialog::setMode(SigMode mode) {
  // Going from a non-empty editor to an empty code box carries the editor's HTML over, local
  // pictures embedded; code already typed is never overwritten.
  if (mode == SigMode::code && _mode == SigMode::editor && !rt::editorIsEmpty(*_editor) &&
      _code->toPlainText().isEmpty()) {
    placingCode_ = true;
    _code->setPlainText(_embedLocalImages(rt::deltaToHtml(*_editor)));
    placingCode_ = false;
  }
  // The other mode's content is kept, so switching back shows it unchanged.
  _mode = mode;
  render();
}

// ---- applying the form ----

void AccountSettingsDialog::_applyFields(Account &target) const {
  // Protected first: when that fails nothing at all is written.
  std::optional<QString> secret;
  // protectSecret may throw; no field of the target has been written yet when it does.
  if (!_password->text().isEmpty()) secret = protectSecret(_password->text());

  target.name = _name->text().trimmed();
  target.label = _label->text().trimmed();
  target.color = _color;
  target.avatar = _avatar;
  target.signatureOnReply = _onReply;
  const QString login = _login->text().trimmed();
  // An empty login falls back to the account's address.
  target.login = login.isEmpty() ? account->email : login;
  // The account's current port is passed as portOr's fallback.
  target.incoming = {_inHost->text().trimmed(), portOr(_inPort->text(), account->incoming.port), _inSec};
  target.outgoing = {_outHost->text().trimmed(), portOr(_outPort->text(), account->outgoing.port), _outSec};
  // The secret is replaced only when a new password was typed.
  if (secret) target.secret = *secret;

  switch (_mode) {
    // Clears both texts but leaves signatureHtml as it was.
    case SigMode::none:
      target.signature.clear();
      target.signatureDelta.clear();
      break;
    case SigMode::code:
      target.signature = _code->toPlainText();
      // With no editor document left, the next opening picks the code page by the constructor's
      // rule.
      target.signatureDelta.clear();
      target.signatureHtml = true;
      break;
    case SigMode::editor:
      // An empty editor saves no signature at all, and the next opening lands in the editor.
      if (rt::editorIsEmpty(*_editor)) {
        target.signature.clear();
        target.signatureDelta.clear();
      } else {
        target.signature = _embedLocalImages(rt::deltaToHtml(*_editor));
        // Both are kept: the HTML for sending, the document so that the next opening returns to
        // the editor.
        target.signatureDelta = QString::fromUtf8(_editor->toJson());
      }
      target.signatureHtml = true;
      break;
  }
}

QString AccountSettingsDialog::_embedLocalImages(const QString &html) {
  // Matches each src attribute in double or single quotes and captures its value.
  static const QRegularExpression src(QStringLiteral("src\\s*=\\s*[\"']([^\"']+)[\"']"));
  QString out;
  qsizetype done = 0;
  QRegularExpressionMatchIterator it = src.globalMatch(html);
  while (it.hasNext()) {
    const QRegularExpressionMatch m = it.next();
    const QString url = m.captured(1);
    // Inline and web pictures stay as they are.
    if (url.startsWith(QLatin1String("data:")) || url.startsWith(QLatin1String("http"))) continue;
    QString path = url;
    const qsizetype scheme = path.indexOf(QLatin1String("file:///"));
#ifdef _WIN32
    if (scheme >= 0) path.remove(scheme, 8);
#else
    if (scheme >= 0) path.remove(scheme, 7);  // "file:///home/..." names "/home/..." here
#endif
    // Only a regular file that reads as a picture: a signature must never carry any other file.
    const QFileInfo info(path);
    if (!info.isFile() || !QImageReader(path).canRead()) continue;
    const QByteArray bytes = readWhole(path);
    // An unreadable or empty file leaves its attribute unchanged.
    if (bytes.isEmpty()) continue;
    // Copies the text between the previous replacement and this match as it stands.
    out += QStringView(html).mid(done, m.capturedStart(0) - done);
    out += QStringLiteral("src=\"data:image/") + imageType(path) + QStringLiteral(";base64,") +
           QString::fromLatin1(bytes.toBase64()) + QStringLiteral("\" style=\"max-width:220px;height:auto\"");
    done = m.capturedEnd(0);
  }
  // The tail after the last replacement, or all of the HTML when nothing was replaced.
  out += QStringView(html).mid(done);
  return out;
}

// ---- actions ----

void AccountSettingsDialog::startSave() { [[maybe_unused]] QCoro::Task<void> t = _save(); }
void AccountSettingsDialog::startTest() {
  // A press during a running test is ignored.
  if (_testing) return;
  [[maybe_unused]] QCoro::Task<void> t = _test();
}
// Each press starts a separate pick.
void AccountSettingsDialog::startPick() { [[maybe_unused]] QCoro::Task<void> t = _pickAvatar(); }

QCoro::Task<void> AccountSettingsDialog::_save() {
  // A second press while the first one saves and reconnects would connect the account twice.
  if (saving_) co_return;
  // Guards every use of the dialog after an await, since the dialog may be finished by then.
  QPointer<AccountSettingsDialog> self(this);
  // A bad port stops the save before anything is applied, with the message in the save note.
  if (const std::optional<QString> bad = portProblem(_inPort->text(), _outPort->text())) {
    saveError_ = bad;
    render();
    co_return;
  }
  if (!_password->text().isEmpty()) {
    // A new password is protected with the keyring's key, which may first need unlocking.
    saving_ = true;
    co_await prepareProtection();
    if (!stillOpen(self)) co_return;
    saving_ = false;
  }
  // A copy of the old values for putting back if the write fails.
  const Account before = *account;
  try {
    // The form goes straight onto the shared account; if protection throws, the account is still
    // untouched.
    _applyFields(*account);
  } catch (const std::exception &) {
    saveError_ = protectFailure();
    render();
    co_return;
  }
  saving_ = true;
  saveError_.reset();
  render();
  // Copied into locals because the dialog may be gone when the awaits resume; these do not need
  // it.
  AccountStore *store = &store_;
  const AccountPtr edited = account;
  const auto reconnect = services_.reconnect;
  const bool saved = co_await store->save();
  if (!saved) {
    // The account goes back to what the file holds, so that the hub never runs on values a
    // restart would lose; the edits stay in the form for another try.
    *edited = before;
    // Only after a failed write; the account already holds its old values again.
    store->notifyRestored();
  } else if (reconnect) {
    try {
      co_await reconnect(edited);
    } catch (...) {
      // the hub records a failed connection as the account's error
    }
  }
  if (!stillOpen(self)) co_return;
  // saving_ stays set until the write and reconnect end, so Save cannot start again meanwhile.
  self->saving_ = false;
  if (!saved) {
    self->saveError_ = tr2("Rien n'a été enregistré : ", "Nothing was saved: ") + writeFailureText() +
                       tr2(". Vos modifications restent ici : réessayez Enregistrer.",
                           ". Your changes stay here: try Save again.");
    self->render();
    co_return;
  }
  // A successful save also answers with an empty string.
  self->finish(QString());
}

QCoro::Task<void> AccountSettingsDialog::_test() {
  // A bad port is reported in the test line, not in the save note.
  if (const std::optional<QString> bad = portProblem(_inPort->text(), _outPort->text())) {
    _testMessage = bad;
    render();
    co_return;
  }
  // Set before any await, so startTest ignores presses until the result arrives.
  _testing = true;
  _testMessage.reset();
  render();
  QPointer<AccountSettingsDialog> self(this);
  if (!_password->text().isEmpty()) {
    co_await prepareProtection();
    if (!stillOpen(self)) co_return;
  }
  // The form goes onto a copy, so a test never changes the account, even when a new password is
  // typed.
  AccountPtr trial = copy();
  try {
    _applyFields(*trial);
  } catch (const std::exception &) {
    _testing = false;
    _testMessage = protectFailure();
    render();
    co_return;
  }
  const auto test = services_.test;
  std::optional<QString> result;
  try {
    // No value means both servers answered; a string is the failure text, and a thrown message is
    // used the same way.
    result = co_await test(trial);
  } catch (const std::exception &e) {
    result = QString::fromUtf8(e.what());
  }
  if (!stillOpen(self)) co_return;
  self->_testing = false;
  self->_testMessage = result ? *result : tr2("Réception et envoi : tout fonctionne.", "Incoming and outgoing: all good.");
  self->render();
}

QCoro::Task<void> AccountSettingsDialog::_pickAvatar() {
  QPointer<AccountSettingsDialog> self(this);
  // Taken before the first await, since the dialog may be closed when it resumes.
  AccountStore *store = &store_;
  const AccountPtr edited = account;
  const std::optional<QString> file = co_await pickImage();
  if (!file || !stillOpen(self)) co_return;
  QString path;
  try {
    const QString picked = *file;
    // The file is read off the UI thread; an unreadable or empty file leaves the picture as it
    // was.
    QFuture<QByteArray> reading = QtConcurrent::run(readWhole, picked);
    const QByteArray bytes = co_await reading;
    if (bytes.isEmpty()) co_return;
    // The store's importAvatar is called at once, but the account's avatar field changes only on
    // Save.
    path = co_await store->importAvatar(edited, picked, bytes);
  } catch (const std::exception &) {
    co_return;  // the picture stays as it was
  }
  if (!stillOpen(self)) co_return;
  self->_avatar = path;
  self->render();
}

QCoro::Task<void> AccountSettingsDialog::_insertLogoCode() {
  QPointer<AccountSettingsDialog> self(this);
  const std::optional<QString> file = co_await pickImage();
  if (!file || !stillOpen(self)) co_return;
  const QString picked = *file;
  QFuture<QByteArray> reading = QtConcurrent::run(readWhole, picked);
  const QByteArray bytes = co_await reading;
  if (bytes.isEmpty() || !stillOpen(self)) co_return;
  // A data URL tag, limited to 160 px wide, so the signature carries the picture itself.
  const QString img = QStringLiteral("<img src=\"data:image/") + imageType(picked) + QStringLiteral(";base64,") +
                      QString::fromLatin1(bytes.toBase64()) +
                      QStringLiteral("\" alt=\"logo\" style=\"max-width:160px;height:auto\">");
  QPlainTextEdit *code = self->_code;
  QTextCursor cursor = code->textCursor();
  // Without a caret placed by the user since the last insert, the logo goes at the end; otherwise
  // at the caret, replacing any selection.
  if (!self->codeCaret_) cursor.movePosition(QTextCursor::End);
  // Keeps the caret handlers from counting this insert as a caret the user placed.
  self->placingCode_ = true;
  cursor.insertText(img);
  // The widget's own cursor is set back without a selection.
  QTextCursor end = code->textCursor();
  end.clearSelection();
  code->setTextCursor(end);
  self->placingCode_ = false;
  // The next logo goes at the end again unless the user places the caret first.
  self->codeCaret_ = false;
}

// ---- preview ----

void AccountSettingsDialog::_initPreview() {
  // Runs queued from the constructor, so the dialog may already be finished; without a factory no
  // preview is made.
  if (finished() || !services_.webViews) return;
  auto *view = new HtmlView(services_.webViews, previewBox_);
  view->setObjectName(QStringLiteral("signaturePreviewView"));
  previewBox_->layout()->addWidget(view);
  if (!view->ready()) return;  // stays a white box
  // Only a ready view is recorded; until then _renderPreview does nothing.
  _preview = view;
  _previewReady = true;
  _renderPreview();
}

void AccountSettingsDialog::_renderPreview() {
  // Code edits made before the view exists are shown by the first render that _initPreview calls.
  if (!_previewReady || !_preview) return;
  // The code is put in the page body as it stands, inside a fixed margin, font and text colour.
  const QString page = QStringLiteral(
                           "<!doctype html><html><head><meta charset=\"utf-8\"></head><body style=\"margin:12px;"
                           "font:14px Segoe UI,Arial,sans-serif;color:#1b1f27\">") +
                       _code->toPlainText() + QStringLiteral("</body></html>");
  // Shown as the reader shows mail: no page scripts, links not followed, remote pictures only
  // when the settings allow them.
  _preview->setPage(page, !Settings::instance().blockImages());
}

}  // namespace velun::ui
