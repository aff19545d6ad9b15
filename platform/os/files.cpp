#include "platform/os/files.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QHash>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

#include <cerrno>
#ifdef _WIN32
#include <QSaveFile>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace platform::os {

namespace {

// One worker runs every file job in the order they were issued, so the jobs of one path never
// overlap. Chained with QFuture::then on the shared pool instead, a job queued as the program
// ended crashed in Qt 6.4 (its continuation started while the application was going away) and
// its write was lost. What is queued is finished as the application object goes away, while
// Qt's own state still stands.
QThreadPool &jobs() {
  static QThreadPool *pool = [] {
    auto *p = new QThreadPool;
    p->setMaxThreadCount(1);
    qAddPostRoutine([] { jobs().waitForDone(); });
    return p;
  }();
  return *pool;
}

// The last job issued for each path, for waitForWrites.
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
  QFuture<void> f = QtConcurrent::run(&jobs(), std::move(job));
  const quint64 serial = ++nextSerial;
  tails().insert(key(path), Tail{f, serial});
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

bool tightenPrivateDir(const QString &dir) {
#ifdef _WIN32
  // The folder inherits the user's profile ACL.
  return QFileInfo(dir).isDir();
#else
  const QByteArray native = QFile::encodeName(dir);
  struct stat st {};
  if (dir.isEmpty() || ::stat(native.constData(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) == 0) return true;
  return ::chmod(native.constData(), st.st_mode & 0700) == 0;
#endif
}

namespace {

// What is at `path` may be replaced: nothing, or a regular file no larger than maxBytes.
bool replaceable(const QString &path, qint64 maxBytes) {
#ifdef _WIN32
  const QFileInfo info(path);
  return !info.exists() || (info.isFile() && info.size() <= maxBytes);
#else
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode) && st.st_size <= maxBytes;
#endif
}

}  // namespace

#ifndef _WIN32
namespace {

// Where a write goes before it is renamed over its target; removed unless renamed.
struct TempFile {
  QByteArray path;
  int fd = -1;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.isEmpty()) ::unlink(path.constData());
  }
  // Every byte, or false: a full disk may take part of a write and refuse the rest.
  bool writeAll(const QByteArray &data) {
    const char *p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
      const ssize_t n = ::write(fd, p, size_t(left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      left -= n;
    }
    return true;
  }
  // Flushed to the disk and closed without error; a file system that allocates late (NFS,
  // quotas) reports a full disk only here.
  bool finish() {
    const bool synced = ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    fd = -1;
    return synced && closed;
  }
};

void syncDir(const QByteArray &dir) {
  const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the rename itself has happened
  ::close(fd);
}

}  // namespace
#endif

bool writeFileWholeNow(const QString &path, const QByteArray &data, qint64 maxBytes) {
  if (data.size() > maxBytes || !replaceable(path, maxBytes)) return false;
  const QFileInfo info(path);
  if (!makePrivateDirs(info.absolutePath())) return false;
#ifdef _WIN32
  QSaveFile file(path);
  // Unbuffered: a write that does not reach the file fails here, not in a flush nobody checks.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return false;
  if (file.write(data) != data.size() || !file.flush()) {
    file.cancelWriting();
    return false;
  }
  return file.commit();
#else
  // Only once every byte is on the disk does the new file take the old one's place; until then
  // the old file stays whole and the caller learns that nothing was written.
  const QByteArray target = QFile::encodeName(info.absoluteFilePath());
  TempFile temp;
  // A short name: the target's own may already be as long as a name can be.
  temp.path = QFile::encodeName(info.absolutePath()) + "/.velun-write-XXXXXX";
  temp.fd = ::mkostemp(temp.path.data(), O_CLOEXEC);  // mode 0600
  if (temp.fd < 0) {
    temp.path.clear();
    return false;
  }
  if (!temp.writeAll(data) || !temp.finish()) return false;
  if (::rename(temp.path.constData(), target.constData()) != 0) return false;
  temp.path.clear();
  syncDir(QFile::encodeName(info.absolutePath()));
  return true;
#endif
}

namespace {

std::optional<QByteArray> readFileWholeNow(const QString &path, qint64 maxBytes) {
#ifdef _WIN32
  const QFileInfo info(path);
  if (!info.isFile() || info.size() > maxBytes) return std::nullopt;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QByteArray bytes = file.read(maxBytes + 1);
  if (file.error() != QFileDevice::NoError || bytes.size() > maxBytes) return std::nullopt;
  return bytes;
#else
  // Non-blocking: opening a pipe must not wait for a writer. What is opened is what is checked.
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maxBytes) return std::nullopt;
  QByteArray bytes;
  bytes.reserve(qsizetype(st.st_size));
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    // It may have grown since fstat.
    if (bytes.size() + n > maxBytes) return std::nullopt;
    bytes.append(chunk, n);
  }
  return bytes;
#endif
}

bool writeAsideThenWhole(const QString &path, const QByteArray &data, const QString &asidePath,
                         const QByteArray &asideData, qint64 maxBytes) {
  QString target = asidePath;
  if (QFileInfo::exists(target))
    target = asidePath + QLatin1Char('.') + QString::number(QDateTime::currentMSecsSinceEpoch());
  if (!writeFileWholeNow(target, asideData, maxBytes)) return false;
  return writeFileWholeNow(path, data, maxBytes);
}

}  // namespace

QCoro::Task<bool> writeFileWhole(QString path, QByteArray data, qint64 maxBytes) {
  auto ok = std::make_shared<bool>(false);
  auto [future, serial] = enqueue(path, [path, data, maxBytes, ok] { *ok = writeFileWholeNow(path, data, maxBytes); });
  co_await future;
  release(path, serial);
  co_return *ok;
}

QCoro::Task<bool> writeFileWhole(QString path, QByteArray data, QString asidePath, QByteArray asideData,
                                 qint64 maxBytes) {
  auto ok = std::make_shared<bool>(false);
  auto [future, serial] = enqueue(path, [path, data, asidePath, asideData, maxBytes, ok] {
    *ok = writeAsideThenWhole(path, data, asidePath, asideData, maxBytes);
  });
  co_await future;
  release(path, serial);
  co_return *ok;
}

QCoro::Task<std::optional<QByteArray>> readFileWhole(QString path, qint64 maxBytes) {
  auto result = std::make_shared<std::optional<QByteArray>>();
  auto [future, serial] = enqueue(path, [path, maxBytes, result] { *result = readFileWholeNow(path, maxBytes); });
  co_await future;
  release(path, serial);
  co_return std::move(*result);
}

bool finishFileJobs(int ms) { return jobs().waitForDone(ms); }

QCoro::Task<void> waitForWrites(QString path) {
  auto it = tails().find(key(path));
  if (it == tails().end()) co_return;
  QFuture<void> f = it->future;
  co_await f;
}

}  // namespace platform::os
