#include "app/mail/smtp.h"

#include <QDeadlineTimer>
#include <QStringDecoder>
#include <QUrl>
#include <exception>
#include <utility>

#include "platform/mail/net/mail_connection.h"
#include "platform/mail/mail_error.h"
#include "platform/mail/net/text.h"
#include "app/settings.h"

namespace velun {

using platform::mail::MailConnection;
using platform::mail::MailError;
using platform::mail::text;

namespace {

using namespace std::chrono_literals;

// A reply larger than this is not a reply.
constexpr qsizetype kMaxReply = 1 << 20;
// For the peer to close after QUIT, then the connection is dropped.
constexpr std::chrono::milliseconds kCloseTimeout = 5s;

MailError closedByServer() { return MailError(MailError::Kind::Socket, text("connexion fermée par le serveur")); }

// Reply text is informational: UTF-8 when it is, else each byte as Latin-1.
QString decodeLine(QByteArray bytes) {
  while (bytes.endsWith('\n') || bytes.endsWith('\r')) bytes.chop(1);
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString decoded = utf8(bytes);
  if (utf8.hasError()) decoded = QString::fromLatin1(bytes);
  return decoded;
}

// The dialogue's own words for a connection that broke or a line without end.
[[noreturn]] void rethrowReadFailure(const MailError &e) {
  if (e.kind() == MailError::Kind::Socket) throw closedByServer();
  if (e.kind() == MailError::Kind::Protocol) throw MailError(MailError::Kind::Protocol, text("server reply too long"));
  throw e;
}

bool holdsLineBreakOrNul(const QString &s) {
  return s.contains(QLatin1Char('\r')) || s.contains(QLatin1Char('\n')) || s.contains(QChar(0));
}

bool isAscii(QStringView s) {
  for (const QChar c : s)
    if (c.unicode() >= 0x80) return false;
  return true;
}

// An internationalised domain in its ASCII form (RFC 5890); empty when it has none.
QString aceDomain(const QString &domain) {
  if (isAscii(domain)) return domain;
  return QString::fromLatin1(QUrl::toAce(domain));
}

// An address as the envelope carries it (RFC 6531): the domain always in ASCII, the local
// part as it is, needing SMTPUTF8 when it is not ASCII.
struct EnvelopeAddress {
  QString text;
  bool utf8 = false;
};
EnvelopeAddress envelopeAddress(const QString &address) {
  const qsizetype at = address.lastIndexOf(QLatin1Char('@'));
  const QString local = at < 0 ? address : address.left(at);
  EnvelopeAddress e{local, !isAscii(local)};
  if (at < 0) return e;
  const QString domain = aceDomain(address.mid(at + 1));
  if (domain.isEmpty())
    throw SmtpError(tr(QStringLiteral("Le domaine de l'adresse « %1 » n'est pas valide."),
                       QStringLiteral("The domain of the address “%1” is not valid."))
                        .arg(address));
  e.text += QLatin1Char('@') + domain;
  return e;
}

bool offers(const QStringList &capabilities, QLatin1String keyword) {
  for (const QString &line : capabilities) {
    const QStringView word = QStringView(line).mid(4).trimmed();
    if (word.compare(keyword, Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

}  // namespace

SmtpError::SmtpError(const QString &m) : std::runtime_error(m.toStdString()), message(m) {}

// --- reply parsing (RFC 5321 4.2) ---------------------------------------------------------

bool SmtpReplyParser::add(const QString &line) {
  if (line.trimmed().isEmpty()) return false;
  lines_.append(line);
  return line.size() < 4 || line[3] != QLatin1Char('-');
}

SmtpReply SmtpReplyParser::reply() const {
  SmtpReply r;
  r.lines = lines_;
  if (lines_.isEmpty()) return r;
  bool ok = false;
  const int code = lines_.last().left(3).trimmed().toInt(&ok);
  r.code = ok ? code : 0;
  QStringList texts;
  texts.reserve(lines_.size());
  for (const QString &l : lines_) texts.append(l.size() > 4 ? l.mid(4) : QString());
  r.text = texts.join(QLatin1Char(' '));
  // The text ends up in error messages and logs: no terminal escapes or other controls.
  for (QChar &c : r.text)
    if (c.category() == QChar::Other_Control) c = QLatin1Char(' ');
  return r;
}

// --- the sender -----------------------------------------------------------------------------

SmtpSender::SmtpSender(ServerSettings server_, QString user_, QString password_, QString heloDomain_,
                       platform::mail::ClientOptions options_)
    : server(std::move(server_)),
      user(std::move(user_)),
      password(std::move(password_)),
      heloDomain(std::move(heloDomain_)),
      options(std::move(options_)) {}

SmtpSender::~SmtpSender() = default;

QCoro::Task<void> SmtpSender::_open() {
  socket = std::make_unique<MailConnection>(options);
  socket->setLineEnds(MailConnection::LineEnds::CrOrLf);
  // The whole log-in, not only the connect, within the connect time-out: a server that
  // answers slowly enough to dodge each line's bound still cannot hold the sender.
  socket->setPhaseDeadline(options.connectTimeout);
  const bool tls = server.security == QLatin1String("ssl");
  const quint16 port = quint16(qBound(0, server.port, 65535));
  co_await socket->connectTo(server.host, port,
                             tls ? platform::mail::SocketType::Tls : platform::mail::SocketType::Plain);
}

QCoro::Task<SmtpReply> SmtpSender::_read() {
  SmtpReplyParser parser;
  qsizetype size = 0;
  for (;;) {
    if (!socket) throw closedByServer();
    QByteArray bytes;
    try {
      // Each line within the response time-out of asking for it.
      bytes = co_await socket->readLineBefore(options.responseTimeout, kMaxReply, QDeadlineTimer(options.responseTimeout));
    } catch (const MailError &e) {
      rethrowReadFailure(e);
    }
    size += bytes.size();
    if (size > kMaxReply) {
      socket->abort();
      throw MailError(MailError::Kind::Protocol, text("server reply too long"));
    }
    const bool done = parser.add(decodeLine(std::move(bytes)));
    if (done) break;
  }
  co_return parser.reply();
}

QCoro::Task<void> SmtpSender::writeAll(QByteArray bytes) {
  if (!socket || !socket->isOpen()) throw closedByServer();
  try {
    co_await socket->write(std::move(bytes));
  } catch (const MailError &e) {
    if (e.kind() == MailError::Kind::Socket) throw closedByServer();
    throw;
  }
}

QString SmtpSender::verbOf(const QString &line) const {
  if (inAuth_) return QStringLiteral("AUTH");
  const qsizetype sp = line.indexOf(QLatin1Char(' '));
  return sp < 0 ? line : line.left(sp);
}

QCoro::Task<SmtpReply> SmtpSender::_cmd(QString line, QList<int> accepted) {
  co_await writeAll(line.toUtf8() + "\r\n");
  SmtpReply reply = co_await _read();
  if (accepted.contains(reply.code)) co_return reply;
  QString said = reply.text;
  if (inAuth_) {
    // A server that echoes what it got must not put the password into an error text.
    const QByteArray pw = password.toUtf8();
    const QByteArray plain = QByteArray(1, '\0') + user.toUtf8() + QByteArray(1, '\0') + pw;
    for (const QByteArray &secret : {pw, pw.toBase64(), plain.toBase64()})
      if (!secret.isEmpty()) said.replace(QString::fromUtf8(secret), text("***"));
  }
  throw SmtpError(verbOf(line) + text(" : ") + QString::number(reply.code) + QLatin1Char(' ') + said);
}

// Not a coroutine: a default list argument would be a temporary array kept across a
// suspension, which g++ 12 cannot compile.
QCoro::Task<SmtpReply> SmtpSender::_cmd(QString line) { return _cmd(std::move(line), QList<int>(1, 250)); }

QString SmtpSender::domainForEhlo() const {
  if (holdsLineBreakOrNul(heloDomain)) throw SmtpError(QStringLiteral("EHLO : invalid domain"));
  const QString ace = aceDomain(heloDomain);
  if (ace.isEmpty()) throw SmtpError(QStringLiteral("EHLO : invalid domain"));
  return ace;
}

QCoro::Task<QStringList> SmtpSender::_hello() {
  const SmtpReply reply = co_await _cmd(text("EHLO ") + domainForEhlo());
  co_return reply.lines;
}

QString SmtpSender::authMechanism(const QStringList &capabilities) {
  QStringList auth;
  for (const QString &l : capabilities)
    if (l.contains(QLatin1String("AUTH"), Qt::CaseInsensitive)) auth.append(l);
  const QString joined = auth.join(QLatin1Char(' ')).toUpper();
  return !joined.isEmpty() && !joined.contains(QLatin1String("PLAIN")) ? QStringLiteral("LOGIN")
                                                                       : QStringLiteral("PLAIN");
}

QCoro::Task<void> SmtpSender::_login() {
  domainForEhlo();  // refuse a bad domain before connecting
  co_await _open();
  const SmtpReply greeting = co_await _read();
  if (greeting.code != 220) throw SmtpError(QString::number(greeting.code) + QLatin1Char(' ') + greeting.text);
  QStringList capabilities = co_await _hello();
  if (server.security == QLatin1String("starttls")) {
    co_await _cmd(text("STARTTLS"), QList<int>(1, 220));
    // RFC 3207: nothing may be read before the handshake; the reader starts empty after it.
    co_await socket->startTls(server.host);
    capabilities = co_await _hello();
  }
  capabilities_ = capabilities;
  // RFC 4954 with PLAIN (RFC 4616) or LOGIN. Never logged.
  inAuth_ = true;
  if (authMechanism(capabilities) == QLatin1String("LOGIN")) {
    co_await _cmd(text("AUTH LOGIN"), QList<int>(1, 334));
    co_await _cmd(QString::fromLatin1(user.toUtf8().toBase64()), QList<int>(1, 334));
    co_await _cmd(QString::fromLatin1(password.toUtf8().toBase64()), QList<int>(1, 235));
  } else {
    const QByteArray plain = QByteArray(1, '\0') + user.toUtf8() + QByteArray(1, '\0') + password.toUtf8();
    co_await _cmd(text("AUTH PLAIN ") + QString::fromLatin1(plain.toBase64()), QList<int>(1, 235));
  }
  inAuth_ = false;
  socket->clearPhaseDeadline();
}

QByteArray SmtpSender::encodeData(const QString &message) {
  const QByteArray in = message.toUtf8();
  QByteArray out;
  out.reserve(in.size() + in.size() / 32 + 8);
  const char *data = in.constData();
  const qsizetype n = in.size();
  qsizetype start = 0;
  while (start < n) {
    qsizetype end = start;
    while (end < n && data[end] != '\r' && data[end] != '\n') ++end;
    // RFC 5321 4.5.2: a line starting with "." gets one more.
    if (data[start] == '.') out += '.';
    out.append(data + start, end - start);
    out += "\r\n";
    if (end < n && data[end] == '\r' && end + 1 < n && data[end + 1] == '\n') ++end;
    start = end + 1;
  }
  // The text's last line end is the one before the final dot.
  out += ".\r\n";
  return out;
}

void SmtpSender::checkArguments(const QString &from, const QStringList &recipients) const {
  const auto bad = [](const QString &a) {
    return holdsLineBreakOrNul(a) || a.contains(QLatin1Char('<')) || a.contains(QLatin1Char('>'));
  };
  if (bad(from)) throw SmtpError(QStringLiteral("MAIL : invalid address"));
  for (const QString &r : recipients)
    if (bad(r)) throw SmtpError(QStringLiteral("RCPT : invalid address"));
}

QCoro::Task<void> SmtpSender::send(QString message, QString from, QStringList recipients) {
  checkArguments(from, recipients);
  std::exception_ptr failure;
  try {
    co_await _login();
    // Refused here, before anything of the message is sent.
    const bool smtpUtf8 = offers(capabilities_, QLatin1String("SMTPUTF8"));
    bool needsUtf8 = false;
    const auto envelope = [&](const QString &address) {
      const EnvelopeAddress e = envelopeAddress(address);
      if (e.utf8 && !smtpUtf8)
        throw SmtpError(tr(QStringLiteral("Le serveur d'envoi n'accepte pas l'adresse internationale « %1 »."),
                           QStringLiteral("The outgoing server does not accept the international address “%1”."))
                            .arg(address));
      needsUtf8 = needsUtf8 || e.utf8;
      return e.text;
    };
    const QString envelopeFrom = envelope(from);
    QStringList envelopeTo;
    for (const QString &r : recipients) envelopeTo << envelope(r);
    QString mailFrom = text("MAIL FROM:<") + envelopeFrom + QLatin1Char('>');
    if (needsUtf8) mailFrom += text(" SMTPUTF8");
    co_await _cmd(mailFrom);
    QList<int> rcptCodes;
    rcptCodes << 250 << 251;
    for (const QString &r : envelopeTo) co_await _cmd(text("RCPT TO:<") + r + QLatin1Char('>'), rcptCodes);
    co_await _cmd(text("DATA"), QList<int>(1, 354));
    co_await writeAll(encodeData(message));
    const SmtpReply reply = co_await _read();
    if (reply.code != 250)
      throw SmtpError(text("DATA : ") + QString::number(reply.code) + QLatin1Char(' ') + reply.text);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await _close();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> SmtpSender::test() {
  std::exception_ptr failure;
  try {
    co_await _login();
  } catch (...) {
    failure = std::current_exception();
  }
  co_await _close();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> SmtpSender::_close() {
  inAuth_ = false;
  if (!socket) co_return;
  if (socket->isOpen()) {
    try {
      co_await socket->write(QByteArray("QUIT\r\n"));  // the reply is not read
    } catch (const MailError &) {
      // The dialogue is over either way: closing below is all that is left.
    }
    co_await socket->close(kCloseTimeout);
  }
  socket.reset();
}

}  // namespace velun
