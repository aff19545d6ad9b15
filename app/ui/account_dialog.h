#pragma once
// The add-account dialog: an address and a password, the servers detected, typed by hand or taken
// from another mail program. Both servers are tried before the account joins the store; the
// dialog never keeps a connection and answers with the new account's id ("" = cancelled).
#include "app/mail/account.h"
#include "app/mail/detect.h"
#include "app/mail/importers.h"
#include "app/ui/common/overlay.h"

#include <QList>
#include <QString>
#include <QWidget>
#include <QCoro/QCoroTask>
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
class Note;
class RoundButton;
class SecurityBox;

// What the dialog calls outside itself; tests replace them.
struct AccountDialogServices {
  std::function<QCoro::Task<std::optional<Detected>>(QString email)> detect;
  std::function<QCoro::Task<QList<FoundAccount>>()> findOthers;
  std::function<QCoro::Task<std::optional<QString>>(AccountPtr account)> test;
  // detectServers, findOtherClientAccounts and the hub's test.
  static AccountDialogServices standard(MailHub &hub);
};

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
