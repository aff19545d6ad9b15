#include "app/mail/scheduler.h"

#include "app/mail/mail_hub.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimeZone>
#include <QtDebug>
#include <QCoro/QCoroFuture>
#include <algorithm>
#include <stdexcept>
#include <string>

#include "app/settings.h"
#include "platform/mail/mime/mime_part.h"
#include "platform/os/files.h"

namespace velun {

using Json = nlohmann::ordered_json;
using platform::mail::MimeMessage;
using platform::mail::MimeMessagePtr;

namespace {

Scheduler *g_scheduler = nullptr;

// Rendered messages, attachments included, are far larger than the other state files.
constexpr qint64 kScheduledMaxBytes = 256 * 1024 * 1024;

// The wall-clock date and time in a zone given by `make`; a time in a gap is read with the offset
// in force just before the gap, else (no such offset found) it becomes the first valid minute after.
template <typename Make>
QDateTime outOfGap(QDate date, QTime time, Make make) {
  const QDateTime direct = make(date, time);
  if (direct.isValid() || !date.isValid() || !time.isValid()) return direct;
  // The wall-clock reading carried as UTC, so that it can be shifted without any zone rules.
  const QDateTime wall(date, time, Qt::UTC);
  for (int hoursBack = 1; hoursBack <= 48; ++hoursBack) {
    const QDateTime earlierWall = wall.addSecs(-3600LL * hoursBack);
    const QDateTime earlier = make(earlierWall.date(), earlierWall.time());
    if (!earlier.isValid()) continue;
    const qint64 instant = wall.toMSecsSinceEpoch() - qint64(earlier.offsetFromUtc()) * 1000;
    const QDateTime moved = QDateTime::fromMSecsSinceEpoch(instant, Qt::UTC);
    const QDateTime inZone = direct.timeSpec() == Qt::TimeZone ? moved.toTimeZone(direct.timeZone())
                                                                : moved.toLocalTime();
    if (inZone.isValid() && inZone > earlier) return inZone;
    break;
  }
  for (int minutes = 1; minutes <= 48 * 60; ++minutes) {
    const QDateTime laterWall = wall.addSecs(60LL * minutes);
    const QDateTime later = make(laterWall.date(), laterWall.time());
    if (later.isValid()) return later;
  }
  return direct;
}

QString accountIdOf(const Json &entry) {
  if (!entry.is_object()) return {};
  const auto it = entry.find("account");
  if (it == entry.end() || !it->is_string()) return {};
  return QString::fromStdString(it->get<std::string>());
}

// Due when `at` is missing, not a date, or not later than `now`.
bool isDue(const Json &entry, const QDateTime &now) {
  if (!entry.is_object()) return true;
  const auto it = entry.find("at");
  if (it == entry.end() || !it->is_string()) return true;
  const std::optional<QDateTime> at = parseDueTime(QString::fromStdString(it->get<std::string>()));
  return !at || *at <= now;
}

// The entry's message, or none when `mime` is missing, not text or not a message.
MimeMessagePtr messageOf(const Json &entry) {
  if (!entry.is_object()) return nullptr;
  const auto it = entry.find("mime");
  if (it == entry.end() || !it->is_string()) return nullptr;
  try {
    return MimeMessage::parse(QByteArray::fromStdString(it->get<std::string>()));
  } catch (const std::exception &) {
    return nullptr;
  }
}

// Compact UTF-8 JSON; throws std::runtime_error for text that is not UTF-8.
QByteArray serialise(const Scheduler::Entries &entries) {
  Json list = Json::array();
  for (const Json &e : entries) list.push_back(e);
  try {
    return QByteArray::fromStdString(list.dump());
  } catch (const Json::exception &) {
    throw std::runtime_error("the scheduled messages are not UTF-8 text");
  }
}

// Identifies an entry across examinations without keeping its message in memory.
QByteArray digestOf(const Json &entry) {
  return QCryptographicHash::hash(QByteArray::fromStdString(entry.dump(-1, ' ', false, Json::error_handler_t::replace)),
                                  QCryptographicHash::Sha256);
}

QCoro::Task<void> sendThroughHub(velun::AccountPtr account, MimeMessagePtr message) {
  co_await velun::MailHub::instance().send(std::move(account), std::move(message));
}

}  // namespace

// ---- due times ----

QDateTime localDateTime(QDate date, QTime time) {
  return outOfGap(date, time, [](QDate d, QTime t) { return QDateTime(d, t, Qt::LocalTime); });
}

std::optional<QString> formatDueTime(const QDateTime &at) {
  QDateTime local;
  if (at.isValid()) {
    local = at.toLocalTime();
  } else if (at.timeSpec() == Qt::TimeZone) {
    const QTimeZone zone = at.timeZone();
    const QDateTime moved =
        outOfGap(at.date(), at.time(), [&zone](QDate d, QTime t) { return QDateTime(d, t, zone); });
    if (moved.isValid()) local = moved.toLocalTime();
  } else {
    local = localDateTime(at.date(), at.time());
  }
  if (!local.isValid()) return std::nullopt;
  const QDate d = local.date();
  const QTime t = local.time();
  // QDateTime holds milliseconds only, so the microseconds are always zero and never written.
  return QString::asprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03d", d.year(), d.month(), d.day(), t.hour(),
                           t.minute(), t.second(), t.msec());
}

std::optional<QDateTime> parseDueTime(const QString &text) {
  // Date (extended or basic), then optionally the time with any fraction, then optionally a zone.
  static const QRegularExpression form(QStringLiteral(
      R"(^\s*([0-9]{4})(-?)([0-9]{2})\2([0-9]{2}))"
      R"((?:[Tt ]([0-9]{2})(?::?([0-9]{2})(?::?([0-9]{2})(?:[.,]([0-9]+))?)?)?)"
      R"(\s*(?:([Zz])|([+-])([0-9]{2})(?::?([0-9]{2}))?)?)?\s*$)"));
  const QRegularExpressionMatch m = form.match(text);
  if (!m.hasMatch()) return std::nullopt;
  const auto number = [&m](int group) { return m.captured(group).isEmpty() ? 0 : m.captured(group).toInt(); };
  QDate date(number(1), number(3), number(4));
  if (!date.isValid()) return std::nullopt;
  int hour = number(5);
  const int minute = number(6);
  const int second = number(7);
  const QString fraction = m.captured(8);
  int msec = fraction.isEmpty() ? 0 : fraction.left(3).leftJustified(3, QLatin1Char('0')).toInt();
  // A fraction finer than the millisecond is rounded up, so that nothing is sent early.
  const bool finer = fraction.size() > 3 && fraction.mid(3).contains(QRegularExpression(QStringLiteral("[1-9]")));
  if (hour == 24) {
    if (minute != 0 || second != 0 || msec != 0 || finer) return std::nullopt;
    hour = 0;
    date = date.addDays(1);
  }
  const QTime time(hour, minute, second, msec);
  if (!time.isValid()) return std::nullopt;

  QDateTime at;
  if (!m.captured(9).isEmpty()) {
    at = QDateTime(date, time, Qt::UTC);
  } else if (!m.captured(10).isEmpty()) {
    const int hours = number(11);
    const int minutes = number(12);
    if (hours > 23 || minutes > 59) return std::nullopt;
    const int offset = (m.captured(10) == QLatin1String("-") ? -1 : 1) * (hours * 3600 + minutes * 60);
    at = QDateTime(date, time, Qt::OffsetFromUTC, offset);
  } else {
    at = localDateTime(date, time);
  }
  if (!at.isValid()) return std::nullopt;
  if (finer) at = at.addMSecs(1);
  return at.toLocalTime();
}

// ---- Scheduler ----

Scheduler &Scheduler::instance() {
  if (!g_scheduler) g_scheduler = new Scheduler();
  return *g_scheduler;
}

void Scheduler::resetForTesting() {
  delete g_scheduler;
  g_scheduler = nullptr;
}

Scheduler::Scheduler() : fileTail_(QtFuture::makeReadyFuture()) {}

QString Scheduler::_file() const {
  const QString dir = dataDir();
  return dir.isEmpty() ? QString() : dir + QStringLiteral("/scheduled.json");
}

void Scheduler::start() {
  watchAccounts();
  noteAccounts();
  if (!timer_) {
    timer_ = new QTimer(this);
    // The examination is not awaited: it catches its own failures.
    connect(timer_, &QTimer::timeout, this, [this] { _tick(); });
  }
  timer_->stop();
  timer_->setInterval(timing_.tickPeriod);
  timer_->start();
  _tick();
}

Scheduler::Turn Scheduler::takeTurn() {
  Turn turn;
  turn.done.start();
  turn.before = std::exchange(fileTail_, turn.done.future());
  return turn;
}

QCoro::Task<Scheduler::FileState> Scheduler::readState() {
  FileState state;
  const QString path = _file();
  if (path.isEmpty()) {
    state.missing = true;
    co_return state;
  }
  const std::optional<QByteArray> bytes = co_await platform::os::readFileWhole(path, kScheduledMaxBytes);
  if (!bytes) {
    state.missing = true;
    co_return state;
  }
  bool array = false;
  try {
    Json doc = Json::parse(bytes->cbegin(), bytes->cend());
    if (doc.is_array()) {
      array = true;
      state.entries.reserve(doc.size());
      for (Json &e : doc) state.entries.push_back(std::move(e));
    }
  } catch (const Json::exception &) {
    // Not JSON: kept as unreadable just below.
  }
  if (!array && !bytes->trimmed().isEmpty()) state.unreadable = *bytes;
  co_return state;
}

QCoro::Task<Scheduler::Entries> Scheduler::_read() {
  FileState state = co_await readState();
  co_return std::move(state.entries);
}

QCoro::Task<void> Scheduler::_write(Entries entries) {
  const QString path = _file();
  if (path.isEmpty()) throw std::runtime_error("no data folder for the scheduled messages");
  const QByteArray data = serialise(entries);
  const bool ok = co_await platform::os::writeFileWhole(path, data, kScheduledMaxBytes);
  if (!ok) throw std::runtime_error("the scheduled messages could not be written");
}

QCoro::Task<void> Scheduler::add(AccountPtr account, MimeMessagePtr message, QDateTime at) {
  if (!account) throw std::invalid_argument("no account to send the scheduled message from");
  if (!message) throw std::invalid_argument("no message to schedule");
  const std::optional<QString> due = formatDueTime(at);
  if (!due) throw std::invalid_argument("the scheduled time is not a date and time");
  const QByteArray raw = message->render();
  Json entry = Json::object();
  entry["account"] = account->id.toStdString();
  entry["at"] = due->toStdString();
  entry["mime"] = raw.toStdString();
  // Refused here rather than stored with replaced bytes: the message would no longer be the same.
  serialise({entry});
  const QString path = _file();
  if (path.isEmpty()) throw std::runtime_error("no data folder for the scheduled messages");

  watchAccounts();
  seenAccounts_.insert(account->id);

  QPointer<Scheduler> self(this);
  Turn turn = takeTurn();
  co_await turn.before;
  if (!self) throw std::runtime_error("the scheduler was stopped");
  FileState state = co_await self->readState();
  if (!self) throw std::runtime_error("the scheduler was stopped");
  // A file that exists but cannot be read is not replaced: it may hold queued mail.
  if (state.missing && QFileInfo::exists(path))
    throw std::runtime_error("the scheduled messages could not be read");
  state.entries.push_back(std::move(entry));
  const QByteArray data = serialise(state.entries);
  bool ok = false;
  if (state.unreadable) {
    // A damaged queue is kept beside the new one, never silently replaced.
    const QString aside = path + QStringLiteral(".bad-") + QString::number(QDateTime::currentMSecsSinceEpoch());
    ok = co_await platform::os::writeFileWhole(path, data, aside, *state.unreadable, kScheduledMaxBytes);
  } else {
    ok = co_await platform::os::writeFileWhole(path, data, kScheduledMaxBytes);
  }
  turn.done.finish();
  // Told to the user as it stands: the queue on disk is the one from before.
  if (!ok) throw std::runtime_error((writeFailureText() + QLatin1Char('.')).toStdString());
}

QCoro::Task<bool> Scheduler::removeFromFile(Entries gone) {
  QPointer<Scheduler> self(this);
  Turn turn = takeTurn();
  co_await turn.before;
  if (!self) co_return false;
  FileState state = co_await self->readState();
  if (!self) co_return false;
  // The file as it is now: entries added since the examination read it stay.
  bool changed = false;
  for (const Json &g : gone) {
    const auto it = std::find(state.entries.begin(), state.entries.end(), g);
    if (it == state.entries.end()) continue;
    state.entries.erase(it);
    changed = true;
  }
  if (!changed) co_return true;
  bool ok = true;
  try {
    co_await self->_write(std::move(state.entries));
  } catch (const std::exception &e) {
    qWarning("scheduled messages: %s", e.what());
    ok = false;
  }
  turn.done.finish();
  co_return ok;
}

QCoro::Task<void> Scheduler::_tick() {
  // A firing during an examination does nothing, so a slow send is never started twice.
  if (examining_) co_return;
  examining_ = true;
  QPointer<Scheduler> self(this);
  try {
    co_await examine();
  } catch (const std::exception &e) {
    qWarning("scheduled messages: %s", e.what());
  } catch (...) {
    qWarning("scheduled messages: examination failed");
  }
  if (!self) co_return;
  examining_ = false;
  Q_EMIT examined();
}

QCoro::Task<void> Scheduler::examine() {
  QPointer<Scheduler> self(this);
  watchAccounts();
  noteAccounts();
  const Entries entries = co_await _read();
  if (!self || entries.empty()) co_return;
  const QDateTime now = timing_.now ? timing_.now() : QDateTime::currentDateTime();

  Entries gone;  // sent, or of an account removed meanwhile; not yet out of the file
  Entries sentBefore = self->sentStillFiled_;
  QHash<QByteArray, Backoff> backoff;  // of the entries still in the file
  for (const Json &entry : entries) {
    if (const auto it = std::find(sentBefore.begin(), sentBefore.end(), entry); it != sentBefore.end()) {
      sentBefore.erase(it);
      gone.push_back(entry);
      continue;
    }
    const QString id = accountIdOf(entry);
    const AccountPtr account = AccountStore::instance().byId(id);
    if (!account) {
      // An id the store never held while we ran stays queued: the accounts file may be damaged
      // or only partly loaded, and queued mail must not be lost for that.
      if (self->removedWhileRunning(id)) gone.push_back(entry);
      continue;
    }
    if (!isDue(entry, now)) continue;
    const QByteArray digest = digestOf(entry);
    if (const auto failed = self->backoff_.constFind(digest); failed != self->backoff_.constEnd()) {
      backoff.insert(digest, *failed);
      if (now < failed->nextTry) continue;
    }
    const MimeMessagePtr message = messageOf(entry);
    if (!message) continue;
    // Dated when it leaves, not when it was queued; its Message-ID stays the one it was given.
    const QDateTime sendTime = timing_.now ? timing_.now() : QDateTime::currentDateTime();
    message->removeHeader("Date");
    message->addHeader("Date", sendTime.toString(Qt::RFC2822Date));
    const Sender send = self->sender_ ? self->sender_ : Sender(&sendThroughHub);
    bool sent = false;
    try {
      co_await send(account, message);
      sent = true;
    } catch (const std::exception &e) {
      qWarning("scheduled message for account %s not sent: %s", qPrintable(id), e.what());
    } catch (...) {
      qWarning("scheduled message for account %s not sent", qPrintable(id));
    }
    if (!self) co_return;
    if (!sent) {
      // Stays as it is; tried again later, less and less often, so that a wrong password does
      // not log in every 30 seconds until the provider locks the account.
      Backoff &b = backoff[digest];
      ++b.failures;
      b.nextTry = now.addMSecs(self->retryDelayAfter(b.failures).count());
      continue;
    }
    backoff.remove(digest);
    gone.push_back(entry);
    // Out of the file as soon as it is sent, so that quitting during a later slow send does not
    // send it again. Delivery is at least once: a send whose final reply was lost, or a file that
    // cannot be rewritten before the program ends, sends the message again after a restart.
    const bool removed = co_await self->removeFromFile(gone);
    if (!self) co_return;
    if (removed) gone.clear();
  }
  // Entries that left the file leave their back-off too.
  self->backoff_ = std::move(backoff);
  if (!gone.empty()) {
    const bool removed = co_await self->removeFromFile(gone);
    if (!self) co_return;
    if (removed) gone.clear();
  }
  self->sentStillFiled_ = std::move(gone);
}

std::chrono::milliseconds Scheduler::retryDelayAfter(int failures) const {
  std::chrono::milliseconds delay = timing_.retryDelay;
  for (int i = 1; i < failures && delay < timing_.retryDelayMax; ++i) delay *= 2;
  return std::min(delay, timing_.retryDelayMax);
}

void Scheduler::watchAccounts() {
  AccountStore *store = &AccountStore::instance();
  if (watched_ == store) return;
  watched_ = store;
  connect(store, &AccountStore::changed, this, [this] { noteAccounts(); });
}

void Scheduler::noteAccounts() {
  for (const AccountPtr &a : AccountStore::instance().accounts())
    if (a) seenAccounts_.insert(a->id);
}

bool Scheduler::removedWhileRunning(const QString &id) const {
  return seenAccounts_.contains(id) && !AccountStore::instance().byId(id);
}

}  // namespace velun
