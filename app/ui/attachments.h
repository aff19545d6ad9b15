#pragma once
// Attachment files: names made safe to write, the private folder they are opened from, and
// where "save all" puts them. Attachment names come from the sender, so none of them may
// choose a path, hide its real type or become an executable file.
#include <QByteArray>
#include <QHash>
#include <QString>
#include <QCoro/QCoroTask>
#include <optional>

namespace velun::ui {

inline const QString kDefaultAttachmentName = QStringLiteral("piece-jointe");

// The name an attachment is written under: what follows the last slash or backslash (and a
// drive prefix such as "C:"), without control characters or bidi controls, never hidden (a
// leading dot gets "_" before it), never a reserved device name, at most 255 bytes of UTF-8
// with its extension kept; "piece-jointe" when nothing usable remains.
QString attachmentFileName(const std::optional<QString> &name);

// The private folder attachments are written to before they are opened:
// $XDG_RUNTIME_DIR/VELUN MAIL, else "VELUN MAIL" in this user's private temporary folder;
// made 0700 and checked to be ours and not a link. "" when no such folder can be had.
QString attachmentFolder();
// Removes what an earlier run left there; done once per run, before the first use.
void cleanAttachmentFolderOnce();

// Why opening a file should be asked first: it may run a program (scripts, installers,
// launchers), or it is a web document, which the browser opens as a page of its own with its
// scripts and remote content, outside the reader's lock-down.
enum class OpenRisk { None, Program, WebPage };
OpenRisk openRisk(const QString &fileName, const QString &mediaType);

// Where "save all" writes attachments into one folder during one run. A name written earlier
// in the same run is written again (the later attachment wins); a file that was already there
// is never replaced: "name (1).ext", "name (2).ext", ... is used instead.
class SaveAllTargets {
 public:
  explicit SaveAllTargets(QString folder);
  // The path for an attachment written under `fileName` (already made safe).
  QString pathFor(const QString &fileName);

 private:
  QString folder_;
  QHash<QString, QString> chosen_;  // file name -> path written this run
};

// Writes the bytes whole (temporary file, then rename) with mode 0600, never executable,
// whatever their size. False on any failure; a full disk leaves no part of them behind.
QCoro::Task<bool> writeAttachment(QString path, QByteArray bytes);

}  // namespace velun::ui
