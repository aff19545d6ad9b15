#pragma once
// The start of every hub test: a fresh hub whose clients are fake, and fake accounts.
#include <QDateTime>
#include <functional>
#include <memory>

#include "app/mail/account.h"
#include "app/mail/mail_hub.h"
#include "tests/unit/hub_fake/fake_mail.h"

namespace hubfake {

// Which fake server a client the hub makes talks to.
using ServerPick = std::function<std::shared_ptr<FakeMailServer>(const MailAccount &, const ClientOptions &)>;

// Forgets the hub, the accounts, the settings and the data folder; stops the test binary when
// that folder lies outside the test's own temporary folder.
void resetMailState();

// resetMailState, then a new hub whose clock stands at
// `now`, its clients are FakeMailClients of the server `pick` chooses, and texts are English.
velun::MailHub &freshHub(const QDateTime &now, ServerPick pick);

// Adds "<id>@example.org" on 127.0.0.1 to the account store.
velun::AccountPtr addFakeAccount(const QString &id, const QString &protocol = QStringLiteral("imap"));

}  // namespace hubfake
