// libFuzzer target: the SMTP client's dialogue against a server whose replies are the input's
// bytes (multi-line replies, codes, enhanced status, EHLO capabilities and the AUTH steps),
// sending one message and testing a log-in. Beside not crashing: a refused AUTH step never
// puts the password into the error text, however the server echoes it; and a reply is taken
// for a code only when its last line starts with that code.
#include <QCoro/QCoroTask>
#include <cstddef>
#include <cstdint>

#include "app/mail/smtp.h"
#include "platform/mail/mail_error.h"
#include "tests/fuzz/support/fuzz_support.h"

using namespace velun;
using namespace std::chrono_literals;

namespace {

fuzzsupport::LoopbackPeer *g_peer = nullptr;
const QString kUser = QStringLiteral("jane@example.org");
const QString kPassword = QStringLiteral("Pa55-w0rd!");

void checkNoSecret(const SmtpError &e) {
  if (!e.message.startsWith(QLatin1String("AUTH"))) return;
  const QByteArray pw = kPassword.toUtf8();
  const QByteArray plain = QByteArray(1, '\0') + kUser.toUtf8() + QByteArray(1, '\0') + pw;
  for (const QByteArray &secret : {pw, pw.toBase64(), plain.toBase64()})
    fuzzsupport::check(!e.message.contains(QString::fromLatin1(secret)), "a refused log-in shows the password",
                       e.message);
}

QCoro::Task<void> dialogue(SmtpSender *sender, bool send) {
  try {
    if (send)
      co_await sender->send(QStringLiteral("Subject: hi\r\n\r\n.line\r\nbody\r\n"), kUser,
                            {QStringLiteral("bob@example.net"), QStringLiteral("eve@example.net")});
    else
      co_await sender->test();
  } catch (const SmtpError &e) {
    checkNoSecret(e);
  } catch (const std::exception &) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzzsupport::initApp(argc, argv);
  g_peer = new fuzzsupport::LoopbackPeer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));

  // The reply reader alone, line by line as the connection cuts them.
  SmtpReplyParser parser;
  for (const QByteArray &line : input.split('\n')) {
    if (parser.add(QString::fromUtf8(line).remove(QLatin1Char('\r')))) {
      const SmtpReply r = parser.reply();
      // A code the dialogue could accept is the last line's own three digits.
      if (r.code >= 100)
        fuzzsupport::check(r.lines.last().startsWith(QString::number(r.code)), "a reply code its line does not start with",
                           r.lines.last());
      (void)SmtpSender::authMechanism(r.lines);
      parser = SmtpReplyParser();
    }
  }
  const QByteArray payload = SmtpSender::encodeData(QString::fromUtf8(input));
  fuzzsupport::check(payload.endsWith(".\r\n"), "DATA without its final dot line");

  g_peer->setReply(input);
  platform::mail::ClientOptions options;
  options.connectTimeout = 2s;
  options.responseTimeout = 2s;
  options.writeTimeout = 2s;
  options.minimumRate = 0;
  const ServerSettings server{QStringLiteral("127.0.0.1"), g_peer->port(), QStringLiteral("none")};
  const bool send = !input.isEmpty() && (quint8(input.back()) & 1);
  SmtpSender sender(server, kUser, kPassword, QStringLiteral("client.example.org"), options);
  QCoro::waitFor(dialogue(&sender, send));
  return 0;
}
