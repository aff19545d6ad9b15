#pragma once
// Whole-file reads and writes off the event loop. Writes of one path run one at a time in the
// order they were issued, so the last write issued is the last one on disk. The coroutines are
// called from the event-loop thread; the file work itself runs on one worker thread of its own,
// which finishes what is queued when the application object is destroyed.
#include <QByteArray>
#include <QString>
#include <QCoro/QCoroTask>
#include <limits>
#include <optional>

namespace platform::os {

// The most a state file (settings, accounts, queues, caches) is read or written with: a file
// that is larger, or is not a regular file (a pipe, a device, a folder), is unreadable, and it
// is never replaced either, since it may hold what could not be read.
inline constexpr qint64 kDataFileMaxBytes = 8 * 1024 * 1024;
// For files that are not state, such as pictures: only the regular-file rule applies.
inline constexpr qint64 kNoSizeLimit = std::numeric_limits<qint64>::max();

// Creates missing parent folders 0700, writes a temporary file beside `path` and renames it
// over `path` only once every byte is written, flushed to the disk and closed without error:
// a full disk or an interrupted write leaves the old file whole. Mode 0600. False on any
// failure, and when `data` is larger than maxBytes or what is at `path` is unreadable by the
// rule above.
QCoro::Task<bool> writeFileWhole(QString path, QByteArray data, qint64 maxBytes = kDataFileMaxBytes);

// As above, but first writes `asideData` to `asidePath` (or, when that file exists, to
// `asidePath` + "." + epoch ms, so nothing is overwritten); `path` is written only when that
// worked. One job in `path`'s queue.
QCoro::Task<bool> writeFileWhole(QString path, QByteArray data, QString asidePath, QByteArray asideData,
                                 qint64 maxBytes = kDataFileMaxBytes);

// The whole file, after every write of it issued before; nullopt when missing or unreadable
// (not a regular file, or larger than maxBytes). Never waits on a pipe or a device.
QCoro::Task<std::optional<QByteArray>> readFileWhole(QString path, qint64 maxBytes = kDataFileMaxBytes);

// Completes once every write of `path` issued so far has ended.
QCoro::Task<void> waitForWrites(QString path);
// Blocks until every file job issued so far has ended, or `ms` went by (false): for the last
// write as the program closes.
bool finishFileJobs(int ms);

// The synchronous core of writeFileWhole, for code already off the event loop.
bool writeFileWholeNow(const QString &path, const QByteArray &data, qint64 maxBytes = kDataFileMaxBytes);
// Creates `dir` and missing parents with mode 0700.
bool makePrivateDirs(const QString &dir);
// An existing folder of ours that others may enter or read is closed to them (0700). False
// when `dir` is not such a folder or its mode cannot be changed; true when it needs nothing.
bool tightenPrivateDir(const QString &dir);

}  // namespace platform::os
