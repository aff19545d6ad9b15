#pragma once
// The settings of one existing account: profile (picture, names, colour), signature and servers,
// with a connection test. Every edit stays in the dialog until Save, which writes the form into
// the account the store owns, saves the store and reconnects the account.
#include "app/mail/account.h"
#include "app/ui/common/overlay.h"

#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QStackedWidget;

namespace platform::plugins {
class WebViewFactory;
}
namespace platform::richtext {
class RichTextController;
}

namespace velun {
class MailHub;
}

namespace velun::ui {

class AccountAvatar;
class HtmlView;
class Note;
class ProgressRing;
class SecurityBox;
class SegmentedChoice;

// The web views the signature preview uses; the start-up hands it the host's.
void setSignatureWebViews(platform::plugins::WebViewFactory *factory);

// What the dialog calls outside itself; tests replace them.
struct AccountSettingsServices {
  // None when both servers accept the account, else the failure's text.
  std::function<QCoro::Task<std::optional<QString>>(AccountPtr account)> test;
  // Disconnects the account, then connects it; a failed connection is the hub's to show.
  std::function<QCoro::Task<void>(AccountPtr account)> reconnect;
  platform::plugins::WebViewFactory *webViews = nullptr;
  // The hub's test and connections, and the web views of setSignatureWebViews.
  static AccountSettingsServices standard(MailHub &hub);
};

enum class SigMode { editor, code, none };

class AccountSettingsDialog : public Overlay {
  Q_OBJECT
 public:
  AccountSettingsDialog(QWidget *host, AccountPtr account, AccountStore &store, AccountSettingsServices services);
  ~AccountSettingsDialog() override;

  // The edited account: nothing reaches it before Save.
  const AccountPtr account;

  QCoro::Task<void> _save();
  QCoro::Task<void> _test();
  QCoro::Task<void> _pickAvatar();
  QCoro::Task<void> _insertLogoCode();
  // Writes the form into `target`. Throws std::runtime_error, before writing anything, when the
  // new password cannot be stored protected.
  void _applyFields(Account &target) const;
  // Every local picture named by a src attribute becomes an inline data URL.
  static QString _embedLocalImages(const QString &html);

  // Read by the tests.
  int currentTab() const;
  void showTab(int index);
  SigMode mode() const { return _mode; }
  void setMode(SigMode mode);
  bool testing() const { return _testing; }
  const std::optional<QString> &testMessage() const { return _testMessage; }
  const std::optional<QString> &avatar() const { return _avatar; }
  quint32 color() const { return _color; }
  bool saving() const { return saving_; }
  std::optional<QString> saveError() const { return saveError_; }
  platform::richtext::RichTextController *editor() const { return _editor; }
  HtmlView *preview() const { return _preview; }
  bool previewReady() const { return _previewReady; }

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;

 private:
  QWidget *header();
  QWidget *_profile();
  QWidget *_servers();
  QWidget *_signature();
  QWidget *buttons();
  QWidget *serverRow(const QString &side, QLineEdit *&host, QLineEdit *&port, SecurityBox *&security);
  QLineEdit *field(const QString &objectName, const QString &text);
  // A copy of the account, made through its JSON form, for the previews and the test.
  AccountPtr copy() const;
  void startSave();
  void startTest();
  void startPick();
  void _initPreview();
  void _renderPreview();
  // Pushes the state into the widgets: one call per state change.
  void render();
  void fit();
  static bool stillOpen(const QPointer<AccountSettingsDialog> &d) { return d && !d->finished(); }

  AccountStore &store_;
  AccountSettingsServices services_;

  QLineEdit *_name = nullptr;
  QLineEdit *_label = nullptr;
  QLineEdit *_password = nullptr;
  QLineEdit *_inHost = nullptr;
  QLineEdit *_inPort = nullptr;
  QLineEdit *_outHost = nullptr;
  QLineEdit *_outPort = nullptr;
  QLineEdit *_login = nullptr;
  QString _inSec;
  QString _outSec;
  quint32 _color = 0;
  std::optional<QString> _avatar;
  std::optional<QString> _testMessage;
  bool _testing = false;

  SigMode _mode = SigMode::editor;
  platform::richtext::RichTextController *_editor = nullptr;
  QPlainTextEdit *_code = nullptr;
  bool _onReply = true;
  HtmlView *_preview = nullptr;
  bool _previewReady = false;
  // A caret the user placed in the code field; the logo goes at the end without one.
  bool codeCaret_ = false;
  bool placingCode_ = false;

  bool saving_ = false;
  std::optional<QString> saveError_;

  QList<QAbstractButton *> tabs_;
  QStackedWidget *pages_ = nullptr;
  AccountAvatar *headerAvatar_ = nullptr;
  QAbstractButton *pickerPreview_ = nullptr;  // the profile's preview
  QPushButton *removeAvatar_ = nullptr;
  QList<QAbstractButton *> discs_;
  SecurityBox *inSecBox_ = nullptr;
  SecurityBox *outSecBox_ = nullptr;
  QPushButton *testButton_ = nullptr;
  ProgressRing *testSpinner_ = nullptr;
  QLabel *testText_ = nullptr;
  SegmentedChoice *modes_ = nullptr;
  QCheckBox *onReplyBox_ = nullptr;
  QStackedWidget *sigPages_ = nullptr;
  QWidget *previewBox_ = nullptr;
  Note *saveNote_ = nullptr;
};

}  // namespace velun::ui
