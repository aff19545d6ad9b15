#pragma once
// Native file dialogs; none means the user cancelled.
#include "platform/plugins/plugin_api.h"
#include <QList>
#include <QCoro/QCoroTask>
#include <optional>

namespace platform::plugins {

struct FileFilter {
  QString label;
  QStringList extensions;  // without dot: {"png", "jpg"}
};

class FileDialogs : public Plugin {
 public:
  static constexpr const char *kName = "file_dialogs";
  QString name() const override { return QString::fromLatin1(kName); }

  virtual QCoro::Task<std::optional<QString>> openFile(QString title, QList<FileFilter> filters) = 0;
  virtual QCoro::Task<QStringList> openFiles(QString title, QList<FileFilter> filters) = 0;
  // The folder and save dialogs open in the user's Downloads folder, else the home folder.
  // `confirmText` is the folder dialog's title and the text of its confirm button.
  virtual QCoro::Task<std::optional<QString>> chooseFolder(QString confirmText) = 0;
  virtual QCoro::Task<std::optional<QString>> saveFile(QString title, QString suggestedName) = 0;
};

}  // namespace platform::plugins
