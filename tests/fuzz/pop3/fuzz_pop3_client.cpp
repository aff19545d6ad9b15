// libFuzzer target: the POP3 client against a server whose every session answers with the
// input's bytes (status lines, CAPA, UIDL and LIST listings, dot-stuffed messages), through
// log-in, listing, fetching and deleting. Each step opens its own session when it needs one.
#include <QCoro/QCoroTask>
#include <cstddef>
#include <cstdint>

#include "platform/mail/mime/mime_message.h"
#include "platform/mail/pop3/pop3_client.h"
#include "tests/fuzz/support/fuzz_support.h"

using namespace platform::mail;
using namespace std::chrono_literals;

namespace {

fuzzsupport::LoopbackPeer *g_peer = nullptr;

// Each step's failure is the server's doing; the next step goes on.
QCoro::Task<void> session(Pop3Client *client) {
  try {
    co_await client->connectToServer();
  } catch (const std::exception &) {
  }
  MailboxPtr inbox;
  try {
    const QList<MailboxPtr> boxes = co_await client->listMailboxes({});
    if (!boxes.isEmpty()) inbox = co_await client->select(boxes.first());
  } catch (const std::exception &) {
  }
  QList<MimeMessagePtr> page;
  try {
    page = co_await client->fetchPage(0, 40);
  } catch (const std::exception &) {
  }
  for (const MimeMessagePtr &m : page) {
    (void)m->subject();
    (void)m->from();
  }
  try {
    if (!page.isEmpty()) {
      const MimeMessagePtr whole = co_await client->fetchWhole(page.first()->meta());
      if (whole) (void)whole->bodyAsPlain();
    }
  } catch (const std::exception &) {
  }
  try {
    if (!page.isEmpty()) {
      const QList<quint32> keys{page.last()->meta().uid.value_or(1)};
      (void)co_await client->fetchWholeIfSmall(keys);
      co_await client->deleteMessages({page.first()->meta()});
    }
  } catch (const std::exception &) {
  }
  co_await client->disconnectFromServer();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzzsupport::initApp(argc, argv);
  g_peer = new fuzzsupport::LoopbackPeer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  g_peer->setReply(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
  MailAccount account;
  account.login = QStringLiteral("jane@example.org");
  account.password = QStringLiteral("s3cret");
  account.incoming = {ServerType::Pop3, QStringLiteral("127.0.0.1"), g_peer->port(), SocketType::Plain};
  ClientOptions options;
  // The peer never stalls (it ends the stream): these bound only a client that waits wrongly.
  options.connectTimeout = 2s;
  options.responseTimeout = 2s;
  options.writeTimeout = 2s;
  options.minimumRate = 0;
  Pop3Client client(account, options);
  QCoro::waitFor(session(&client));
  return 0;
}
