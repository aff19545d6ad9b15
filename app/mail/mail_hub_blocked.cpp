// Blocked senders: the set in memory, "blocked.json", and junking their mail.
#include <QDebug>
#include <nlohmann/json.hpp>

#include "app/mail/mail_hub.h"
#include "app/settings.h"
#include "platform/mail/net/text.h"
#include "platform/os/files.h"

namespace velun {

namespace {

using platform::mail::text;

// Stores a JSON array of the addresses in the order of blocked_.
QByteArray encodeBlocked(const QStringList &blocked) {
  nlohmann::json list = nlohmann::json::array();
  for (const QString &s : blocked) list.push_back(s.toStdString());
  return QByteArray::fromStdString(list.dump());
}

// Writes of one path are queued in order, so the last write issued holds the current set.
QCoro::Task<void> writeBlocked(QString file, QByteArray bytes) {
  // A failed or throwing write is only logged. Callers never see it, and the set in memory stays
  // as it is.
  bool ok = false;
  try {
    ok = co_await platform::os::writeFileWhole(file, bytes);
  } catch (...) {
    ok = false;
  }
  if (!ok) qDebug().noquote() << text("VELUN MAIL bloqués : cannot write blocked.json");
}

// Runs detached. Errors from junk are logged, and a destroyed hub makes it do nothing.
QCoro::Task<void> junkQuietly(QPointer<MailHub> hub, QList<MsgPtr> list) {
  if (!hub) co_return;
  try {
    co_await hub->junk(list);
  } catch (...) {
    qDebug().noquote() << text("VELUN MAIL action : ") + failureText(std::current_exception());
  }
}

bool ownAddress(const QString &address, const AccountPtr &account) {
  // address must already be lower case. The message's own account is checked first, then every
  // stored account.
  if (account && account->email.toLower() == address) return true;
  for (const AccountPtr &a : AccountStore::instance().accounts())
    if (a && a->email.toLower() == address) return true;
  return false;
}

}  // namespace

QString MailHub::blockedFile() const { return dataDir() + QStringLiteral("/blocked.json"); }

QCoro::Task<void> MailHub::loadBlocked() {
  QPointer<MailHub> self(this);
  // A missing or unreadable file, bad JSON or a non-array leaves blocked_ as it is.
  const std::optional<QByteArray> bytes = co_await platform::os::readFileWhole(blockedFile());
  if (!self || !bytes) co_return;
  nlohmann::json list;
  try {
    list = nlohmann::json::parse(bytes->toStdString());
  } catch (...) {
    co_return;
  }
  if (!list.is_array()) co_return;
  for (const nlohmann::json &item : list) {
    if (!item.is_string()) co_return;  // what came before stays
    const QString address = QString::fromStdString(item.get<std::string>()).toLower();
    // Addresses are merged in lower case without duplicates, so loading twice adds nothing.
    if (!blocked_.contains(address)) blocked_.append(address);
  }
}

QCoro::Task<void> MailHub::block(MsgPtr m) {
  if (!m) co_return;
  const auto s = m->sender();
  if (!s) co_return;
  const QString address = s->address.toLower();
  // Blocking oneself would send one's own mail to the junk folder.
  if (address.isEmpty() || ownAddress(address, m->account)) co_return;
  if (!blocked_.contains(address)) blocked_.append(address);
  // The file is written before any mail is moved, so a failed move still leaves the sender
  // blocked.
  co_await writeBlocked(blockedFile(), encodeBlocked(blocked_));
  QList<MsgPtr> imap, pop;
  // Only the current list is searched. Each message whose account is not "imap", including one
  // without an account, counts as POP.
  for (const MsgPtr &x : fromSameSender(m)) {
    if (x->account && x->account->protocol == text("imap"))
      imap.append(x);
    else
      pop.append(x);
  }
  // On POP3 a move deletes for good: blocked mail there is only hidden.
  if (!pop.isEmpty()) hideLocal(pop);
  if (!imap.isEmpty()) co_await junk(imap);
}

QCoro::Task<void> MailHub::unblock(QString address) {
  // Removes the lower-cased address, so the caller's case does not matter. Unknown addresses
  // change nothing but are still written.
  blocked_.removeAll(address.toLower());
  QPointer<MailHub> self(this);
  co_await writeBlocked(blockedFile(), encodeBlocked(blocked_));
  if (self) notify();
}

void MailHub::junkBlockedFound(QList<MsgPtr> found) {
  QList<MsgPtr> imap, pop;
  for (const MsgPtr &m : std::as_const(found)) {
    // Null messages and messages without an account are skipped.
    if (!m || !m->account) continue;
    if (m->account->protocol == QLatin1String("imap"))
      imap.append(m);
    else
      pop.append(m);
  }
  if (!pop.isEmpty()) hideLocal(pop);
  // Not awaited: the caller, such as onNew, goes on while the messages move to the junk folder.
  if (!imap.isEmpty()) junkQuietly(this, imap);
}

}  // namespace velun
