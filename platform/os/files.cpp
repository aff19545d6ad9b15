#include "platform/os/files.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QHash>
#include <QSaveFile>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

#include <cerrno>
#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace platform::os {

namespace {

// The last job issued for each path; a new job starts when the previous one has ended.
struct Tail {
  QFuture<void> future;
  quint64 serial = 0;
};
QHash<QString, Tail> &tails() {
  static QHash<QString, Tail> t;
  return t;
}
quint64 nextSerial = 0;

QString key(const QString &path) { return QFileInfo(path).absoluteFilePath(); }

// Queues `job` behind every job of `path` (event-loop thread only) and returns its future.
template <typename F>
std::pair<QFuture<void>, quint64> enqueue(const QString &path, F job) {
  auto &t = tails();
  const QString k = key(path);
  QFuture<void> f;
  auto it = t.find(k);
  if (it == t.end()) {
    f = QtConcurrent::run(std::move(job));
  } else {
    // Runs whether the previous job ended well or not.
    f = it->future.then(QtFuture::Launch::Async, [job = std::move(job)](QFuture<void>) mutable { job(); });
  }
  const quint64 serial = ++nextSerial;
  t.insert(k, Tail{f, serial});
  return {f, serial};
}

void release(const QString &path, quint64 serial) {
  auto &t = tails();
  auto it = t.find(key(path));
  if (it != t.end() && it->serial == serial) t.erase(it);
}

}  // namespace

bool makePrivateDirs(const QString &dir) {
  if (dir.isEmpty()) return false;
  const QFileInfo info(dir);
  if (info.isDir()) return true;
  const QString parent = info.absoluteDir().absolutePath();
  if (parent != info.absoluteFilePath() && !makePrivateDirs(parent)) return false;
#ifdef _WIN32
  // The folder inherits the user's profile ACL.
  if (!QDir().mkdir(info.absoluteFilePath()) && !QFileInfo(dir).isDir()) return false;
#else
  const QByteArray native = QFile::encodeName(info.absoluteFilePath());
  if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) return false;
#endif
  return QFileInfo(dir).isDir();
}

bool writeFileWholeNow(const QString &path, const QByteArray &data) {
  const QFileInfo info(path);
  if (!makePrivateDirs(info.absolutePath())) return false;
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  // Before any byte goes in: QSaveFile alone gives 0666 less the umask.
  if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
    file.cancelWriting();
    return false;
  }
  if (file.write(data) != data.size()) {
    file.cancelWriting();
    return false;
  }
  return file.commit();
}

namespace {

bool writeAsideThenWhole(const QString &path, const QByteArray &data, const QString &asidePath,
                         const QByteArray &asideData) {
  QString target = asidePath;
  if (QFileInfo::exists(target))
    target = asidePath + QLatin1Char('.') + QString::number(QDateTime::currentMSecsSinceEpoch());
  if (!writeFileWholeNow(target, asideData)) return false;
  return writeFileWholeNow(path, data);
}

}  // namespace

QCoro::Task<bool> writeFileWhole(QString path, QByteArray data) {
  auto ok = std::make_shared<bool>(false);
  auto [future, serial] = enqueue(path, [path, data, ok] { *ok = writeFileWholeNow(path, data); });
  co_await future;
  release(path, serial);
  co_return *ok;
}

QCoro::Task<bool> writeFileWhole(QString path, QByteArray data, QString asidePath, QByteArray asideData) {
  auto ok = std::make_shared<bool>(false);
  auto [future, serial] = enqueue(path, [path, data, asidePath, asideData, ok] {
    *ok = writeAsideThenWhole(path, data, asidePath, asideData);
  });
  co_await future;
  release(path, serial);
  co_return *ok;
}

QCoro::Task<std::optional<QByteArray>> readFileWhole(QString path) {
  auto result = std::make_shared<std::optional<QByteArray>>();
  auto [future, serial] = enqueue(path, [path, result] {
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
      QByteArray bytes = file.readAll();
      if (file.error() == QFileDevice::NoError) *result = std::move(bytes);
    }
  });
  co_await future;
  release(path, serial);
  co_return std::move(*result);
}

QCoro::Task<void> waitForWrites(QString path) {
  auto it = tails().find(key(path));
  if (it == tails().end()) co_return;
  QFuture<void> f = it->future;
  co_await f;
}

}  // namespace platform::os
