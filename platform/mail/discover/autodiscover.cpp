/*
 * Finds an address's mail servers from two sources run side by side: six DNS SRV look-ups started
 * at once, and autoconfig documents fetched over HTTPS one URL after another. The first document
 * yielding a server is parsed into per-type slots (IMAP, POP3, SMTP). SRV answers, read in
 * preference order until the shared deadline, fill only the slots the document left empty.
 * Optional forcing to TLS follows, then incoming and outgoing are chosen. Malformed input,
 * failures and exceptions end in an empty or partial result rather than an error.
 */
#include "platform/mail/discover/autodiscover.h"

#include <QCoro/QCoroSignal>
#include <QDeadlineTimer>
#include <QDnsLookup>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QUrl>
#include <QXmlStreamReader>
#include <algorithm>
#include <memory>

#include "platform/mail/net/signal_wait.h"

namespace platform::mail {

namespace {

using namespace std::chrono_literals;

struct Address {
  // Everything before the first "@".
  QString local;
  QString domain;  // lower case, ASCII (IDN in its ACE form)
};

// Accepts at most 253 characters in labels of 1 to 63 characters made of a-z, 0-9, hyphen or
// underscore, not starting or ending with a hyphen; upper case fails, so callers lower-case first.
// Example: "mail.example.org" passes, "-mail.example.org" and "a..b" fail.
bool validHostName(const QString &host) {
  if (host.isEmpty() || host.size() > 253) return false;
  const QStringList labels = host.split(QLatin1Char('.'));
  for (const QString &label : labels) {
    if (label.isEmpty() || label.size() > 63) return false;
    if (label.startsWith(QLatin1Char('-')) || label.endsWith(QLatin1Char('-'))) return false;
    for (const QChar c : label) {
      const bool ok = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                      c == QLatin1Char('-') || c == QLatin1Char('_');
      if (!ok) return false;
    }
  }
  return true;
}

// Lower case, ACE form, without a final dot; empty when it is not a usable host name.
QString normalHost(QString host) {
  host = host.trimmed();
  if (host.endsWith(QLatin1Char('.'))) host.chop(1);
  // Example: " Mail.Example.org. " is trimmed, loses its final dot, and becomes "mail.example.org"
  // in ACE and lower case. A name QUrl::toAce cannot convert comes back empty and fails
  // validHostName.
  const QString ace = QString::fromLatin1(QUrl::toAce(host)).toLower();
  return validHostName(ace) ? ace : QString();
}

std::optional<Address> splitAddress(const QString &email) {
  const qsizetype at = email.lastIndexOf(QLatin1Char('@'));
  // No "@", or one at the very start, means no local part and no address.
  if (at <= 0) return std::nullopt;
  Address a;
  a.local = email.left(email.indexOf(QLatin1Char('@')));
  // A control character or DEL anywhere in the address rejects it.
  for (const QChar c : email)
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) return std::nullopt;
  // The domain follows the last "@" and must contain a dot, so "user@localhost" is refused.
  a.domain = normalHost(email.mid(at + 1));
  if (a.domain.isEmpty() || !a.domain.contains(QLatin1Char('.'))) return std::nullopt;
  return a;
}

bool inDomain(const QString &host, const QString &domain) {
  // The leading dot keeps look-alikes out: "imap.example.org" is in "example.org",
  // "badexample.org" is not.
  return host == domain || host.endsWith(QLatin1Char('.') + domain);
}

quint16 tlsPort(ServerType type) {
  switch (type) {
    case ServerType::Imap: return 993;
    case ServerType::Pop3: return 995;
    case ServerType::Smtp: return 465;
  }
  return 0;
}

// Plain and STARTTLS share the non-TLS ports: IMAP 143, POP3 110, SMTP submission 587.
quint16 defaultPort(ServerType type, SocketType socket) {
  if (socket == SocketType::Tls) return tlsPort(type);
  switch (type) {
    case ServerType::Imap: return 143;
    case ServerType::Pop3: return 110;
    case ServerType::Smtp: return 587;
  }
  return 0;
}

// incoming: IMAP before POP3; outgoing: SMTP.
void choosePreferred(DiscoveryResult &r) {
  r.incoming = r.imap ? r.imap : r.pop3;
  r.outgoing = r.smtp;
}

// Moves an optional server to implicit TLS on its type's TLS port, keeping the host; an empty
// optional or one already on TLS is left as is.
void forceTlsOn(std::optional<DiscoveredServer> &s) {
  if (!s || s->server.socket == SocketType::Tls) return;
  s->server.socket = SocketType::Tls;
  s->server.port = tlsPort(s->server.type);
}

// ---- autoconfig document ----

struct ParsedServer {
  QString kind;  // "imap", "pop3", "smtp"
  QString hostname, port, socketType, username;
  QStringList authentication;
};

// Passing either bound rejects the whole document rather than truncating it.
constexpr int kMaxDepth = 16;
constexpr int kMaxServers = 64;

// Turns one parsed entry into a server, or nothing when its type, authentication, socket type,
// host or port is unusable.
std::optional<DiscoveredServer> toDiscovered(const ParsedServer &p, const Address &addr) {
  DiscoveredServer d;
  if (p.kind == QLatin1String("imap")) d.server.type = ServerType::Imap;
  else if (p.kind == QLatin1String("pop3")) d.server.type = ServerType::Pop3;
  else if (p.kind == QLatin1String("smtp")) d.server.type = ServerType::Smtp;
  else return std::nullopt;

  // Only plain user-name/password authentication is spoken.
  if (!p.authentication.isEmpty()) {
    // An empty authentication list is accepted; a non-empty one must name one of these two.
    const bool usable = std::any_of(p.authentication.begin(), p.authentication.end(), [](const QString &a) {
      return a == QLatin1String("password-cleartext") || a == QLatin1String("plain");
    });
    if (!usable) return std::nullopt;
  }

  // Compared case-insensitively; PLAIN or an absent value become PlainUpgradable.
  const QString socket = p.socketType.trimmed().toUpper();
  if (socket == QLatin1String("SSL")) d.server.socket = SocketType::Tls;
  else if (socket == QLatin1String("STARTTLS")) d.server.socket = SocketType::StartTls;
  else if (socket == QLatin1String("PLAIN") || socket.isEmpty()) d.server.socket = SocketType::PlainUpgradable;
  else return std::nullopt;

  QString host = p.hostname.trimmed();
  // Example: "imap.%EMAILDOMAIN%" for an address at example.org gives "imap.example.org"; any
  // other placeholder, left with its "%", rejects the entry.
  host.replace(QLatin1String("%EMAILDOMAIN%"), addr.domain);
  if (host.contains(QLatin1Char('%'))) return std::nullopt;
  d.server.host = normalHost(host);
  if (d.server.host.isEmpty()) return std::nullopt;

  // No port: the default for type and socket, e.g. IMAP over SSL gets 993. A given port must parse
  // and lie in 1..65535.
  if (p.port.trimmed().isEmpty()) {
    d.server.port = defaultPort(d.server.type, d.server.socket);
  } else {
    bool ok = false;
    const uint port = p.port.trimmed().toUInt(&ok);
    if (!ok || port == 0 || port > 65535) return std::nullopt;
    d.server.port = quint16(port);
  }

  // Only the exact placeholder %EMAILLOCALPART% selects the local part; any other value, empty
  // included, means the whole address.
  d.userName = p.username.trimmed() == QLatin1String("%EMAILLOCALPART%") ? DiscoveredServer::UserName::LocalPart
                                                                         : DiscoveredServer::UserName::EmailAddress;
  d.outsideDomain = !inDomain(d.server.host, addr.domain);
  return d;
}

// Reads the children of one incomingServer/outgoingServer element.
bool readServer(QXmlStreamReader &xml, ParsedServer &s) {
  // Runs until readNextStartElement meets this server element's end tag and consumes it, which is
  // why the caller lowers its depth afterwards.
  while (xml.readNextStartElement()) {
    const QStringView name = xml.name();
    if (name == QLatin1String("hostname") || name == QLatin1String("port") || name == QLatin1String("socketType") ||
        name == QLatin1String("username") || name == QLatin1String("authentication")) {
      // A child element inside a value becomes a parse error, which ends the whole parse.
      const QString text = xml.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
      if (xml.hasError()) return false;
      if (name == QLatin1String("hostname")) s.hostname = text;
      else if (name == QLatin1String("port")) s.port = text;
      else if (name == QLatin1String("socketType")) s.socketType = text;
      else if (name == QLatin1String("username")) s.username = text;
      else if (s.authentication.size() < 16) s.authentication.append(text.trimmed());
    } else {
      // Unknown children are skipped with everything nested in them.
      xml.skipCurrentElement();
    }
  }
  return !xml.hasError();
}

}  // namespace

// Walks tokens by hand, tracking depth: the root must be clientConfig, only the first
// emailProvider at depth 2 is read, and only its direct incomingServer and outgoingServer children
// become entries.
DiscoveryResult parseAutoconfig(const QByteArray &data, const QString &email) {
  const std::optional<Address> addr = splitAddress(email);
  if (!addr) return {};
  QXmlStreamReader xml(data);
  QList<ParsedServer> servers;
  int depth = 0;
  bool inProvider = false, sawRoot = false, providerDone = false;
  while (!xml.atEnd()) {
    const QXmlStreamReader::TokenType token = xml.readNext();
    // A DTD or entity reference rejects the document outright, so no entity is ever expanded.
    if (token == QXmlStreamReader::DTD || token == QXmlStreamReader::EntityReference) return {};
    if (token == QXmlStreamReader::EndElement) {
      --depth;
      // Closing the first emailProvider marks it done; later providers fall to the skip branch.
      if (depth == 1 && inProvider) {
        inProvider = false;
        providerDone = true;
      }
      continue;
    }
    if (token != QXmlStreamReader::StartElement) continue;
    if (++depth > kMaxDepth) return {};
    const QStringView name = xml.name();
    if (depth == 1) {
      if (name != QLatin1String("clientConfig")) return {};
      sawRoot = true;
    } else if (depth == 2 && name == QLatin1String("emailProvider") && !providerDone) {
      inProvider = true;
    } else if (depth == 3 && inProvider &&
               (name == QLatin1String("incomingServer") || name == QLatin1String("outgoingServer"))) {
      if (servers.size() >= kMaxServers) return {};
      ParsedServer s;
      s.kind = xml.attributes().value(QLatin1String("type")).toString().trimmed().toLower();
      if (!readServer(xml, s)) return {};
      // An outgoingServer counts only when its type is smtp, an incomingServer only when it is
      // not; mismatched entries are read and dropped.
      if (name == QLatin1String("outgoingServer") ? s.kind == QLatin1String("smtp") : s.kind != QLatin1String("smtp"))
        servers.append(s);
      --depth;  // readServer consumed the end element
    } else if (depth >= 2) {
      // skipCurrentElement also consumes the end tag, so depth is lowered here instead of in the
      // EndElement branch.
      xml.skipCurrentElement();
      --depth;
    }
  }
  // A document that ended early or had no root yields an empty result.
  if (xml.hasError() || !sawRoot) return {};

  DiscoveryResult r;
  for (const ParsedServer &p : servers) {
    const std::optional<DiscoveredServer> d = toDiscovered(p, *addr);
    if (!d) continue;
    // Entries are mapped in document order; each type keeps its first usable one.
    std::optional<DiscoveredServer> &slot =
        d->server.type == ServerType::Imap ? r.imap : d->server.type == ServerType::Pop3 ? r.pop3 : r.smtp;
    if (!slot) slot = d;  // the document lists servers by preference
  }
  choosePreferred(r);
  return r;
}

namespace {

// ---- HTTPS ----

// Counts what a reply delivers and aborts it once it passes the limit.
class SizeGuard : public QObject {
 public:
  // Parented to the reply, the guard dies with it. It checks the announced Content-Length once
  // headers arrive and the received count as data comes, aborting at the first excess.
  SizeGuard(QNetworkReply *reply, qint64 limit) : QObject(reply), reply_(reply), limit_(limit) {
    connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
      const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
      if (length.isValid() && length.toLongLong() > limit_) tooBig();
    });
    connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64) {
      if (received > limit_) tooBig();
    });
  }
  bool exceeded() const { return exceeded_; }

 private:
  void tooBig() {
    // Both checks may trip for one reply; the flag keeps the abort to one call and lets the caller
    // tell a size abort from other failures.
    if (exceeded_) return;
    exceeded_ = true;
    reply_->abort();
  }
  QNetworkReply *reply_;
  qint64 limit_;
  bool exceeded_ = false;
};

// With unique_ptr, leaving the coroutine schedules deleteLater instead of deleting the object on
// the spot.
struct LaterDeleter {
  void operator()(QObject *o) const {
    if (o) o->deleteLater();
  }
};

// Both URLs must be https with the same host, compared case-insensitively, and the same port, a
// missing one counting as 443.
bool sameOrigin(const QUrl &a, const QUrl &b) {
  return a.scheme() == QLatin1String("https") && b.scheme() == QLatin1String("https") &&
         a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port(443) == b.port(443);
}

QCoro::Task<std::optional<QByteArray>> fetchDocument(QNetworkAccessManager *nam, QUrl url,
                                                     QList<QSslCertificate> extraCa, QDeadlineTimer deadline,
                                                     qint64 limit) {
  const QUrl origin = url;
  // At most four requests, the first and up to three redirects; a fourth redirect ends in nothing.
  // Each round re-reads the time left and stops once the deadline has passed.
  for (int hop = 0; hop < 4; ++hop) {
    const qint64 remaining = deadline.remainingTime();
    if (remaining <= 0 || url.scheme() != QLatin1String("https")) co_return std::nullopt;
    QNetworkRequest request(url);
    // Redirects are followed by hand below so each target can be checked; cache and cookies are
    // bypassed so no stored state shapes or keeps the answer.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    // Qt's transfer timeout is the time left, capped at 60 s, alongside the wait below.
    request.setTransferTimeout(int(std::min<qint64>(remaining, 60000)));
    if (!extraCa.isEmpty()) {
      QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
      conf.addCaCertificates(extraCa);
      request.setSslConfiguration(conf);
    }
    std::unique_ptr<QNetworkReply, LaterDeleter> reply(nam->get(request));
    // Owned by the reply through its parent.
    auto *guard = new SizeGuard(reply.get(), limit);
    if (!reply->isFinished()) {
      // The reply outlives this frame (deleted later): a signalWait never resumes a finished coroutine.
      const bool fired = co_await signalWait(reply.get(), &QNetworkReply::finished,
                                             std::chrono::milliseconds(std::max<qint64>(deadline.remainingTime(), 1)));
      // Timed out: the reply is aborted, and the checks below then find no usable answer.
      if (!fired && !reply->isFinished()) reply->abort();
    }
    if (guard->exceeded()) co_return std::nullopt;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      // Parsed strictly and resolved against the current URL, so a relative Location stays on this
      // host.
      const QUrl location(QString::fromUtf8(reply->rawHeader("Location")).trimmed(), QUrl::StrictMode);
      const QUrl next = url.resolved(location);
      // A redirect may only move within the same HTTPS origin.
      if (!next.isValid() || !sameOrigin(origin, next)) co_return std::nullopt;
      url = next;
      continue;
    }
    if (reply->error() != QNetworkReply::NoError || status != 200) co_return std::nullopt;
    // Reading one byte past the limit tells a body exactly at the limit from a larger one the
    // guard missed.
    QByteArray body = reply->read(limit + 1);
    if (body.size() > limit) co_return std::nullopt;
    co_return body;
  }
  co_return std::nullopt;
}

QList<QUrl> autoconfigUrls(const QString &base, const Address &addr, const QString &email) {
  const QString query = QStringLiteral("emailaddress=") + QString::fromLatin1(QUrl::toPercentEncoding(email));
  const QString mainPath = QStringLiteral("/mail/config-v1.1.xml");
  const QString wellKnownPath = QStringLiteral("/.well-known/autoconfig/mail/config-v1.1.xml");
  QList<QUrl> urls;
  auto add = [&](const QString &origin, const QString &path) {
    QUrl u(origin + path, QUrl::StrictMode);
    u.setQuery(query, QUrl::StrictMode);
    // URLs that fail strict parsing or are not https are left out, so the list may hold fewer than
    // two.
    if (u.isValid() && u.scheme() == QLatin1String("https")) urls.append(u);
  };
  if (base.isEmpty()) {
    add(QStringLiteral("https://autoconfig.") + addr.domain, mainPath);
    add(QStringLiteral("https://") + addr.domain, wellKnownPath);
  } else {
    QString origin = base;
    while (origin.endsWith(QLatin1Char('/'))) origin.chop(1);
    add(origin, mainPath);
    add(origin, wellKnownPath);
  }
  return urls;
}

// ---- DNS SRV ----

QCoro::Task<QList<SrvRecord>> systemSrv(QString name) {
  // The look-up lives in this frame and has its own 20 s limit, apart from the discovery's
  // deadline; a timed-out or failed look-up gives an empty list.
  QDnsLookup lookup(QDnsLookup::SRV, name);
  lookup.lookup();
  if (!lookup.isFinished()) {
    const auto fired = co_await qCoro(&lookup, &QDnsLookup::finished, 20s);
    if (!fired) {
      lookup.abort();
      co_return {};
    }
  }
  QList<SrvRecord> out;
  if (lookup.error() != QDnsLookup::NoError) co_return out;
  for (const QDnsServiceRecord &r : lookup.serviceRecords())
    out.append(SrvRecord{r.target(), r.port(), r.priority(), r.weight()});
  co_return out;
}

// Holds one look-up's answer, so that the discovery can stop waiting for it at its deadline
// while the look-up itself runs to its end.
class SrvSlot : public QObject {
  Q_OBJECT
 public:
  // Set before finished is emitted, so a waiter arriving after the signal reads done instead of
  // waiting.
  bool done = false;
  QList<SrvRecord> records;
 Q_SIGNALS:
  void finished();
};

// Holds the slot by shared pointer so the answer has somewhere to land after discoverImpl stops
// waiting and returns. A throwing resolver counts as no records.
QCoro::Task<> runLookup(std::shared_ptr<SrvSlot> slot, std::function<QCoro::Task<QList<SrvRecord>>(QString)> resolve,
                        QString name) {
  try {
    QList<SrvRecord> records = co_await resolve(name);
    slot->records = std::move(records);
  } catch (...) {
    slot->records.clear();
  }
  slot->done = true;
  Q_EMIT slot->finished();
}

struct SrvService {
  const char *prefix;
  ServerType type;
  SocketType socket;
};

// In order of preference within each kind.
constexpr SrvService kServices[] = {
    {"_imaps._tcp.", ServerType::Imap, SocketType::Tls},
    {"_imap._tcp.", ServerType::Imap, SocketType::PlainUpgradable},
    {"_pop3s._tcp.", ServerType::Pop3, SocketType::Tls},
    {"_pop3._tcp.", ServerType::Pop3, SocketType::PlainUpgradable},
    {"_submissions._tcp.", ServerType::Smtp, SocketType::Tls},
    {"_submission._tcp.", ServerType::Smtp, SocketType::PlainUpgradable},
};

// RFC 2782 order: lowest priority first, then the heaviest weight; "." means "not offered".
std::optional<DiscoveredServer> bestRecord(QList<SrvRecord> records, const SrvService &service, const Address &addr) {
  // The stable sort keeps the resolver's order among records equal in priority and weight; weight
  // only ranks.
  std::stable_sort(records.begin(), records.end(), [](const SrvRecord &a, const SrvRecord &b) {
    return a.priority != b.priority ? a.priority < b.priority : a.weight > b.weight;
  });
  for (const SrvRecord &r : records) {
    const QString target = r.target.trimmed();
    // A "." or empty target reached before any usable record ends the search with nothing.
    if (target == QLatin1String(".") || target.isEmpty()) return std::nullopt;
    const QString host = normalHost(target);
    // Unusable hosts and port 0 are skipped in favour of the next record.
    if (host.isEmpty() || r.port == 0) continue;
    DiscoveredServer d;
    d.server = MailServer{service.type, host, r.port, service.socket};
    // SRV says nothing about user names, so the whole address is assumed.
    d.userName = DiscoveredServer::UserName::EmailAddress;
    d.outsideDomain = !inDomain(host, addr.domain);
    return d;
  }
  return std::nullopt;
}

QCoro::Task<DiscoveryResult> discoverImpl(QString email, bool forceTls, DiscoveryOptions options) {
  const std::optional<Address> addr = splitAddress(email);
  if (!addr) co_return DiscoveryResult{};
  const QDeadlineTimer deadline(options.timeout);
  auto resolve = options.resolveSrv ? options.resolveSrv : std::function(systemSrv);

  // The look-ups run while the autoconfig documents are fetched.
  QList<std::shared_ptr<SrvSlot>> slots;
  // All six look-ups start now without being awaited; slots stays index-aligned with kServices,
  // which the merge loop relies on.
  for (const SrvService &service : kServices) {
    auto slot = std::make_shared<SrvSlot>();
    slots.append(slot);
    runLookup(slot, resolve, QString::fromLatin1(service.prefix) + addr->domain);
  }

  DiscoveryResult result;
  std::unique_ptr<QNetworkAccessManager, LaterDeleter> nam(new QNetworkAccessManager);
  const QList<QUrl> urls = autoconfigUrls(options.autoconfigBase, *addr, email);
  for (qsizetype i = 0; i < urls.size(); ++i) {
    // The first source may not eat the whole budget: a silent host would starve the others.
    QDeadlineTimer budget = deadline;
    // Example: with 20 s left and two URLs, the first fetch gets at most 10 s and the last
    // whatever then remains.
    if (i + 1 < urls.size()) budget = std::min(deadline, QDeadlineTimer(deadline.remainingTime() / 2));
    const std::optional<QByteArray> document =
        co_await fetchDocument(nam.get(), urls[i], options.extraCaCertificates, budget, options.maxDocumentBytes);
    if (!document) continue;
    DiscoveryResult parsed = parseAutoconfig(*document, email);
    // The first document yielding an incoming or outgoing server wins; later URLs are not fetched.
    if (!parsed.empty()) {
      result = std::move(parsed);
      break;
    }
  }

  // A document that names both sides is complete: DNS is not waited for.
  DiscoveryResult srv;
  const bool complete = (result.imap || result.pop3) && result.smtp;
  // Slots are visited in kServices order, each waited on only while the shared deadline lasts; a
  // type's first slot with a usable record wins, so _imaps beats _imap.
  for (qsizetype i = 0; i < slots.size() && !complete; ++i) {
    const std::shared_ptr<SrvSlot> &slot = slots[i];
    if (!slot->done && deadline.remainingTime() > 0) {
      const bool fired = co_await signalWait(slot.get(), &SrvSlot::finished,
                                             std::chrono::milliseconds(std::max<qint64>(deadline.remainingTime(), 1)));
      Q_UNUSED(fired);
    }
    // A look-up still running at the deadline is ignored; its task later finishes into the slot.
    if (!slot->done) continue;
    const SrvService &service = kServices[i];
    std::optional<DiscoveredServer> &target =
        service.type == ServerType::Imap ? srv.imap : service.type == ServerType::Pop3 ? srv.pop3 : srv.smtp;
    if (!target) target = bestRecord(slot->records, service, *addr);
  }
  // The document wins; DNS fills in what it leaves out.
  if (!result.imap) result.imap = srv.imap;
  if (!result.pop3) result.pop3 = srv.pop3;
  if (!result.smtp) result.smtp = srv.smtp;

  // Applied after the merge, so servers found by SRV are forced too.
  if (forceTls) {
    forceTlsOn(result.imap);
    forceTlsOn(result.pop3);
    forceTlsOn(result.smtp);
  }
  // Recomputed because merging and forcing may have changed the per-type slots since
  // parseAutoconfig chose.
  choosePreferred(result);
  co_return result;
}

}  // namespace

// Catches every exception from the discovery, so callers only ever get a result, empty on failure.
QCoro::Task<DiscoveryResult> discover(QString email, bool forceTls, DiscoveryOptions options) {
  try {
    DiscoveryResult r = co_await discoverImpl(std::move(email), forceTls, std::move(options));
    co_return r;
  } catch (...) {
    co_return DiscoveryResult{};
  }
}

}  // namespace platform::mail

#include "autodiscover.moc"
