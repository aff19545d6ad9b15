#include "app/mail/smtp.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QSslSocket>
#include <QStringDecoder>
#include <QUrl>
#include <QTimer>
#include <coroutine>
#include <exception>
#include <utility>

#include "platform/mail/net/mail_connection.h"
#include "platform/mail/net/mail_error.h"

namespace velun {

using platform::mail::MailError;

// Wakes the one waiting coroutine on anything the socket does, or when its time is up. The
// resumption is always posted, never run inside a socket or timer signal, and a wake-up posted
// for a waiter that is gone (or an object that is gone) does nothing: a burst of signals can
// never resume a coroutine twice.
class SmtpSocketWake : public QObject {
 public:
  explicit SmtpSocketWake(QSslSocket *s) {
    const auto activity = [this] { schedule(true); };
    connect(s, &QIODevice::readyRead, this, activity);
    connect(s, &QIODevice::bytesWritten, this, activity);
    connect(s, &QSslSocket::encryptedBytesWritten, this, activity);
    connect(s, &QAbstractSocket::connected, this, activity);
    connect(s, &QSslSocket::encrypted, this, activity);
    connect(s, &QAbstractSocket::disconnected, this, activity);
    connect(s, &QAbstractSocket::errorOccurred, this, activity);
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] { schedule(false); });
  }

  struct Awaiter {
    SmtpSocketWake *wake;
    std::chrono::milliseconds timeout;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept {
      wake->waiter_ = h;
      wake->timer_.start(timeout);
    }
    // True on activity, false when the time ran out.
    bool await_resume() const noexcept { return wake->activity_; }
  };
  Awaiter wait(std::chrono::milliseconds timeout) { return Awaiter{this, timeout}; }

 private:
  void schedule(bool activity) {
    if (!waiter_ || scheduled_) return;
    scheduled_ = true;
    activity_ = activity;
    QMetaObject::invokeMethod(this, [this] { resumeNow(); }, Qt::QueuedConnection);
  }
  void resumeNow() {
    scheduled_ = false;
    timer_.stop();
    const std::coroutine_handle<> h = std::exchange(waiter_, {});
    if (h) h.resume();
  }

  QTimer timer_;
  std::coroutine_handle<> waiter_;
  bool scheduled_ = false;
  bool activity_ = false;
};

namespace {

SmtpTimeouts g_timeouts;
QList<QSslCertificate> g_extraCa;

// A reply larger than this is not a reply.
constexpr qsizetype kMaxReply = 1 << 20;
// Qt stops reading from the kernel beyond this: memory stays bounded against a flood.
constexpr qint64 kReadBuffer = 256 * 1024;

MailError closedByServer() {
  return MailError(MailError::Kind::Socket, QStringLiteral("connexion fermée par le serveur"));
}

std::chrono::milliseconds remaining(const QDeadlineTimer &deadline) {
  return std::chrono::milliseconds(qMax<qint64>(deadline.remainingTime(), 0));
}

// Reply text is informational: UTF-8 when it is, else each byte as Latin-1.
QString decodeLine(const QByteArray &bytes) {
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8(bytes);
  if (utf8.hasError()) text = QString::fromLatin1(bytes);
  return text;
}

bool holdsLineBreakOrNul(const QString &s) {
  return s.contains(QLatin1Char('\r')) || s.contains(QLatin1Char('\n')) || s.contains(QChar(0));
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

void SmtpLineSplitter::feed(const QByteArray &bytes) {
  if (bytes.isEmpty()) return;
  qsizetype from = 0;
  if (skipLf_ && buffered() == 0) {
    skipLf_ = false;
    if (bytes[0] == '\n') from = 1;
  }
  if (pos_ > 0 && pos_ == pending_.size()) {
    pending_.clear();
    pos_ = 0;
  }
  pending_.append(bytes.constData() + from, bytes.size() - from);
}

std::optional<QByteArray> SmtpLineSplitter::next() {
  if (skipLf_ && pos_ < pending_.size()) {
    skipLf_ = false;
    if (pending_[pos_] == '\n') ++pos_;
  }
  const char *data = pending_.constData();
  const qsizetype n = pending_.size();
  for (qsizetype i = pos_; i < n; ++i) {
    const char c = data[i];
    if (c != '\r' && c != '\n') continue;
    QByteArray line(data + pos_, i - pos_);
    pos_ = i + 1;
    if (c == '\r') {
      if (pos_ < n) {
        if (data[pos_] == '\n') ++pos_;
      } else {
        skipLf_ = true;  // the LF of this CR LF may still be on its way
      }
    }
    if (pos_ == n) {
      pending_.clear();
      pos_ = 0;
    } else if (pos_ > (1 << 16)) {
      pending_.remove(0, pos_);
      pos_ = 0;
    }
    return line;
  }
  return std::nullopt;
}

// --- the line reader ------------------------------------------------------------------------

SmtpLineReader::SmtpLineReader(QSslSocket *socket)
    : socket_(socket), wake_(std::make_unique<SmtpSocketWake>(socket)) {}

SmtpLineReader::~SmtpLineReader() = default;

bool SmtpLineReader::hasUnread() {
  if (socket_->bytesAvailable() > 0) splitter_.feed(socket_->readAll());
  return splitter_.buffered() > 0;
}

QCoro::Task<QString> SmtpLineReader::readLine(std::chrono::milliseconds timeout) {
  const QDeadlineTimer deadline(timeout);
  for (;;) {
    std::optional<QByteArray> line = splitter_.next();
    if (line) co_return decodeLine(*line);
    if (splitter_.overflow()) {
      socket_->abort();
      throw MailError(MailError::Kind::Protocol, QStringLiteral("server reply too long"));
    }
    if (socket_->bytesAvailable() > 0) {
      splitter_.feed(socket_->readAll());
      continue;
    }
    if (socket_->state() != QAbstractSocket::ConnectedState) throw closedByServer();
    if (deadline.hasExpired()) {
      socket_->abort();
      throw MailError::timedOut();
    }
    const bool fired = co_await wake_->wait(remaining(deadline));
    if (!fired) {
      socket_->abort();
      throw MailError::timedOut();
    }
  }
}

// --- the sender -----------------------------------------------------------------------------

SmtpSender::SmtpSender(ServerSettings server_, QString user_, QString password_, QString heloDomain_)
    : server(std::move(server_)),
      user(std::move(user_)),
      password(std::move(password_)),
      heloDomain(std::move(heloDomain_)) {}

SmtpSender::~SmtpSender() {
  lines.reset();
  wake_.reset();
  if (socket) socket->abort();
}

SmtpTimeouts SmtpSender::timeouts() { return g_timeouts; }
void SmtpSender::setTimeoutsForTesting(const SmtpTimeouts &t) { g_timeouts = t; }
void SmtpSender::setExtraCaCertificatesForTesting(const QList<QSslCertificate> &certs) { g_extraCa = certs; }

QCoro::Task<void> SmtpSender::_open() {
  lines.reset();
  wake_.reset();
  socket = std::make_unique<QSslSocket>();
  QSslSocket *s = socket.get();
  s->setReadBufferSize(kReadBuffer);
  wake_ = std::make_unique<SmtpSocketWake>(s);
  const bool tls = server.security == QLatin1String("ssl");
  const quint16 port = quint16(qBound(0, server.port, 65535));
  if (tls) {
    platform::mail::configureTls(*s, server.host, g_extraCa);
    s->connectToHostEncrypted(server.host, port);
  } else {
    s->connectToHost(server.host, port);
  }
  co_await settle(tls);
}

QCoro::Task<void> SmtpSender::settle(bool encrypted) {
  QSslSocket *s = socket.get();
  const QDeadlineTimer deadline(g_timeouts.connect);
  for (;;) {
    const QAbstractSocket::SocketState state = s->state();
    const bool ready = encrypted ? s->isEncrypted() : state == QAbstractSocket::ConnectedState;
    if (ready) break;
    const bool gone = state == QAbstractSocket::UnconnectedState || state == QAbstractSocket::ClosingState;
    if (s->error() != QAbstractSocket::UnknownSocketError || gone) {
      const MailError e = s->error() == QAbstractSocket::UnknownSocketError ? MailError::connectionClosed()
                                                                              : platform::mail::socketFailure(*s);
      s->abort();
      throw e;
    }
    const bool fired = co_await wake_->wait(remaining(deadline));
    if (!fired) {
      s->abort();
      throw MailError::timedOut();
    }
  }
  _attach(s);
}

void SmtpSender::_attach(QSslSocket *s) {
  if (socket.get() != s) {
    lines.reset();
    wake_.reset();
    socket.reset(s);
    wake_ = std::make_unique<SmtpSocketWake>(s);
  }
  lines = std::make_unique<SmtpLineReader>(s);
}

QCoro::Task<SmtpReply> SmtpSender::_read() {
  SmtpReplyParser parser;
  qsizetype size = 0;
  for (;;) {
    const QString line = co_await lines->readLine(g_timeouts.line);
    size += line.size() + 2;
    if (size > kMaxReply) {
      socket->abort();
      throw MailError(MailError::Kind::Protocol, QStringLiteral("server reply too long"));
    }
    const bool done = parser.add(line);
    if (done) break;
  }
  co_return parser.reply();
}

QCoro::Task<void> SmtpSender::writeAll(QByteArray bytes) {
  QSslSocket *s = socket.get();
  if (!s || s->state() != QAbstractSocket::ConnectedState) throw closedByServer();
  if (s->write(bytes) != bytes.size()) {
    s->abort();
    throw closedByServer();
  }
  // Each chunk that leaves resets the clock: only a stalled peer times out.
  while (s->bytesToWrite() > 0 || s->encryptedBytesToWrite() > 0) {
    if (s->state() != QAbstractSocket::ConnectedState) throw closedByServer();
    const bool fired = co_await wake_->wait(g_timeouts.write);
    if (!fired) {
      s->abort();
      throw MailError::timedOut();
    }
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
  QString text = reply.text;
  if (inAuth_) {
    // A server that echoes what it got must not put the password into an error text.
    const QByteArray pw = password.toUtf8();
    const QByteArray plain = QByteArray(1, '\0') + user.toUtf8() + QByteArray(1, '\0') + pw;
    for (const QByteArray &secret : {pw, pw.toBase64(), plain.toBase64()})
      if (!secret.isEmpty()) text.replace(QString::fromUtf8(secret), QStringLiteral("***"));
  }
  throw SmtpError(verbOf(line) + QStringLiteral(" : ") + QString::number(reply.code) + QLatin1Char(' ') + text);
}

// Not a coroutine: a default list argument would be a temporary array kept across a
// suspension, which g++ 12 cannot compile.
QCoro::Task<SmtpReply> SmtpSender::_cmd(QString line) { return _cmd(std::move(line), QList<int>(1, 250)); }

QString SmtpSender::domainForEhlo() const {
  if (holdsLineBreakOrNul(heloDomain)) throw SmtpError(QStringLiteral("EHLO : invalid domain"));
  bool ascii = true;
  for (const QChar c : heloDomain) ascii = ascii && c.unicode() < 0x80;
  if (ascii) return heloDomain;
  // An internationalised name goes out in its ASCII form (RFC 5890).
  const QByteArray ace = QUrl::toAce(heloDomain);
  if (ace.isEmpty()) throw SmtpError(QStringLiteral("EHLO : invalid domain"));
  return QString::fromLatin1(ace);
}

QCoro::Task<QStringList> SmtpSender::_hello() {
  const SmtpReply reply = co_await _cmd(QStringLiteral("EHLO ") + domainForEhlo());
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

// RFC 3207: after the 220 nothing may be read before the handshake; the reader starts empty.
QCoro::Task<void> SmtpSender::upgrade() {
  QSslSocket *s = socket.get();
  if (lines->hasUnread()) {
    s->abort();
    throw MailError(MailError::Kind::Protocol, QStringLiteral("tls upgrade failed: unexpected data before the handshake"));
  }
  platform::mail::configureTls(*s, server.host, g_extraCa);
  s->startClientEncryption();
  co_await settle(true);
}

QCoro::Task<void> SmtpSender::_login() {
  domainForEhlo();  // refuse a bad domain before connecting
  co_await _open();
  const SmtpReply greeting = co_await _read();
  if (greeting.code != 220)
    throw SmtpError(QString::number(greeting.code) + QLatin1Char(' ') + greeting.text);
  QStringList capabilities = co_await _hello();
  if (server.security == QLatin1String("starttls")) {
    co_await _cmd(QStringLiteral("STARTTLS"), QList<int>(1, 220));
    co_await upgrade();
    capabilities = co_await _hello();
  }
  // RFC 4954 with PLAIN (RFC 4616) or LOGIN. Never logged.
  inAuth_ = true;
  if (authMechanism(capabilities) == QLatin1String("LOGIN")) {
    co_await _cmd(QStringLiteral("AUTH LOGIN"), QList<int>(1, 334));
    co_await _cmd(QString::fromLatin1(user.toUtf8().toBase64()), QList<int>(1, 334));
    co_await _cmd(QString::fromLatin1(password.toUtf8().toBase64()), QList<int>(1, 235));
  } else {
    const QByteArray plain = QByteArray(1, '\0') + user.toUtf8() + QByteArray(1, '\0') + password.toUtf8();
    co_await _cmd(QStringLiteral("AUTH PLAIN ") + QString::fromLatin1(plain.toBase64()), QList<int>(1, 235));
  }
  inAuth_ = false;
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
    co_await _cmd(QStringLiteral("MAIL FROM:<") + from + QLatin1Char('>'));
    QList<int> rcptCodes;
    rcptCodes << 250 << 251;
    for (const QString &r : recipients) co_await _cmd(QStringLiteral("RCPT TO:<") + r + QLatin1Char('>'), rcptCodes);
    co_await _cmd(QStringLiteral("DATA"), QList<int>(1, 354));
    co_await writeAll(encodeData(message));
    const SmtpReply reply = co_await _read();
    if (reply.code != 250)
      throw SmtpError(QStringLiteral("DATA : ") + QString::number(reply.code) + QLatin1Char(' ') + reply.text);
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
  QSslSocket *s = socket.get();
  if (s->state() == QAbstractSocket::ConnectedState) {
    s->write("QUIT\r\n");  // the reply is not read
    // Flushes, then closes; a peer that takes no data is given up after a short wait.
    s->disconnectFromHost();
    const QDeadlineTimer deadline(g_timeouts.close);
    while (s->state() != QAbstractSocket::UnconnectedState && !deadline.hasExpired()) {
      const bool fired = co_await wake_->wait(remaining(deadline));
      if (!fired) break;
    }
  }
  lines.reset();
  wake_.reset();
  s->abort();
  socket.reset();
}

}  // namespace velun
