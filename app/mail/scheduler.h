#pragma once
// Messages queued for a later time. The queue lives only in "scheduled.json": every examination
// reads the file, sends what is due and takes out only what was sent (or belongs to an account
// removed while the program runs). Nothing of the queue is kept in memory between examinations.
#include <QDateTime>
#include <QFuture>
#include <QHash>
#include <QPromise>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/mail/account.h"
#include "platform/mail/mime/mime_message.h"

namespace velun {

// The due time as stored: local time, "yyyy-MM-ddTHH:mm:ss.zzz", no zone. A local time that falls
// in a daylight-saving gap (an invalid QDateTime) is first moved forward out of it; none when
// `at` has no usable date and time.
std::optional<QString> formatDueTime(const QDateTime &at);
// An ISO 8601 date and time (extended or basic form, fraction of any length, optional zone; no
// zone means local time; a date alone means its midnight). A local time in a gap is moved forward
// out of it. None when the text is not such a date.
std::optional<QDateTime> parseDueTime(const QString &text);
// The local date-time for a wall-clock date and time; one that falls in a gap is read with the
// offset in force just before it (02:30 in a 02:00 -> 03:00 gap gives 03:30). Invalid only for
// an invalid date or time.
QDateTime localDateTime(QDate date, QTime time);

// The tick period, the back-off and the clock, in one place; tests shorten the one and drive
// the other.
struct SchedulerTiming {
  std::chrono::milliseconds tickPeriod{30'000};
  // After a failed send the entry waits this long before its next try, twice as long after each
  // further failure, up to retryDelayMax. Kept in memory only: a new start tries at once.
  std::chrono::milliseconds retryDelay{30'000};
  std::chrono::milliseconds retryDelayMax{30 * 60'000};
  std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
};

class Scheduler : public QObject {
  Q_OBJECT

 public:
  using Entry = nlohmann::ordered_json;
  using Entries = std::vector<Entry>;
  // Sends one message for one account; throws on any failure.
  using Sender = std::function<QCoro::Task<void>(AccountPtr, platform::mail::MimeMessagePtr)>;

  static Scheduler &instance();
  // Test only: drops the instance (its timer, clock and sender).
  static void resetForTesting();

  // Cancels a running timer, starts the periodic examination and runs one at once without
  // waiting for it. Never fails: an examination's failures stay inside it.
  void start();
  // Appends an entry for `account`, `message` and `at` (local time) and writes the file. Nothing
  // is sent here, even when `at` is past. Throws when the entry cannot be made or written. A
  // corrupt file is kept aside as scheduled.json.bad-<epoch ms> before it is replaced.
  QCoro::Task<void> add(AccountPtr account, platform::mail::MimeMessagePtr message, QDateTime at);

  // One examination of the queue. Does nothing while another one runs.
  QCoro::Task<void> _tick();
  // The file's entries; empty when the file is missing, unreadable, not JSON or not an array.
  QCoro::Task<Entries> _read();
  // Writes the entries as the whole file (compact UTF-8 JSON, 0600, folders made 0700).
  // Throws when the file cannot be written.
  QCoro::Task<void> _write(Entries entries);
  // "scheduled.json" in the data folder; empty when there is no data folder.
  QString _file() const;

  SchedulerTiming &timing() { return timing_; }
  void setSender(Sender sender) { sender_ = std::move(sender); }
  bool examining() const { return examining_; }
  // The periodic timer; none before start().
  QTimer *timer() const { return timer_; }

 Q_SIGNALS:
  // After every examination that ran, whatever its outcome.
  void examined();

 private:
  Scheduler();

  struct FileState {
    Entries entries;
    std::optional<QByteArray> unreadable;  // the bytes of a file that is not a JSON array
    bool missing = false;                   // no file, or it could not be read
  };
  // Read-modify-writes of the file take turns, in the order they were asked for; the turn ends
  // when `done` finishes or is destroyed.
  struct Turn {
    QPromise<void> done;
    QFuture<void> before;
  };
  Turn takeTurn();

  QCoro::Task<FileState> readState();
  QCoro::Task<void> examine();
  // Takes one occurrence of each of `gone` out of the file as it is now; false when the file
  // could not be rewritten.
  QCoro::Task<bool> removeFromFile(Entries gone);
  void watchAccounts();
  void noteAccounts();
  bool removedWhileRunning(const QString &id) const;
  std::chrono::milliseconds retryDelayAfter(int failures) const;

  SchedulerTiming timing_;
  Sender sender_;
  QTimer *timer_ = nullptr;
  bool examining_ = false;
  QFuture<void> fileTail_;
  // Every account id the store held while this scheduler ran.
  QSet<QString> seenAccounts_;
  QPointer<AccountStore> watched_;
  // Entries whose sending failed, by a digest of their text.
  struct Backoff {
    int failures = 0;
    QDateTime nextTry;
  };
  QHash<QByteArray, Backoff> backoff_;
  // Sent, but still in the file because it could not be rewritten (a full disk): not sent again
  // while the program runs, and taken out at the next examination that can write.
  Entries sentStillFiled_;
};

}  // namespace velun
