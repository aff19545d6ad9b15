// Reading response lines costs no allocation larger than the line: a listing of many messages
// must not allocate (or map) a large buffer per line.
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <atomic>
#include <cstddef>

#include "platform/mail/net/mail_connection.h"
#include "tests/unit/net/task_wait.h"

using namespace platform::mail;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kLarge = std::size_t(1) << 20;
std::atomic<long> g_large{0};

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (g++ ships no header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, std::size_t),
                                                         void (*free_hook)(const volatile void *));
namespace {
// The sanitizer owns malloc; it reports every allocation to this hook.
void onMalloc(const volatile void *, std::size_t size) {
  if (size > kLarge) ++g_large;
}
void onFree(const volatile void *) {}
void installCounter() { __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree); }
}  // namespace
#else
// Every malloc and realloc of the process (Qt's included) passes through here.
extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_realloc(void *, std::size_t);
void *malloc(std::size_t size) {
  if (size > kLarge) ++g_large;
  return __libc_malloc(size);
}
void *realloc(void *p, std::size_t size) {
  if (size > kLarge) ++g_large;
  return __libc_realloc(p, size);
}
}
namespace {
void installCounter() {}
}  // namespace
#endif

namespace {

// One FETCH answer line of an envelope listing, about the size a real one has.
QByteArray envelopeLine(int n) {
  const QByteArray k = QByteArray::number(n);
  return "* " + k + " FETCH (UID " + k +
         " FLAGS (\\Seen) RFC822.SIZE 20480 INTERNALDATE \"17-Jul-2026 10:00:00 +0200\" ENVELOPE "
         "(\"Fri, 17 Jul 2026 10:00:00 +0200\" \"Quarterly figures, number " + k +
         "\" ((\"Jane Sender\" NIL \"jane\" \"example.org\")) ((\"Jane Sender\" NIL \"jane\" "
         "\"example.org\")) ((\"Jane Sender\" NIL \"jane\" \"example.org\")) ((NIL NIL \"team\" "
         "\"example.net\")) NIL NIL NIL \"<" + k + "@example.org>\") BODYSTRUCTURE "
         "((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"quoted-printable\" 1200 30 NIL NIL NIL NIL)"
         "(\"application\" \"pdf\" (\"name\" \"figures.pdf\") NIL NIL \"base64\" 18000 NIL "
         "(\"attachment\" (\"filename\" \"figures.pdf\")) NIL NIL) \"mixed\" (\"boundary\" \"b1\") NIL NIL NIL))\r\n";
}

}  // namespace

class TestLineAllocations : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void listingAllocatesNothingLargePerLine();
};

void TestLineAllocations::listingAllocatesNothingLargePerLine() {
  constexpr int kMessages = 10000;
  QByteArray answer;
  for (int n = 1; n <= kMessages; ++n) answer += envelopeLine(n);
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost, 0));
  QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
    QTcpSocket *peer = server.nextPendingConnection();
    peer->write(answer);
  });
  MailConnection c{ClientOptions()};
  tasktest::await(c.connectTo(QStringLiteral("127.0.0.1"), server.serverPort(), SocketType::Plain));

  installCounter();
  const long before = g_large.load();
  qsizetype bytes = 0;
  for (int n = 1; n <= kMessages; ++n) {
    // The IMAP client's bound for one line.
    const QByteArray line = tasktest::await(c.readLine(60s, 16 * 1024 * 1024));
    bytes += line.size();
  }
  const long large = g_large.load() - before;
  QCOMPARE(bytes, answer.size());
  QVERIFY2(large <= 4, qPrintable(QStringLiteral("%1 allocations above 1 MiB for %2 lines").arg(large).arg(kMessages)));
}

QTEST_GUILESS_MAIN(TestLineAllocations)
#include "tst_line_allocations.moc"
