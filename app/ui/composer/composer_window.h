#pragma once
// The composer: an overlay over the main window in which a message is written, then sent (after
// the undo delay), scheduled, kept as a draft or dropped. A send outlives the window: once the
// message is built the window closes and the send goes on in a coroutine of its own.
#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>
#include <optional>

#include "app/mail/account.h"
#include "app/ui/common/overlay.h"
#include "app/ui/composer/outgoing.h"
#include "app/ui/shell_state.h"

class QLineEdit;
class QPlainTextEdit;

namespace platform::plugins {
class FileDialogs;
class FileDrop;
class PluginRegistrar;
}  // namespace platform::plugins

namespace platform::richtext {
class RichTextController;
}

namespace velun::ui {

class AttachmentChips;
class ComposerBody;
class ComposerFields;
class ComposerTitleBar;

// The host's services the composer uses; either may be missing.
struct ComposerPlugins {
  platform::plugins::FileDialogs *dialogs = nullptr;
  platform::plugins::FileDrop *drop = nullptr;
  static ComposerPlugins lookUp(const platform::plugins::PluginRegistrar *registrar);
};

// Whether a subject and body speak of an attachment (French or English).
bool mentionsAttachment(const QString &text);
// Whether the whole message is at hand (a list row may hold only its envelope).
bool bodyLoaded(const Msg &m);
// The subject a forward opens with.
QString forwardSubject(const QString &subject);

class ComposerWindow : public Overlay {
  Q_OBJECT

 public:
  ComposerWindow(QWidget *host, ShellState &state, ComposeRequest request, ComposerPlugins plugins);
  ~ComposerWindow() override;

  // The plug-ins of windows made without them; the start-up sets the host's.
  static void setDefaultPlugins(ComposerPlugins plugins);
  static ComposerPlugins defaultPlugins();

  composer::Draft snapshot() const;
  bool hasContent() const;
  QString bodyText() const;
  bool html() const { return html_; }
  void setHtml(bool html);
  AccountPtr from() const { return from_; }
  void setFrom(AccountPtr account);
  bool withSignature() const { return withSignature_; }
  bool showCc() const { return showCc_; }
  bool dragging() const { return dragging_; }
  const QStringList &attachments() const { return attachments_; }
  void addAttachments(const QStringList &paths);
  void removeAttachment(int index);
  platform::richtext::RichTextController *editor() const { return editor_; }

  QLineEdit *toEdit() const;
  QLineEdit *ccEdit() const;
  QLineEdit *bccEdit() const;
  QLineEdit *subjectEdit() const;
  QPlainTextEdit *bodyEdit() const;

  // Each is started by its button; tests await them.
  QCoro::Task<void> send(std::optional<QDateTime> at = std::nullopt);
  QCoro::Task<void> schedule();
  QCoro::Task<void> closeAsked();
  QCoro::Task<void> addFiles();

 protected:
  void resizeEvent(QResizeEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  void build();
  void applyStyleSheet();
  void open(const ComposeRequest &request);
  void openDraft(const composer::Draft &draft);
  void openFresh(const ComposeRequest &request);
  void replaceEditor(platform::richtext::RichTextController *controller);
  void syncSwitch();
  void syncSignatureBox();
  void syncChips();
  void setShowCc(bool show);
  void setDragging(bool dragging);
  void fitCard();
  void close();

  QPointer<ShellState> state_;
  QPointer<QWidget> host_;
  ComposerPlugins plugins_;
  MsgPtr orig_;
  bool forward_ = false;
  AccountPtr from_;
  bool html_ = true;
  bool showCc_ = false;
  bool withSignature_ = true;
  bool dragging_ = false;
  bool closing_ = false;
  bool autofocusTo_ = false;
  QStringList attachments_;
  platform::richtext::RichTextController *editor_ = nullptr;

  ComposerTitleBar *titleBar_ = nullptr;
  ComposerFields *fields_ = nullptr;
  ComposerBody *body_ = nullptr;
  AttachmentChips *chips_ = nullptr;
  QWidget *dropShade_ = nullptr;
};

// Opens the composer over `host` and completes when it has closed.
QCoro::Task<void> showComposer(QWidget *host, ShellState &state, ComposeRequest request);

}  // namespace velun::ui
