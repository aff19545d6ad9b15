#pragma once
// For tests of the real web view: a loopback HTTP server that every remote address resolves
// to (the test's main maps every host name to 127.0.0.1), counting every connection, and the
// hostile mail corpus with its remote addresses pointing at it.
#include <QByteArray>
#include <QBuffer>
#include <QImage>
#include <QList>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

#include "tests/support/test_support.h"

namespace testsupport {

class RemoteServer : public QObject {
 public:
  RemoteServer() {
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::red);
    QBuffer buffer(&png_);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket *s = server_.nextPendingConnection()) {
        ++connections;
        connect(s, &QTcpSocket::readyRead, s, [this, s] { answer(s); });
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
  quint16 port() const { return server_.serverPort(); }
  void reset() {
    connections = 0;
    paths.clear();
  }

  int connections = 0;
  QStringList paths;  // "/img/plain.png"; "TLS" for a TLS handshake

 private:
  void answer(QTcpSocket *s) {
    QByteArray &in = pending_[s];
    in += s->readAll();
    if (!in.isEmpty() && in.at(0) == 0x16) {
      paths << QStringLiteral("TLS");
      pending_.remove(s);
      s->abort();
      return;
    }
    if (!in.contains("\r\n\r\n")) return;
    const QList<QByteArray> line = in.left(in.indexOf("\r\n")).split(' ');
    const QString path = line.size() > 1 ? QString::fromLatin1(line.at(1)) : QString();
    paths << path;
    pending_.remove(s);
    QByteArray type = "image/png";
    QByteArray body = png_;
    if (path.startsWith(QLatin1String("/css/"))) {
      type = "text/css";
      body = "p{color:red}";
    } else if (!path.startsWith(QLatin1String("/img/"))) {
      type = "text/html";
      body = "<p>remote</p>";
    }
    s->write("HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + QByteArray::number(body.size()) +
             "\r\nConnection: close\r\n\r\n" + body);
    s->disconnectFromHost();
  }

  QTcpServer server_;
  QByteArray png_;
  QHash<QTcpSocket *, QByteArray> pending_;
};

// The corpus message `name` (tests/fixtures/hostile/<name>.eml) with its remote addresses on
// the server's port.
inline QByteArray hostileMail(const QString &name, quint16 port) {
  QByteArray raw = readFile(fixturesDir() + QStringLiteral("/hostile/") + name + QStringLiteral(".eml"));
  raw.replace("{{REMOTE}}", "http://remote.example:" + QByteArray::number(port));
  raw.replace("{{SECURE}}", "https://secure.example:" + QByteArray::number(port));
  return raw;
}

inline QStringList hostileCorpus() {
  return {"remote-images", "css-url",    "background-attributes", "srcset",       "link-prefetch", "meta-refresh",
          "forms",         "iframes",    "scripts",               "base-element", "tracking-pixel"};
}

}  // namespace testsupport
