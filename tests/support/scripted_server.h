#pragma once
// A scripted peer on 127.0.0.1 for what real servers never do: cut replies, silence, garbage,
// bytes injected before TLS. Each accepted connection plays the next script, line by line:
//   "S: text"   send text + CRLF            "S~ text"  send text as is (no CRLF; \r \n escapes allowed)
//   "C: text"   expect exactly this line from the client (without CRLF); a mismatch is recorded
//   "C?"        read one line, whatever it is
//   "TLS"       start TLS as the server (the test CA's localhost certificate)
//   "W ms"      wait           "X"  close the connection      "H"  hang: read and drop until the client leaves
//   "T ms text" trickle text as is (escapes as for "S~"), one byte every ms milliseconds
// After the last step the connection stays open, reading and recording, until the client closes it.
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTcpServer>

namespace testsupport {

class ScriptedServer : public QTcpServer {
  Q_OBJECT
 public:
  explicit ScriptedServer(QObject *parent = nullptr);
  ~ScriptedServer() override;

  // implicitTls: start TLS as soon as a client connects (IMAPS, POP3S, SMTPS).
  bool listen(bool implicitTls = false);
  quint16 port() const { return serverPort(); }

  void addScript(const QStringList &steps);  // one script per connection, in order
  QList<QByteArray> received() const { return received_; }  // every client line, without CRLF
  QStringList mismatches() const { return mismatches_; }     // "expected X, got Y"
  int connectionsSeen() const { return connections_; }
  bool finished() const;  // every script played to its end

 protected:
  void incomingConnection(qintptr socketDescriptor) override;

 private:
  class Session;
  QList<QStringList> scripts_;
  QList<QByteArray> received_;
  QStringList mismatches_;
  int connections_ = 0;
  int done_ = 0;
  bool implicitTls_ = false;
  friend class Session;
};

}  // namespace testsupport
