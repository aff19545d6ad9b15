#pragma once
// Finds the mail servers of an address from DNS SRV records (RFC 6186) and the domain's
// autoconfig document (clientConfig XML), fetched over HTTPS only.
#include <QCoro/QCoroTask>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

#include "platform/mail/records.h"

namespace platform::mail {

struct DiscoveredServer {
  MailServer server;
  // What the server expects as user name: the part before the first "@", or the whole address.
  enum class UserName { LocalPart, EmailAddress } userName = UserName::EmailAddress;
  // The host lies outside the address's domain: the user should confirm it before it is used.
  bool outsideDomain = false;
};

struct DiscoveryResult {
  std::optional<DiscoveredServer> imap, pop3, incoming, smtp, outgoing;
  bool empty() const { return !incoming && !outgoing; }
};

struct SrvRecord {
  QString target;  // host name, with or without the final dot; "." means "no such service"
  quint16 port = 0;
  quint16 priority = 0;
  quint16 weight = 0;
};

struct DiscoveryOptions {
  // Answers an SRV query such as "_imaps._tcp.example.org"; an empty list when there is none.
  // Default: QDnsLookup against the system's resolver.
  std::function<QCoro::Task<QList<SrvRecord>>(QString)> resolveSrv;
  // Where the autoconfig document is asked for, e.g. "https://127.0.0.1:4443" (both the
  // "/mail/config-v1.1.xml" and the ".well-known" path are tried there). Default: the domain's
  // "autoconfig." host, then the domain itself with the ".well-known" path. Only https is used.
  QString autoconfigBase;
  // Extra trusted CAs (tests). Qt 6.4 then stops loading the system's roots on demand, so in
  // practice only these are trusted.
  QList<QSslCertificate> extraCaCertificates;
  std::chrono::milliseconds timeout{20000};     // for the whole discovery
  qint64 maxDocumentBytes = 128 * 1024;
};

// Never throws; an address without a usable domain, or nothing found, gives an empty result.
// With forceTls, a server that is not TLS from the start becomes the same host on 993 (IMAP),
// 995 (POP3) or 465 (SMTP).
QCoro::Task<DiscoveryResult> discover(QString email, bool forceTls, DiscoveryOptions options = {});

// Parses a clientConfig document for the address (the discovery uses it; so do the tests).
// Returns an empty result for anything malformed.
DiscoveryResult parseAutoconfig(const QByteArray &xml, const QString &email);

}  // namespace platform::mail
