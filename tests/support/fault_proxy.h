#pragma once
// A TCP proxy on 127.0.0.1 between a client and a real server (Dovecot, the SMTP sink) that
// misbehaves on command: it stalls, trickles, cuts or resets connections, after N bytes or at
// once, and refuses new ones. It forwards on the test's own event loop, so only while that loop
// runs (QTRY_*, QCoro::waitFor, QTest::qWait).
//
//   FaultProxy proxy(dovecot.imapsPort());
//   QVERIFY(proxy.listen());
//   account->incoming.port = proxy.port();
//   proxy.cutAfter(300);   // the connection that carries the 300th byte from now is closed
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QTimer>
#include <chrono>

class QTcpSocket;

namespace testsupport {

class FaultProxy : public QObject {
  Q_OBJECT
 public:
  explicit FaultProxy(quint16 targetPort, QObject *parent = nullptr);
  ~FaultProxy() override;

  // Listens on 127.0.0.1; 0 takes a free port.
  bool listen(quint16 port = 0);
  quint16 port() const { return port_; }
  // Connections made from now on go to this port (a server started again on other ports).
  void setTargetPort(quint16 port) { target_ = port; }

  // How bytes flow from now on, in both directions of every open and later connection.
  void pass();   // at once: the state a proxy starts in
  void stall();  // held until pass() or trickle()
  void trickle(int bytes, std::chrono::milliseconds every);  // at most `bytes` per direction each `every`

  // One shot: once `bytes` more bytes have been forwarded (both directions, all connections
  // together), the connection that carried the last of them is closed, or reset for
  // resetAfter, and whatever else it holds is dropped. A later call replaces the one armed.
  void cutAfter(qint64 bytes);
  void resetAfter(qint64 bytes);
  void disarm() { budget_ = -1; }  // the armed cut or reset, if any, never fires

  // At once, every open connection: both peers see it end (FIN), or see it reset (RST).
  void cutAll();
  void resetAll();

  // New connections are refused (nothing listens on the port) until accept().
  void refuse();
  bool accept();

  int connectionsSeen() const { return seen_; }
  int openConnections() const { return int(links_.size()); }
  qint64 bytesForwarded() const { return forwarded_; }  // since listen(), both directions
  qint64 heldBytes() const;                             // read from a peer, not forwarded yet

 Q_SIGNALS:
  // An armed cutAfter or resetAfter has ended its connection.
  void tripped();

 private:
  struct Link;
  enum class Mode { pass, stall, trickle };
  enum class End { close, reset };

  void onNewConnection();
  void pump(Link *link);
  // Forwards what `from` holds for `to`, within `limit` bytes; true when the armed fault fired.
  bool forward(Link *link, QByteArray &held, QTcpSocket *to, qint64 limit);
  void end(Link *link, End how);
  void drop(Link *link);
  void tick();

  QTcpServer server_;
  quint16 port_ = 0;
  quint16 target_;
  Mode mode_ = Mode::pass;
  int trickleBytes_ = 0;
  QTimer trickleTimer_;
  qint64 budget_ = -1;  // bytes left before the armed fault; -1: none armed
  End armed_ = End::close;
  QList<Link *> links_;
  int seen_ = 0;
  qint64 forwarded_ = 0;
};

}  // namespace testsupport
