#pragma once
// What the fuzz targets share: one Qt application per process with a private data folder, a
// way to report a broken property, and a loopback peer that answers with the input's bytes.
#include <QByteArray>
#include <QSslCertificate>
#include <QString>
#include <atomic>
#include <mutex>
#include <thread>

namespace fuzzsupport {

enum class App { Core, Gui };
// Once, from LLVMFuzzerInitialize: the application object, offscreen; APPDATA and the temp
// folder in a fresh private folder below TMPDIR (removed when the process ends normally).
void initApp(int *argc, char ***argv, App kind = App::Core);
QString dataRoot();  // the private folder of this process

// A property does not hold: says which, with the offending text, and aborts so that libFuzzer
// keeps the input.
[[noreturn]] void broken(const char *property, const QString &detail = {});
inline void check(bool holds, const char *property, const QString &detail = {}) {
  if (!holds) broken(property, detail);
}

// A server on 127.0.0.1 that writes `reply` to each client as soon as it connects, then ends
// its half of the connection; what the client sends is read and dropped. The client sees the
// bytes in order and then the end of the stream, whatever it sent: the same input always
// gives the same dialogue.
class LoopbackPeer {
 public:
  LoopbackPeer();
  ~LoopbackPeer();
  quint16 port() const { return port_; }
  void setReply(const QByteArray &reply);

 private:
  void serve();
  int listener_ = -1;
  quint16 port_ = 0;
  std::mutex mutex_;
  QByteArray reply_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// An HTTPS server on 127.0.0.1 in this thread's event loop, with a certificate of its own for
// 127.0.0.1 (trust caCertificate()): each client, once secured, gets `reply` and is closed.
class TlsPeer {
 public:
  TlsPeer();
  ~TlsPeer();
  quint16 port() const;
  QSslCertificate caCertificate() const;
  void setReply(const QByteArray &reply);

 private:
  struct State;
  State *state_;
};

}  // namespace fuzzsupport
