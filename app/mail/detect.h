#pragma once
// Server detection for a new account: a table of well-known providers, then the mail
// component's autodiscovery, then probes of the usual host names on the secure ports.
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QCoro/QCoroTask>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "app/mail/account.h"
#include "platform/mail/discover/autodiscover.h"

namespace velun {

struct Detected {
  QString protocol;  // "imap" or "pop"
  ServerSettings incoming;
  ServerSettings outgoing;
  QString login;
  std::optional<QString> hint;  // key for hintText: "gmail", "yahoo", "icloud", "proton"
  // A discovered server lies outside the address's domain: the user should confirm it before
  // the password is sent there.
  bool outsideDomain = false;
};

struct KnownProvider {
  QString provider;  // whose row it is; not used otherwise
  QString incomingHost;
  QString outgoingHost;
  std::optional<QString> hint;
};

// Lower-case e-mail domain -> provider, in table order.
const QList<std::pair<QString, KnownProvider>> &_known();

struct DetectOptions {
  // Handed to autodiscovery (resolver, autoconfig address, extra CAs); its timeout is replaced
  // by discoveryTimeout.
  platform::mail::DiscoveryOptions discovery;
  std::chrono::milliseconds discoveryTimeout{20000};
  std::chrono::milliseconds probeTimeout{5000};
  QList<QSslCertificate> extraCaCertificates;  // trusted by the probes besides the system's
  // Replaces the probe (tests): true when a TLS connection to host:port can be made.
  std::function<QCoro::Task<bool>(QString host, quint16 port)> canConnect;
};

// Never throws; none when nothing was found. Probes run one after another.
QCoro::Task<std::optional<Detected>> detectServers(QString email, DetectOptions options = {});

// The advice shown for a hint key, in the current language; none for any other key.
std::optional<QString> hintText(const std::optional<QString> &key);

// Opens a TLS connection (certificate checked) and closes it at once; false on any failure.
QCoro::Task<bool> _canConnect(QString host, quint16 port, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                              QList<QSslCertificate> extraCaCertificates = {});

// The login to propose for a discovered incoming server.
QString loginFor(const platform::mail::DiscoveredServer &incoming, const QString &email);

}  // namespace velun
