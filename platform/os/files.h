#pragma once
// Whole-file reads and writes off the event loop. Writes of one path run one at a time in the
// order they were issued, so the last write issued is the last one on disk. The coroutines are
// called from the event-loop thread; the file work itself runs in Qt's global thread pool.
#include <QByteArray>
#include <QString>
#include <QCoro/QCoroTask>
#include <optional>

namespace platform::os {

// Creates missing parent folders 0700, writes a temporary file and renames it over `path`
// (an interrupted write leaves the old file whole), mode 0600. False on any failure.
QCoro::Task<bool> writeFileWhole(QString path, QByteArray data);

// As above, but first writes `asideData` to `asidePath` (or, when that file exists, to
// `asidePath` + "." + epoch ms, so nothing is overwritten); `path` is written only when that
// worked. One job in `path`'s queue.
QCoro::Task<bool> writeFileWhole(QString path, QByteArray data, QString asidePath, QByteArray asideData);

// The whole file, after every write of it issued before; nullopt when missing or unreadable.
QCoro::Task<std::optional<QByteArray>> readFileWhole(QString path);

// Completes once every write of `path` issued so far has ended.
QCoro::Task<void> waitForWrites(QString path);

// The synchronous core of writeFileWhole, for code already off the event loop.
bool writeFileWholeNow(const QString &path, const QByteArray &data);
// Creates `dir` and missing parents with mode 0700.
bool makePrivateDirs(const QString &dir);

}  // namespace platform::os
