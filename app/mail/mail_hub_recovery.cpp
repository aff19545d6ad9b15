// Accounts that come back by themselves: an account in error tries again with a back-off, and at
// once when the machine's network returns; any exchange that works puts it back online.
#include <QNetworkInformation>
#include <algorithm>

#include "app/mail/mail_hub.h"

namespace velun {

void MailHub::scheduleRetry(const QString &accountId) {
  const auto it = accounts_.find(accountId);
  // One attempt waits at a time: failures meanwhile (a refresh, an action) do not add logins.
  if (it == accounts_.end() || it->state != AccountState::error || it->retryTicket) return;
  const std::chrono::milliseconds delay = it->retryDelay.count() > 0 ? it->retryDelay : timing_.retryFirst;
  it->retryDelay = std::min(delay * 2, timing_.retryMax);
  const quint64 ticket = ++retryTickets_;
  it->retryTicket = ticket;
  watchNetwork();
  QPointer<MailHub> self(this);
  timing_.after(std::min(delay, timing_.retryMax), this, [self, accountId, ticket] {
    if (self) self->retryDue(accountId, ticket);
  });
}

void MailHub::retryDue(const QString &accountId, quint64 ticket) {
  const auto it = accounts_.find(accountId);
  // Gone, disconnected and connected again, or back online meanwhile: nothing to do.
  if (it == accounts_.end() || it->retryTicket != ticket) return;
  it->retryTicket = 0;
  recover(accountId);  // detached; it ends by itself
}

void MailHub::retryNow(const QString &accountId) {
  const auto it = accounts_.find(accountId);
  if (it == accounts_.end() || it->state != AccountState::error) return;
  it->retryTicket = 0;  // the attempt that waited is dropped
  recover(accountId);
}

QCoro::Task<void> MailHub::recover(QString accountId) {
  QPointer<MailHub> self(this);
  const AccountPtr account = AccountStore::instance().byId(accountId);
  if (!account || stateOf(accountId) != AccountState::error) co_return;
  const ClientPtr client = co_await connect(account);  // a failure schedules the next attempt
  if (!self || !client) co_return;
  accountWorked(accountId);
  // The list shows what the server holds again, as a press on F5 would.
  if (viewAccounts(view_).contains(account)) co_await refresh();
}

void MailHub::accountWorked(const QString &accountId) {
  const auto it = accounts_.find(accountId);
  if (it == accounts_.end()) return;
  it->retryDelay = std::chrono::milliseconds(0);
  it->retryTicket = 0;
  if (it->state != AccountState::error) return;
  it->state = AccountState::online;
  it->error.clear();
  notify();
}

void MailHub::otherConnectionLost(const QString &accountId, const QString &failure) {
  const auto it = accounts_.find(accountId);
  if (it == accounts_.end() || it->state != AccountState::online) return;
  it->state = AccountState::error;
  it->error = failure;
  notify();
  scheduleRetry(accountId);
}

// Looked for only once an account has failed: a start with every server answering never loads it.
// Without a backend (no network manager to ask) only the back-off brings accounts back.
void MailHub::watchNetwork() {
  if (networkWatched_) return;
  networkWatched_ = true;
  if (!QNetworkInformation::instance() &&
      !QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability))
    return;
  QNetworkInformation *info = QNetworkInformation::instance();
  if (!info) return;
  const auto up = [](QNetworkInformation::Reachability r) {
    return r != QNetworkInformation::Reachability::Disconnected && r != QNetworkInformation::Reachability::Unknown;
  };
  networkUp_ = up(info->reachability());
  QObject::connect(info, &QNetworkInformation::reachabilityChanged, this, [this, up](QNetworkInformation::Reachability r) {
    const bool now = up(r);
    const bool back = now && !networkUp_;
    networkUp_ = now;
    if (back) networkBack();
  });
}

void MailHub::networkBack() {
  QStringList failed;
  for (auto it = accounts_.begin(); it != accounts_.end(); ++it) {
    if (it->state != AccountState::error) continue;
    it->retryDelay = std::chrono::milliseconds(0);  // a fresh start for the back-off
    failed.append(it.key());
  }
  for (const QString &id : std::as_const(failed)) retryNow(id);
}

}  // namespace velun
