#pragma once
// The add-account dialog: an address and a password, the servers detected, typed by hand or taken
// from another mail program. Both servers are tried before the account joins the store; the
// dialog never keeps a connection and answers with the new account's id ("" = cancelled).
#include "app/mail/account.h"
#include "app/mail/detect.h"
#include "app/mail/importers.h"
#include "app/ui/common/overlay.h"

#include <QComboBox>
#include <QFrame>
#include <QList>
#include <QString>
#include <QWidget>
#include <QCoro/QCoroTask>
#include <array>
#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QValidator;

namespace velun {
class MailHub;
}

namespace velun::ui {

class BodyScroll;
class RoundButton;

// New accounts take entry (number of stored accounts mod 8); the account settings offer the same.
inline constexpr std::array<quint32, 8> kAccountColors{0xFF00B8E6, 0xFF7C4DFF, 0xFF00C853, 0xFFFF6D00,
                                                       0xFFE91E63, 0xFFFFC400, 0xFF26A69A, 0xFF8D6E63};

// What the dialog calls outside itself; tests replace them.
struct AccountDialogServices {
  std::function<QCoro::Task<std::optional<Detected>>(QString email)> detect;
  std::function<QCoro::Task<QList<FoundAccount>>()> findOthers;
  std::function<QCoro::Task<std::optional<QString>>(AccountPtr account)> test;
  // detectServers, findOtherClientAccounts and the hub's test.
  static AccountDialogServices standard(MailHub &hub);
};

// The outlined frame of every field of the account dialogs: its label sits in a gap of the top
// border; an optional icon before the editor and a trailing widget after it.
class OutlinedField : public QWidget {
  Q_OBJECT
 public:
  OutlinedField(const QString &label, QWidget *editor, const QString &iconName, QWidget *trailing, QWidget *parent);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void changeEvent(QEvent *event) override;
  void paintEvent(QPaintEvent *event) override;

 private:
  static QFont labelFont();
  static int labelHeight();

  QString label_, iconName_;
  QWidget *editor_;
};

// A small coloured box: an icon and a wrapping text on the colour at 10 %, outlined at 35 %.
class Note : public QFrame {
  Q_OBJECT
 public:
  explicit Note(QWidget *parent = nullptr);
  void set(const QString &iconName, const QString &text, const QColor &color);
  QString text() const;
  QString iconName() const { return iconName_; }

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  QLabel *icon_;
  QLabel *text_;
  QString iconName_;
  QColor color_;
};

// The spinning ring beside the status line.
class Spinner : public QWidget {
  Q_OBJECT
 public:
  explicit Spinner(QWidget *parent = nullptr);
  QSize sizeHint() const override { return {16, 16}; }

 protected:
  void paintEvent(QPaintEvent *event) override;
  void showEvent(QShowEvent *event) override;
  void hideEvent(QHideEvent *event) override;

 private:
  QTimer *timer_;
  int angle_ = 0;
};

// The security drop-down: its value is "ssl", "starttls" or "none".
class SecurityBox : public QComboBox {
  Q_OBJECT
 public:
  explicit SecurityBox(QWidget *parent = nullptr);
  QString value() const;
  void setValue(const QString &value);

 protected:
  void paintEvent(QPaintEvent *event) override;
};

// A port field's text as a whole number (white space around it and a sign allowed), or none when
// it is not one. Digits too many for any number read as 0, which no server has.
std::optional<qint64> portNumber(const QString &typed);
// A port that portProblem accepted, or the fallback when the text is no number.
int portOr(const QString &typed, int fallback);
// The refusal of a typed port outside 1-65535, none when both fields are acceptable (a text
// that is no number is: the dialogs then keep their fallback port).
std::optional<QString> portProblem(const QString &incoming, const QString &outgoing);

// Host, port and security of one server side by side (5 : 2 : 3), each in its outlined field.
QWidget *serverFieldsRow(QLineEdit *host, QLineEdit *port, SecurityBox *security);

// The style rules both account dialogs' cards share in the current theme: corners, labels, flat
// line edits, the password's dots (on `passwordField`, an object name) and the security list.
QString accountCardSheet(const QString &passwordField);

class AccountDialog : public Overlay {
  Q_OBJECT
 public:
  AccountDialog(QWidget *host, AccountStore &store, AccountDialogServices services);

  // Read by the tests.
  bool busy() const { return busy_; }
  bool manual() const { return manual_; }
  const std::optional<QString> &progress() const { return progress_; }
  const std::optional<QString> &error() const { return error_; }
  const std::optional<QString> &hint() const { return hint_; }
  const QString &protocol() const { return protocol_; }

 protected:
  void keyPressEvent(QKeyEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  QWidget *buildHeader(bool firstAccount);
  QWidget *buildBody();
  QWidget *buildManualPart();
  QWidget *buildButtons(bool withCancel);
  QLineEdit *lineEdit(const QString &objectName);
  // Host, port and security of one server; side is "In" or "Out" (in the fields' object names).
  QWidget *serverRow(const QString &side, const QString &port, QLineEdit *&hostField, QLineEdit *&portField,
                     SecurityBox *&security);
  QPushButton *segment(const QString &label, const QString &value);

  // Pushes the state into the widgets: one call per state change.
  void render();
  // Keeps the card inside the window when the body grows or the window shrinks.
  void fit();
  void setProtocol(const QString &protocol);
  void setServers(const QString &protocol, const ServerSettings &incoming, const ServerSettings &outgoing);
  void fill(const Detected &detected);
  void apply(const FoundAccount &found);
  // Makes the cards of `found_` again.
  void showFound();

  // Connect and Enter: go() unless it or the import is running.
  void startGo();
  QCoro::Task<void> go();
  QCoro::Task<void> importAccounts();
  // Throws when the password cannot be stored protected.
  AccountPtr build() const;
  // Still open, so an answer may still change it.
  static bool stillOpen(const QPointer<AccountDialog> &dialog) { return dialog && !dialog->finished(); }

  AccountStore &store_;
  AccountDialogServices services_;
  QValidator *noComma_ = nullptr;  // shared by the address, host and login fields
  QValidator *digits_ = nullptr;   // the ports

  QLineEdit *email_ = nullptr;
  QLineEdit *password_ = nullptr;
  QLineEdit *name_ = nullptr;
  QLineEdit *login_ = nullptr;
  QLineEdit *inHost_ = nullptr;
  QLineEdit *inPort_ = nullptr;
  QLineEdit *outHost_ = nullptr;
  QLineEdit *outPort_ = nullptr;
  SecurityBox *inSecBox_ = nullptr;
  SecurityBox *outSecBox_ = nullptr;
  QPushButton *imapButton_ = nullptr;
  QPushButton *popButton_ = nullptr;
  RoundButton *eye_ = nullptr;
  QWidget *foundBox_ = nullptr;
  Note *providerNote_ = nullptr;
  QWidget *manualPart_ = nullptr;
  QWidget *statusLine_ = nullptr;
  QLabel *statusText_ = nullptr;
  Note *errorNote_ = nullptr;
  QPushButton *modeButton_ = nullptr;
  QPushButton *importButton_ = nullptr;
  QPushButton *cancelButton_ = nullptr;
  QPushButton *connectButton_ = nullptr;
  QWidget *header_ = nullptr;
  QWidget *buttons_ = nullptr;
  BodyScroll *scroll_ = nullptr;

  QString protocol_ = QStringLiteral("imap");
  QString inSec_ = QStringLiteral("ssl");
  QString outSec_ = QStringLiteral("ssl");
  bool manual_ = false;
  bool busy_ = false;
  bool obscure_ = true;
  // What the last render showed; a change scrolls it into view after the next layout.
  std::optional<QString> shownProgress_, shownError_;
  bool reveal_ = false;
  std::optional<QString> progress_;
  std::optional<QString> error_;
  std::optional<QString> hint_;
  std::optional<QList<FoundAccount>> found_;
};

}  // namespace velun::ui
