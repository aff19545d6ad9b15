// The IMAP session: connection, TLS, greeting, capabilities, login, and the turns that keep
// one command on the wire at a time.
#include "platform/mail/imap/imap_client.h"

#include <QDebug>
#include <QPointer>
#include <QTimer>
#include <memory>

#include "platform/mail/imap/imap_util.h"
#include "platform/mail/imap/modified_utf7.h"
#include "platform/mail/net/mail_connection.h"
#include "platform/mail/net/signal_wait.h"

namespace platform::mail {

using imaputil::K;

namespace {

// What one command may gather besides what a sink consumes: far above any real answer (a LIST
// of every mailbox, one SEARCH line), far below what a hostile flood would need.
constexpr qsizetype kMaxKeptUntagged = 200000;

void keep(ImapResult *result, ImapResponse r) {
  if (result->untagged.size() >= kMaxKeptUntagged) throw MailError(K::Protocol, text("response too large"));
  result->untagged.append(std::move(r));
}

// RFC 4616: authzid NUL authcid NUL password, in base64.
QByteArray plainToken(const MailAccount &a) {
  return (QByteArray(1, '\0') + a.login.toUtf8() + QByteArray(1, '\0') + a.password.toUtf8()).toBase64();
}

}  // namespace

ImapClient::ImapClient(MailAccount account, ClientOptions options, QObject *parent)
    : MailClient(std::move(account), std::move(options), parent) {}

ImapClient::~ImapClient() {
  // Waits resume through this object's event queue: once it is gone, whatever still waited on it
  // is never resumed (nothing touches freed memory). disconnectFromServer() first ends it all.
  state_ = State::Destroyed;
  if (conn_) {
    conn_->disconnect(this);
    conn_->abort();
  }
  conn_.reset();
}

bool ImapClient::isConnected() const { return live() && conn_ && conn_->isOpen(); }

bool ImapClient::hasCapability(const QString &name) const { return caps_.contains(name.toUpper().toLatin1()); }

void ImapClient::setCapabilities(const QList<ImapValue> &values) {
  caps_.clear();
  for (const ImapValue &v : values)
    if (v.isAtom()) caps_.insert(v.bytes.toUpper());
}

void ImapClient::checkAlive() const {
  if (destroyed() || !conn_ || !conn_->isOpen()) throw MailError::connectionClosed();
}

void ImapClient::endSession() {
  if (!live()) return;
  state_ = State::Ended;
  Q_EMIT connectionLost();
}

void ImapClient::dropSession() {
  if (conn_) conn_->abort();
  endSession();
}

QCoro::Task<void> ImapClient::leaveIdle() {
  while (idling()) {
    Q_EMIT wake();
    if (!idling()) break;
    co_await signalWait(this, &ImapClient::idleEnded);
  }
}

QCoro::Task<ImapResponse> ImapClient::readResponse() {
  for (;;) {
    ImapResponse r;
    const auto st = parser_.next(&r);
    if (st == ImapResponseParser::Status::Response) {
      co_await breathe();
      co_return r;
    }
    if (st == ImapResponseParser::Status::Error)
      throw MailError(K::Protocol, text("malformed response: ") + parser_.errorText());
    checkAlive();
    const qsizetype want = parser_.literalBytesWanted();
    QByteArray bytes;
    if (want > 0) {
      bytes = co_await conn_->readExact(qMin<qsizetype>(want, 1 << 20), options_.responseTimeout);
    } else {
      bytes = co_await conn_->readLine(options_.responseTimeout, 16 * 1024 * 1024);
    }
    parser_.feed(bytes);
  }
}

QCoro::Task<void> ImapClient::breathe() {
  if (std::chrono::steady_clock::now() - lastBreath_ < kBreathEvery) co_return;
  // Any later wake-up will do: a zero time-out lets the queued events run first.
  co_await signalWait(this, &ImapClient::wake, std::chrono::milliseconds(0));
  lastBreath_ = std::chrono::steady_clock::now();
}

void ImapClient::handleUntagged(const ImapResponse &r) {
  if (r.status == "BYE") {
    // While closing it answers our LOGOUT; otherwise the server is ending the session.
    if (state_ == State::Connecting)
      state_ = State::Ended;
    else if (state_ != State::Closing)
      endSession();
    return;
  }
  if (r.code == "CAPABILITY") setCapabilities(r.codeArgs);
  if (r.name == "CAPABILITY") setCapabilities(r.values);
  if (!selected_ || !r.number) return;
  if (r.name == "EXISTS") {
    exists_ = *r.number;
    selected_->messageCount = int(qMin<quint32>(exists_, quint32(std::numeric_limits<int>::max())));
  } else if (r.name == "EXPUNGE") {
    if (exists_ > 0) --exists_;
    if (*r.number <= announced_ && announced_ > 0) --announced_;
    selected_->messageCount = int(qMin<quint32>(exists_, quint32(std::numeric_limits<int>::max())));
  }
}

bool ImapClient::takeResponse(ImapResponse r, const QByteArray &tag, const UntaggedSink &sink, ImapResult *result) {
  if (r.kind == ImapResponse::Kind::Tagged) {
    if (r.tag != tag) throw MailError(K::Protocol, text("unexpected tagged response"));
    result->status = r.status;
    result->code = r.code;
    result->codeArgs = r.codeArgs;
    result->text = r.humanText();
    return true;
  }
  handleUntagged(r);
  if (!sink || !sink(r)) keep(result, std::move(r));
  return false;
}

QByteArray ImapClient::nextTag() { return "a" + QByteArray::number(++tagCounter_); }

QCoro::Task<ImapResult> ImapClient::runHeld(ImapCommand command, UntaggedSink sink) {
  checkAlive();
  const QByteArray tag = nextTag();
  QList<ImapCommand::Piece> pieces = command.render(tag, caps_.contains("LITERAL+"));
  ImapResult r = co_await exchange(tag, std::move(pieces), std::move(sink));
  co_return r;
}

QCoro::Task<ImapResult> ImapClient::exchange(QByteArray tag, QList<ImapCommand::Piece> pieces, UntaggedSink sink) {
  checkAlive();
  ImapResult result;
  try {
    for (const ImapCommand::Piece &piece : pieces) {
      co_await conn_->write(piece.bytes);
      if (!piece.awaitContinuation) break;
      // Nothing else goes out until the server says "+" (or refuses the command).
      bool finished = false;
      for (;;) {
        ImapResponse r = co_await readResponse();
        if (r.kind == ImapResponse::Kind::Continuation) break;
        finished = takeResponse(std::move(r), tag, sink, &result);
        if (finished) break;
      }
      if (finished) co_return result;
    }
  } catch (const MailError &) {
    dropSession();
    throw;
  }
  ImapResult answer = co_await answerTo(tag, std::move(sink));
  co_return answer;
}

QCoro::Task<ImapResult> ImapClient::answerTo(QByteArray tag, UntaggedSink sink) {
  ImapResult result;
  try {
    bool finished = false;
    while (!finished) {
      ImapResponse r = co_await readResponse();
      if (r.kind == ImapResponse::Kind::Continuation) throw MailError(K::Protocol, text("unexpected continuation"));
      finished = takeResponse(std::move(r), tag, sink, &result);
    }
  } catch (const MailError &) {
    dropSession();
    throw;
  }
  co_return result;
}

QCoro::Task<ImapResult> ImapClient::run(ImapCommand command, UntaggedSink sink) {
  const TurnQueue::Turn turn = co_await turns_.take();
  co_await leaveIdle();
  ImapResult r = co_await runHeld(std::move(command), std::move(sink));
  co_return r;
}

QCoro::Task<ImapResult> ImapClient::execute(ImapCommand command, UntaggedSink sink) {
  ImapResult r = co_await run(std::move(command), std::move(sink));
  if (!r.ok()) throw imaputil::refused(r.text, "command refused");
  co_return r;
}

// ---- session ----

// RFC 3501 6.1.1 CAPABILITY, unless the answer carried them already (RFC 3501 7.1).
QCoro::Task<void> ImapClient::refreshCapabilities(ImapResult fromAnswer) {
  if (fromAnswer.code == "CAPABILITY") {
    setCapabilities(fromAnswer.codeArgs);
    co_return;
  }
  ImapResult r = co_await runHeld(ImapCommand("CAPABILITY"));
  if (!r.ok()) throw imaputil::refused(r.text, "capability refused");
}

// RFC 3501 6.2.2 AUTHENTICATE PLAIN (RFC 4616; initial response inline with SASL-IR, RFC 4959),
// else RFC 3501 6.2.3 LOGIN. A server that disables LOGIN (RFC 3501 7.2.1) still takes
// AUTHENTICATE once the connection is encrypted; in clear text the password is never sent then.
QCoro::Task<void> ImapClient::login() {
  const bool loginDisabled = caps_.contains("LOGINDISABLED");
  if (loginDisabled && !conn_->isEncrypted())
    throw MailError(K::Unsupported, text("the server accepts sign-in only over an encrypted connection"));
  ImapResult r;
  if (loginDisabled || caps_.contains("AUTH=PLAIN")) {
    const QByteArray tag = nextTag();
    QList<ImapCommand::Piece> pieces;
    if (caps_.contains("SASL-IR")) {
      pieces.append({tag + " AUTHENTICATE PLAIN " + plainToken(account_) + "\r\n", false});
    } else {
      pieces.append({tag + " AUTHENTICATE PLAIN\r\n", true});
      pieces.append({plainToken(account_) + "\r\n", false});
    }
    r = co_await exchange(tag, std::move(pieces), {});
  } else {
    ImapCommand cmd("LOGIN");
    cmd.string(account_.login.toUtf8()).string(account_.password.toUtf8());
    r = co_await runHeld(std::move(cmd));
  }
  if (!r.ok()) throw MailError(K::Auth, r.text.isEmpty() ? text("login rejected") : r.text);
  co_await refreshCapabilities(r);
}

// RFC 2971 ID and RFC 2342 NAMESPACE, each only when offered. Neither depends on the other's
// answer: both go out at once (RFC 3501 5.5).
QCoro::Task<void> ImapClient::afterLogin() {
  const bool sendId = options_.sendId && caps_.contains("ID") && !ImapCommand::needsLiteral(options_.idName.toUtf8()) &&
                      !ImapCommand::needsLiteral(options_.idVersion.toUtf8());
  const bool askNamespace = caps_.contains("NAMESPACE");
  QByteArray out, idTag, nsTag;
  if (sendId) {
    idTag = nextTag();
    out += idTag + " ID (\"name\" " + ImapCommand::quote(options_.idName.toUtf8()) + " \"version\" " +
           ImapCommand::quote(options_.idVersion.toUtf8()) + ")\r\n";
  }
  if (askNamespace) {
    nsTag = nextTag();
    out += nsTag + " NAMESPACE\r\n";
  }
  if (out.isEmpty()) co_return;
  checkAlive();
  try {
    co_await conn_->write(out);
  } catch (const MailError &) {
    dropSession();
    throw;
  }
  if (sendId) co_await answerTo(idTag, {});  // an answer of NO changes nothing
  if (!askNamespace) co_return;
  const ImapResult ns = co_await answerTo(nsTag, {});
  for (const ImapResponse &u : ns.untagged) {
    if (u.name != "NAMESPACE" || u.values.isEmpty()) continue;
    const ImapValue &personal = u.values[0];
    if (personal.isList() && !personal.items.isEmpty() && personal.items[0].isList() &&
        !personal.items[0].items.isEmpty())
      personalPrefix_ = decodeMailboxName(personal.items[0].items[0].bytes);
  }
}

// RFC 3501 7.1.1/7.1.4 greeting, 6.2.1 STARTTLS, then login.
QCoro::Task<void> ImapClient::connectToServer() {
  if (conn_) {
    conn_->disconnect(this);
    conn_->abort();
    conn_.reset();
  }
  parser_.reset();
  caps_.clear();
  state_ = State::Connecting;
  selected_.reset();
  exists_ = announced_ = 0;
  conn_ = std::make_unique<MailConnection>(options_);
  QObject::connect(conn_.get(), &MailConnection::readActivity, this, &ImapClient::wake);
  QObject::connect(conn_.get(), &MailConnection::closed, this, [this] { endSession(); });
  // The whole phase is bounded, not only each silence: a server trickling its greeting byte by
  // byte must not hold the caller (and those queued behind it) for ever.
  const auto expired = std::make_shared<bool>(false);
  MailConnection *connection = conn_.get();
  const QPointer<QTimer> phase = new QTimer(connection);
  phase->setSingleShot(true);
  QObject::connect(phase, &QTimer::timeout, connection, [connection, expired] {
    *expired = true;
    connection->abort();
  });
  phase->start(options_.connectTimeout);
  const TurnQueue::Turn turn = co_await turns_.take();
  const MailServer server = account_.incoming;
  try {
    co_await conn_->connectTo(server.host, server.port, server.socket);
    const ImapResponse greeting = co_await readResponse();
    if (greeting.status == "BYE")
      throw MailError(K::Refused, greeting.humanText().isEmpty() ? text("server closed the session")
                                                                  : greeting.humanText());
    // "+OK" is a POP3 server's greeting: the account names POP3's port (or the wrong protocol).
    if (greeting.kind == ImapResponse::Kind::Continuation && greeting.text.startsWith("OK"))
      throw MailError(K::Protocol, text("unexpected greeting: this port speaks POP3, not IMAP"));
    if (greeting.kind != ImapResponse::Kind::Untagged || (greeting.status != "OK" && greeting.status != "PREAUTH"))
      throw MailError(K::Protocol, text("unexpected greeting"));
    const bool preauth = greeting.status == "PREAUTH";
    const bool mustUpgrade = server.socket == SocketType::StartTls;
    if (preauth && mustUpgrade)
      throw MailError(K::Protocol, text("starttls impossible: session opened without encryption"));
    ImapResult greet;
    greet.code = greeting.code;
    greet.codeArgs = greeting.codeArgs;
    co_await refreshCapabilities(greet);
    const bool upgrade =
        mustUpgrade || (server.socket == SocketType::PlainUpgradable && !preauth && caps_.contains("STARTTLS"));
    if (upgrade) {
      if (!caps_.contains("STARTTLS")) throw MailError(K::Unsupported, text("starttls not offered"));
      ImapResult r = co_await runHeld(ImapCommand("STARTTLS"));
      if (!r.ok()) throw MailError(K::Protocol, text("starttls refused"));
      if (parser_.bufferedBytes() > 0)
        throw MailError(K::Protocol, text("tls upgrade failed: unexpected data before the handshake"));
      co_await conn_->startTls(server.host);
      caps_.clear();
      co_await refreshCapabilities(ImapResult());
    }
    if (!preauth) co_await login();
    co_await afterLogin();
    if (state_ != State::Connecting || !conn_->isOpen()) throw MailError::connectionClosed();
    state_ = State::Ready;
    delete phase;
  } catch (const MailError &) {
    delete phase;
    if (conn_) conn_->abort();
    if (!destroyed()) state_ = State::Ended;
    if (*expired) throw MailError::timedOut();
    throw;
  }
}

// RFC 3501 6.1.3 LOGOUT.
QCoro::Task<void> ImapClient::disconnectFromServer() {
  try {
    co_await stopWatch();
  } catch (const std::exception &e) {
    qDebug() << "imap: watch not stopped cleanly before logout:" << e.what();
  }
  if (conn_ && conn_->isOpen() && live()) {
    state_ = State::Closing;
    try {
      co_await run(ImapCommand("LOGOUT"));
    } catch (const std::exception &) {
      // The connection is closed below whatever the server answered.
    }
  }
  if (!destroyed()) state_ = State::Offline;
  selected_.reset();
  if (conn_) co_await conn_->close(std::chrono::milliseconds(2000));
}

}  // namespace platform::mail
