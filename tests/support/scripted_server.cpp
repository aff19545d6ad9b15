/*
 * Plays scripted conversations on a loopback port. Each accepted connection gets a Session that
 * owns its socket and plays the next script; connections beyond the scripts added get just "X".
 * step() works through the script until it must wait for a client line, a TLS handshake or a
 * timer. It resumes on readyRead, encrypted or the timer. Every line the client sends, and every
 * mismatch, is recorded on the server. Each session bumps done_ once, when its script index has
 * passed the end, and finished() compares that count with the number of scripts.
 */
#include "tests/support/scripted_server.h"

#include <QFile>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTimer>

#include "tests/support/test_support.h"

namespace testsupport {

namespace {

// Handles \r, \n and \0. Any other escaped character stands for itself, so "\\\\" gives one
// backslash. A lone backslash at the very end is kept as is.
QByteArray unescape(const QByteArray &in) {
  QByteArray out;
  for (qsizetype i = 0; i < in.size(); ++i) {
    if (in[i] == '\\' && i + 1 < in.size()) {
      const char c = in[++i];
      out += c == 'r' ? '\r' : c == 'n' ? '\n' : c == '0' ? '\0' : c;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Uses the test CA's server certificate and key, with the key read as an EC PEM key. Client
// certificates are not asked for or checked.
void configureServerTls(QSslSocket *socket) {
  QFile certFile(serverCertPath()), keyFile(serverKeyPath());
  certFile.open(QIODevice::ReadOnly);
  keyFile.open(QIODevice::ReadOnly);
  QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
  conf.setLocalCertificate(QSslCertificate(&certFile, QSsl::Pem));
  conf.setPrivateKey(QSslKey(&keyFile, QSsl::Ec, QSsl::Pem));
  conf.setPeerVerifyMode(QSslSocket::VerifyNone);
  socket->setSslConfiguration(conf);
}

}  // namespace

class ScriptedServer::Session : public QObject {
 public:
  Session(ScriptedServer *server, QSslSocket *socket, QStringList steps)
      : QObject(server), server_(server), socket_(socket), steps_(std::move(steps)) {
    // The socket is parented to the session and the session to the server, so both are deleted
    // with the server.
    socket_->setParent(this);
    connect(socket_, &QIODevice::readyRead, this, [this] { onReadable(); });
    // A finished handshake clears the wait and resumes the script at the step after "TLS".
    connect(socket_, &QSslSocket::encrypted, this, [this] {
      waitingTls_ = false;
      step();
    });
    // A disconnect counts the session as done only when its script has already been played to the
    // end.
    connect(socket_, &QAbstractSocket::disconnected, this, [this] { finish(); });
  }

  void begin(bool implicitTls) {
    if (implicitTls) {
      waitingTls_ = true;
      configureServerTls(socket_);
      socket_->startServerEncryption();
    } else {
      step();
    }
  }

 private:
  void onReadable() {
    buffer_ += socket_->readAll();
    step();
  }

  // Takes one LF-terminated line and strips a trailing CR, so both CRLF and LF are accepted. Each
  // line is added to the server's received list, including lines after the script has ended.
  bool takeLine(QByteArray *line) {
    const qsizetype nl = buffer_.indexOf('\n');
    if (nl < 0) return false;
    *line = buffer_.left(nl);
    if (line->endsWith('\r')) line->chop(1);
    buffer_.remove(0, nl + 1);
    server_->received_.append(*line);
    return true;
  }

  void step() {
    // Data arriving during a handshake or a wait only fills buffer_. It does not move the script
    // forward.
    if (waitingTls_ || waitingTimer_) return;
    while (index_ < steps_.size()) {
      const QString s = steps_[index_];
      // Everything after the three-character prefix; for "C?" this is empty and unused.
      const QByteArray arg = s.mid(3).toUtf8();
      if (s.startsWith("S: ")) {
        socket_->write(arg + "\r\n");
      } else if (s.startsWith("S~ ")) {
        socket_->write(unescape(arg));
      } else if (s.startsWith("C: ") || s == "C?") {
        QByteArray line;
        // Without a full line, index_ stays put, so the same step is tried again on the next
        // readyRead.
        if (!takeLine(&line)) return;
        if (s != "C?" && line != arg)
          server_->mismatches_.append(QStringLiteral("expected \"%1\", got \"%2\"")
                                          .arg(QString::fromUtf8(arg), QString::fromUtf8(line)));
      } else if (s == "TLS") {
        // index_ is advanced before returning, so the encrypted handler continues after this step.
        ++index_;
        // Flushing first sends the earlier replies in plain text before the handshake begins.
        socket_->flush();
        waitingTls_ = true;
        configureServerTls(socket_);
        socket_->startServerEncryption();
        return;
      } else if (s.startsWith("T ")) {
        ++index_;
        // For "T 50 abc" the second space is at index 4, which gives 50 ms and the text "abc".
        const qsizetype space = s.indexOf(' ', 2);
        trickle_ = unescape(s.mid(space + 1).toUtf8());
        trickleMs_ = s.mid(2, space - 2).toInt();
        waitingTimer_ = true;
        trickleNext();
        return;
      } else if (s.startsWith("W ")) {
        ++index_;
        waitingTimer_ = true;
        QTimer::singleShot(s.mid(2).toInt(), this, [this] {
          waitingTimer_ = false;
          step();
        });
        return;
      } else if (s == "X") {
        // Jumping to the end lets finish() count this session even though the client never closes.
        index_ = steps_.size();
        socket_->flush();
        socket_->disconnectFromHost();
        finish();
        return;
      } else if (s == "H") {
        // "H" ends the script, and every later readyRead falls straight through to the draining
        // loop below. The client's lines are recorded and dropped until it leaves.
        index_ = steps_.size();
        break;
      }
      ++index_;
    }
    // Reached at the end of the script and again on every later readyRead; finish() counts only
    // once.
    finish();
    // Past the script: keep recording whatever the client still sends.
    QByteArray line;
    while (takeLine(&line)) {
    }
  }

  void trickleNext() {
    // An empty trickle buffer or a lost connection ends the trickle, and the script goes on with
    // the next step.
    if (trickle_.isEmpty() || socket_->state() != QAbstractSocket::ConnectedState) {
      waitingTimer_ = false;
      step();
      return;
    }
    socket_->write(trickle_.left(1));
    trickle_.remove(0, 1);
    QTimer::singleShot(trickleMs_, this, [this] { trickleNext(); });
  }

  void finish() {
    // counted_ keeps done_ from growing twice when both step() and the disconnect reach here.
    if (index_ >= steps_.size() && !counted_) {
      counted_ = true;
      ++server_->done_;
    }
  }

  ScriptedServer *server_;
  QSslSocket *socket_;
  QStringList steps_;
  qsizetype index_ = 0;
  QByteArray buffer_;
  bool waitingTls_ = false;
  bool waitingTimer_ = false;
  QByteArray trickle_;
  int trickleMs_ = 0;
  bool counted_ = false;
};

ScriptedServer::ScriptedServer(QObject *parent) : QTcpServer(parent) {}
ScriptedServer::~ScriptedServer() = default;

bool ScriptedServer::listen(bool implicitTls) {
  implicitTls_ = implicitTls;
  // Port 0 lets the system pick a free port, which port() reports afterwards.
  return QTcpServer::listen(QHostAddress::LocalHost, 0);
}

void ScriptedServer::addScript(const QStringList &steps) { scripts_.append(steps); }

// Extra connections that play the fallback "X" also raise done_, which is why the test is >=
// rather than ==.
bool ScriptedServer::finished() const { return done_ >= scripts_.size(); }

void ScriptedServer::incomingConnection(qintptr socketDescriptor) {
  auto *socket = new QSslSocket;
  // A rejected descriptor is not counted as a connection and uses up no script.
  if (!socket->setSocketDescriptor(socketDescriptor)) {
    delete socket;
    return;
  }
  const QStringList steps = connections_ < scripts_.size() ? scripts_[connections_] : QStringList{"X"};
  ++connections_;
  auto *session = new Session(this, socket, steps);
  session->begin(implicitTls_);
}

}  // namespace testsupport
