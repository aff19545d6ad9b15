#pragma once
// The reader pane: the open message's toolbar, subject, sender, blocked-images banner,
// attachments, its page in the HTML view and the quick-reply box. Long-lived: sync() pushes the
// shell's current state into it.
#include "app/mail/mail_hub.h"
#include "app/ui/html_view.h"
#include "app/ui/shell_state.h"

#include <QPointer>
#include <QWidget>
#include <QCoro/QCoroTask>
#include <functional>
#include <optional>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QLayout;
class QStackedLayout;

namespace platform::plugins {
class PluginRegistrar;
class FileDialogs;
class UrlOpener;
class WebViewFactory;
}  // namespace platform::plugins

namespace velun::ui {

class ElidedLabel;
enum class MsgAction;
class RoundButton;
class SenderAvatar;

// Sends a quick reply and tells the outcome by toast; true when it was sent.
using QuickReplySender = std::function<QCoro::Task<bool>(MsgPtr msg, QString text, ToastFn toast)>;

// The outside services the reader uses.
struct ReaderPlugins {
  platform::plugins::WebViewFactory *webViews = nullptr;
  platform::plugins::UrlOpener *urls = nullptr;
  platform::plugins::FileDialogs *files = nullptr;
  // Those the host registered.
  static ReaderPlugins lookUp(const platform::plugins::PluginRegistrar *registrar);
};

class Reader : public QWidget {
  Q_OBJECT

 public:
  // With the plug-ins the start-up gave setDefaultPlugins.
  Reader(ShellState &state, QWidget *parent = nullptr);
  Reader(ShellState &state, ReaderPlugins plugins, QWidget *parent = nullptr);
  static void setDefaultPlugins(ReaderPlugins plugins);
  ~Reader() override;

  // Shows the shell's open message: a new one is loaded and made into a page; the page is made
  // again when the dark mode or the blocking of images changed.
  void sync();
  // Starts the web view before the first message is shown.
  void prepareWebView() { view_->prepare(); }
  // Tests replace how a quick reply is sent.
  void setQuickReplySender(QuickReplySender sender) { quickReply_ = std::move(sender); }

  const MsgPtr &msg() const { return msg_; }
  bool loading() const { return loading_; }
  bool showImages() const { return showImages_; }
  int remoteImages() const { return remoteImages_; }
  int trackers() const { return trackers_; }
  const QString &html() const { return html_; }
  HtmlView *htmlView() const { return view_; }

  QList<platform::mail::MimePart> _attachments() const;
  QCoro::Task<void> _openAttachment(platform::mail::MimePart attachment);
  QCoro::Task<void> _saveAttachment(platform::mail::MimePart attachment);
  QCoro::Task<void> _saveAll();
  void _onLink(const QString &link);
  QCoro::Task<void> _showSource();
  QCoro::Task<void> print();
  QCoro::Task<void> block();

 protected:
  void changeEvent(QEvent *event) override;

 private:
  QCoro::Task<void> _load();
  void _render();
  void rebuild();
  void restyle();
  void rebuildAttachments();
  void showMore();
  // Runs a toolbar action on the shown message.
  void runTool(MsgAction id);
  QCoro::Task<void> sendReply();
  void openFull();
  // The attachment's decoded content, from the message or fetched from the server.
  QCoro::Task<std::optional<QByteArray>> _fetchAttachment(MsgPtr msg, platform::mail::MimePart attachment);
  QCoro::Task<bool> confirmOpen(QString fileName, bool webPage);
  // Tells in a toast why an attachment was not opened or saved.
  void tellFailure(bool opening, const QString &fileName, const QString &why);

  ShellState &state_;
  ReaderPlugins plugins_;
  MsgPtr msg_;
  QString shownKey_;
  bool loading_ = false;
  bool showImages_ = false;
  int remoteImages_ = 0;
  int trackers_ = 0;
  QString html_;
  bool htmlBody_ = false;
  QString renderedKey_;     // the message of the last page made
  bool freshPage_ = false;  // that page is another message's than the one the view shows
  HtmlView::RunScript runScript_;
  std::optional<bool> renderedDark_, renderedBlock_;
  QColor renderedPanel_;
  std::optional<bool> styledDark_;
  QString styledAccent_;
  QString attachmentsFor_;
  bool sending_ = false;
  QuickReplySender quickReply_;

  RoundButton *reply_, *replyAll_, *forward_, *star_, *unread_, *archive_, *spam_, *delete_, *more_;
  QLabel *subject_;
  SenderAvatar *avatar_;
  ElidedLabel *senderName_;
  QLabel *senderAddress_;
  ElidedLabel *recipients_;
  QLabel *date_;
  QWidget *banner_;
  QLabel *bannerIcon_;
  QLabel *bannerText_;
  QWidget *showImagesButton_;
  QWidget *attachments_;
  QWidget *attachmentChips_;
  QLayout *attachmentsLayout_;
  QPushButton *saveAll_;
  QWidget *pageArea_;
  QStackedLayout *pageStack_;
  QWidget *spinner_;
  HtmlView *view_;
  QWidget *replyBox_;
  QPlainTextEdit *replyText_;
  RoundButton *replyFull_, *replySend_;
};

}  // namespace velun::ui
