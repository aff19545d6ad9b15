// Non-blocking Qt file dialogs: each dialog is opened and its result awaited, so the event loop
// keeps running while it is up.
#include "platform/plugins/file_dialogs.h"
#include "platform/plugins/native_plugins.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QStandardPaths>
#include <QCoro/QCoroSignal>

namespace platform::plugins {
namespace {

QString nameFilters(const QList<FileFilter> &filters) {
  QStringList parts;
  for (const FileFilter &f : filters) {
    QStringList globs;
    for (const QString &ext : f.extensions) globs << QStringLiteral("*.") + ext;
    parts << QStringLiteral("%1 (%2)").arg(f.label, globs.join(QLatin1Char(' ')));
  }
  return parts.join(QStringLiteral(";;"));
}

// Where files are saved to: not the program's working folder, which the user never chose.
QString saveFolder() {
  const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  if (!downloads.isEmpty() && QFileInfo(downloads).isDir()) return downloads;
  return QDir::homePath();
}

// Settles once: when the dialog finishes (it may finish again before the waiting coroutine
// runs) or when it is destroyed unfinished. It dies with the waiting frame, so a late signal
// of the dialog never reaches a coroutine that has ended.
class DialogGate : public QObject {
  Q_OBJECT
 public:
  explicit DialogGate(QFileDialog *dialog) {
    connect(dialog, &QDialog::finished, this, [this](int result) { settle(result); });
    connect(dialog, &QObject::destroyed, this, [this] { settle(QDialog::Rejected); });
  }
 Q_SIGNALS:
  void settled(int result);

 private:
  void settle(int result) {
    if (done_) return;
    done_ = true;
    Q_EMIT settled(result);
  }
  bool done_ = false;
};

// Runs the dialog and gives its selection; empty when cancelled or when the dialog went away.
QCoro::Task<QStringList> runDialog(QPointer<QFileDialog> dialog) {
  dialog->setAttribute(Qt::WA_DeleteOnClose, false);
  DialogGate gate(dialog.data());
  dialog->open();
  const int result = co_await qCoro(&gate, &DialogGate::settled);
  QStringList chosen;
  if (dialog) {
    if (result == QDialog::Accepted) chosen = dialog->selectedFiles();
    dialog->deleteLater();
  }
  co_return chosen;
}

class QtFileDialogs final : public FileDialogs {
 public:
  explicit QtFileDialogs(QWidget *view) : view_(view) {}

  QCoro::Task<std::optional<QString>> openFile(QString title, QList<FileFilter> filters) override {
    QPointer<QFileDialog> d = make(title);
    d->setFileMode(QFileDialog::ExistingFile);
    if (!filters.isEmpty()) d->setNameFilter(nameFilters(filters));
    const QStringList files = co_await runDialog(d);
    co_return first(files);
  }
  QCoro::Task<QStringList> openFiles(QString title, QList<FileFilter> filters) override {
    QPointer<QFileDialog> d = make(title);
    d->setFileMode(QFileDialog::ExistingFiles);
    if (!filters.isEmpty()) d->setNameFilter(nameFilters(filters));
    co_return co_await runDialog(d);
  }
  QCoro::Task<std::optional<QString>> chooseFolder(QString confirmText) override {
    QPointer<QFileDialog> d = make(confirmText);
    d->setFileMode(QFileDialog::Directory);
    d->setOption(QFileDialog::ShowDirsOnly, true);
    d->setLabelText(QFileDialog::Accept, confirmText);
    d->setDirectory(saveFolder());
    const QStringList files = co_await runDialog(d);
    co_return first(files);
  }
  QCoro::Task<std::optional<QString>> saveFile(QString title, QString suggestedName) override {
    QPointer<QFileDialog> d = make(title);
    d->setAcceptMode(QFileDialog::AcceptSave);
    d->setFileMode(QFileDialog::AnyFile);
    d->setDirectory(saveFolder());
    d->selectFile(suggestedName);
    const QStringList files = co_await runDialog(d);
    co_return first(files);
  }

 private:
  QFileDialog *make(const QString &title) const {
    return new QFileDialog(view_ ? view_->window() : nullptr, title);
  }
  static std::optional<QString> first(const QStringList &files) {
    if (files.isEmpty()) return std::nullopt;
    return files.first();
  }

  QPointer<QWidget> view_;
};

}  // namespace

void registerFileDialogs(PluginRegistrar *registrar) {
  if (registrar) registrar->addPlugin(std::make_unique<QtFileDialogs>(registrar->view()));
}

}  // namespace platform::plugins

#include "file_dialogs_qt.moc"
