/*
 * Sets up each hub test. resetMailState clears the hub, account store, settings and data folder.
 * freshHub then pins the hub's clock to a fixed moment and installs a client factory that builds
 * FakeMailClients on whichever server the test's pick returns. addFakeAccount stores a local
 * account and waits for the store to finish before returning it.
 */
#include "tests/unit/hub_fake/hub_fixture.h"

#include "app/settings.h"
#include "tests/support/test_support.h"
#include "tests/unit/net/task_wait.h"

namespace hubfake {

void resetMailState() {
  using namespace velun;
  MailHub::resetForTesting();
  AccountStore::resetForTesting();
  Settings::resetForTesting();
  resetDataDirForTesting();
  // Going on would write test accounts and settings into that folder.
  if (!testsupport::removeTestDataDir(dataDir())) qFatal("hub tests need the folders of run-isolated.sh");
}

velun::MailHub &freshHub(const QDateTime &now, ServerPick pick) {
  using namespace velun;
  resetMailState();
  MailHub &hub = MailHub::instance();
  hub.timing().now = [now] { return now; };
  hub.setClientFactory([pick](QString, MailAccount account, ClientOptions options) {
    std::shared_ptr<FakeMailServer> server = pick(account, options);  // before the moves below
    auto *c = new FakeMailClient(std::move(server), std::move(account), std::move(options));
    // The client is released through the event loop rather than deleted at once, so a client
    // dropped from inside one of its own signals or steps is not destroyed beneath it.
    return ClientPtr(c, [](MailClient *p) { p->deleteLater(); });
  });
  Settings::instance().update(SettingsUpdate{.lang = QStringLiteral("en")});
  return hub;
}

velun::AccountPtr addFakeAccount(const QString &id, const QString &protocol) {
  auto a = std::make_shared<velun::Account>();
  a->id = id;
  a->email = id + QStringLiteral("@example.org");
  a->protocol = protocol;
  a->incoming.host = QStringLiteral("127.0.0.1");
  a->outgoing.host = QStringLiteral("127.0.0.1");
  // Waits for the store's add to finish, so the account is already known when the test calls into
  // the hub.
  tasktest::await(velun::AccountStore::instance().add(a));
  return a;
}

}  // namespace hubfake
