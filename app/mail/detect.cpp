/*
 * Proposes mail server settings for an address in three steps, each tried only when the one before
 * gave nothing. First comes a fixed table of known domains, then the platform's autodiscovery
 * bounded by a timeout, then TLS connection probes to guessed host names. detectServers is the
 * entry point and turns any exception from these steps into no result. Discovery runs in its own
 * coroutine and writes into a shared slot, so it may keep running after the wait for it has ended.
 * Probes use options.canConnect when it is set, otherwise _canConnect.
 */
#include "app/mail/detect.h"

#include <QObject>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QCoro/QCoroSignal>
#include <memory>

#include "app/settings.h"
#include "platform/mail/net/signal_wait.h"

namespace velun {

namespace {

using platform::mail::DiscoveredServer;
using platform::mail::DiscoveryResult;
using platform::mail::ServerType;

// A known host equal to this address gets the local ports in fromKnown instead of the public ones.
const QString kLoopback = QStringLiteral("127.0.0.1");
// OVH's shared mail service, tried for every domain it may host.
const QString kOvhHost = QStringLiteral("ssl0.ovh.net");

// Settles once: true when the TLS handshake is done, false on the first error.
class TlsGate : public QObject {
  Q_OBJECT
 public:
  // The gate has no parent; _canConnect keeps it on its stack beside the socket, so it lives
  // exactly as long as that wait.
  explicit TlsGate(QSslSocket *socket) {
    connect(socket, &QSslSocket::encrypted, this, [this] { Q_EMIT settled(true); });
    connect(socket, &QAbstractSocket::errorOccurred, this, [this] { Q_EMIT settled(false); });
  }
 Q_SIGNALS:
  void settled(bool ok);
};

// Where a discovery that may outlive its caller leaves its result.
class DiscoverySlot : public QObject {
  Q_OBJECT
 public:
  // Unset until runDiscovery finishes; discoverInTime reads it whether or not the signal came in
  // time.
  std::optional<DiscoveryResult> result;
 Q_SIGNALS:
  void finished();
};

QCoro::Task<void> runDiscovery(std::shared_ptr<DiscoverySlot> slot, QString email,
                               platform::mail::DiscoveryOptions options) {
  // This coroutine shares ownership of the slot, so a late finish still writes into live memory
  // after discoverInTime has returned.
  DiscoveryResult r = co_await platform::mail::discover(email, true, std::move(options));
  slot->result = std::move(r);
  Q_EMIT slot->finished();
}

// Autodiscovery within the time limit; none when it did not answer in time.
QCoro::Task<std::optional<DiscoveryResult>> discoverInTime(QString email, DetectOptions options) {
  // The discovery's own timeout is set to the same limit as the wait below.
  options.discovery.timeout = options.discoveryTimeout;
  auto slot = std::make_shared<DiscoverySlot>();
  runDiscovery(slot, email, options.discovery);
  // runDiscovery runs up to its first suspension before the call returns, so a discovery that
  // completes without waiting has already filled the slot and needs no wait.
  if (!slot->result) {
    // The slot outlives this frame when discovery is late: signalWait never resumes a finished coroutine.
    const bool fired = co_await platform::mail::signalWait(slot.get(), &DiscoverySlot::finished,
                                                           options.discoveryTimeout);
    Q_UNUSED(fired);
  }
  // Empty after a timeout, even though the discovery may still finish later.
  co_return slot->result;
}

std::optional<Detected> fromKnown(const QString &domain, const QString &email) {
  for (const auto &[d, row] : _known()) {
    if (d != domain) continue;
    Detected r;
    r.protocol = QStringLiteral("imap");
    const bool localIn = row.incomingHost == kLoopback;
    r.incoming = {row.incomingHost, localIn ? 1143 : 993, localIn ? QStringLiteral("starttls") : QStringLiteral("ssl")};
    if (row.outgoingHost == kLoopback)
      r.outgoing = {row.outgoingHost, 1025, QStringLiteral("starttls")};
    else if (row.outgoingHost.contains(QLatin1String("office365")))
      r.outgoing = {row.outgoingHost, 587, QStringLiteral("starttls")};
    else
      r.outgoing = {row.outgoingHost, 465, QStringLiteral("ssl")};
    // Known domains log in with the whole address.
    r.login = email;
    r.hint = row.hint;
    return r;
  }
  return std::nullopt;
}

std::optional<Detected> fromDiscovery(const DiscoveryResult &found, const QString &email) {
  // IMAP and SMTP entries take priority over the generic incoming and outgoing ones. Both sides
  // need a host, or the discovery counts as having found nothing and probing follows.
  const std::optional<DiscoveredServer> in = found.imap ? found.imap : found.incoming;
  const std::optional<DiscoveredServer> out = found.smtp ? found.smtp : found.outgoing;
  if (!in || !out || in->server.host.isEmpty() || out->server.host.isEmpty()) return std::nullopt;
  Detected r;
  r.protocol = in->server.type == ServerType::Pop3 ? QStringLiteral("pop") : QStringLiteral("imap");
  r.incoming = {in->server.host, int(in->server.port), ServerSettings::securityOf(in->server.socket)};
  r.outgoing = {out->server.host, int(out->server.port), ServerSettings::securityOf(out->server.socket)};
  // Ports are taken as found, and the login is the local part or the whole address, as the
  // incoming entry says.
  r.login = loginFor(*in, email);
  r.outsideDomain = in->outsideDomain || out->outsideDomain;
  return r;
}

struct ProbeGroup {
  QString protocol;
  quint16 port;
  QStringList prefixes;
};

QCoro::Task<std::optional<Detected>> probe(QString domain, QString email, DetectOptions options) {
  // A caller may supply canConnect; otherwise each probe is a real TLS handshake that uses the
  // configured timeout and extra CA certificates.
  auto canConnect = options.canConnect;
  if (!canConnect) {
    const auto timeout = options.probeTimeout;
    const auto ca = options.extraCaCertificates;
    canConnect = [timeout, ca](QString host, quint16 port) { return _canConnect(std::move(host), port, timeout, ca); };
  }
  // This is the order of trial: imap., mail. and the fixed shared host on 993, then pop., pop3.
  // and mail. on 995; the first host that completes a handshake wins.
  const QList<ProbeGroup> groups = {
      {QStringLiteral("imap"), 993, {QStringLiteral("imap"), QStringLiteral("mail"), kOvhHost}},
      {QStringLiteral("pop"), 995, {QStringLiteral("pop"), QStringLiteral("pop3"), QStringLiteral("mail")}},
  };
  for (const ProbeGroup &group : groups) {
    for (const QString &prefix : group.prefixes) {
      // A prefix that holds a dot is a full host name and is used as it is.
      const QString host = prefix.contains(QLatin1Char('.')) ? prefix : prefix + QLatin1Char('.') + domain;
      const bool answers = co_await canConnect(host, group.port);
      if (!answers) continue;
      QString candidate = host;  // the fixed host and "mail." send from the same host
      // For example, when imap.example.org answers, smtp.example.org is probed on 465, while a
      // mail. host or the fixed host is probed for sending on itself.
      if (prefix == QLatin1String("imap") || prefix == QLatin1String("pop") || prefix == QLatin1String("pop3"))
        candidate = QStringLiteral("smtp.") + domain;
      // When the candidate is silent the incoming host is proposed on 465 without a probe of
      // its own: the dialog's connection test is what checks it.
      const bool sends = co_await canConnect(candidate, 465);
      Detected r;
      r.protocol = group.protocol;
      r.incoming = {host, group.port, QStringLiteral("ssl")};
      r.outgoing = {sends ? candidate : host, 465, QStringLiteral("ssl")};
      r.login = email;
      co_return r;
    }
  }
  co_return std::nullopt;
}

QCoro::Task<std::optional<Detected>> detect(QString email, DetectOptions options) {
  // Without an '@', lastIndexOf gives -1 and the whole text becomes the domain; only an empty
  // text, or one with nothing but blanks after its last '@', gives none.
  const QString domain = email.mid(email.lastIndexOf(QLatin1Char('@')) + 1).toLower().trimmed();
  if (domain.isEmpty()) co_return std::nullopt;
  if (auto known = fromKnown(domain, email)) co_return known;

  const std::optional<DiscoveryResult> found = co_await discoverInTime(email, options);
  if (found) {
    if (auto discovered = fromDiscovery(*found, email)) co_return discovered;
  }
  co_return co_await probe(domain, email, options);
}

}  // namespace

const QList<std::pair<QString, KnownProvider>> &_known() {
  // Built once on first use. Each domain becomes its own row, and fromKnown takes the first row
  // that exactly matches the lower-cased domain.
  static const QList<std::pair<QString, KnownProvider>> table = [] {
    QList<std::pair<QString, KnownProvider>> t;
    auto add = [&t](const QStringList &domains, const char *provider, const char *in, const char *out,
                    std::optional<QString> hint) {
      for (const QString &d : domains)
        t.append({d, KnownProvider{QString::fromLatin1(provider), QString::fromLatin1(in), QString::fromLatin1(out), hint}});
    };
    add({"gmail.com", "googlemail.com"}, "Gmail", "imap.gmail.com", "smtp.gmail.com", QStringLiteral("gmail"));
    add({"outlook.com", "hotmail.com", "live.com", "msn.com", "outlook.fr", "hotmail.fr", "live.fr"}, "Outlook",
        "outlook.office365.com", "smtp.office365.com", std::nullopt);
    add({"yahoo.com", "yahoo.fr"}, "Yahoo", "imap.mail.yahoo.com", "smtp.mail.yahoo.com", QStringLiteral("yahoo"));
    add({"icloud.com", "me.com", "mac.com"}, "iCloud", "imap.mail.me.com", "smtp.mail.me.com", QStringLiteral("icloud"));
    add({"orange.fr", "wanadoo.fr"}, "Orange", "imap.orange.fr", "smtp.orange.fr", std::nullopt);
    add({"free.fr"}, "Free", "imap.free.fr", "smtp.free.fr", std::nullopt);
    add({"sfr.fr"}, "SFR", "imap.sfr.fr", "smtp.sfr.fr", std::nullopt);
    add({"laposte.net"}, "La Poste", "imap.laposte.net", "smtp.laposte.net", std::nullopt);
    add({"gmx.com", "gmx.fr"}, "GMX", "imap.gmx.com", "mail.gmx.com", std::nullopt);
    add({"aol.com"}, "AOL", "imap.aol.com", "smtp.aol.com", QStringLiteral("yahoo"));
    add({"zohomail.eu"}, "Zoho", "imap.zoho.eu", "smtp.zoho.eu", std::nullopt);
    // Proton Mail Bridge, run by the user on this computer, serves both on the loopback address.
    add({"proton.me"}, "Proton (Bridge)", "127.0.0.1", "127.0.0.1", QStringLiteral("proton"));
    return t;
  }();
  return table;
}

QString loginFor(const DiscoveredServer &incoming, const QString &email) {
  // section with 0, 0 is the text before the first '@'; an address without one is returned whole.
  if (incoming.userName == DiscoveredServer::UserName::LocalPart) return email.section(QLatin1Char('@'), 0, 0);
  return email;
}

// Maps a table row's hint key to advice for the user, passing two texts to tr; no key, or a key
// with no text, gives none.
std::optional<QString> hintText(const std::optional<QString> &key) {
  if (!key) return std::nullopt;
  if (*key == QLatin1String("gmail"))
    return tr(QStringLiteral("Gmail : utilisez un « mot de passe d'application » (Compte Google → Sécurité → "
                             "Validation en deux étapes → Mots de passe des applications)."),
              QStringLiteral("Gmail: use an \"app password\" (Google Account → Security → 2-Step Verification → "
                             "App passwords)."));
  if (*key == QLatin1String("yahoo"))
    return tr(QStringLiteral("Yahoo/AOL : créez un mot de passe d'application dans la sécurité du compte."),
              QStringLiteral("Yahoo/AOL: create an app password in the account security settings."));
  if (*key == QLatin1String("icloud"))
    return tr(QStringLiteral("iCloud : créez un mot de passe pour app sur appleid.apple.com (Connexion et "
                             "sécurité → Mots de passe pour app)."),
              QStringLiteral("iCloud: create an app-specific password at appleid.apple.com (Sign-In and "
                             "Security → App-Specific Passwords)."));
  if (*key == QLatin1String("proton"))
    return tr(QStringLiteral("Proton : Proton Mail Bridge doit être lancé sur ce PC."),
              QStringLiteral("Proton: Proton Mail Bridge must be running on this PC."));
  return std::nullopt;
}

QCoro::Task<bool> _canConnect(QString host, quint16 port, std::chrono::milliseconds timeout,
                              QList<QSslCertificate> extraCaCertificates) {
  QSslSocket socket;
  // The extra certificates are appended to the socket's own CA list rather than replacing it.
  if (!extraCaCertificates.isEmpty()) {
    QSslConfiguration config = socket.sslConfiguration();
    config.addCaCertificates(extraCaCertificates);
    socket.setSslConfiguration(config);
  }
  TlsGate gate(&socket);
  socket.connectToHostEncrypted(host, port);
  // A timeout gives no value, which counts as failure; success also needs the socket to be
  // encrypted at that moment.
  const std::optional<bool> settled = co_await qCoro(&gate, &TlsGate::settled, timeout);
  const bool ok = settled.value_or(false) && socket.isEncrypted();
  // abort closes the connection at once without a TLS goodbye; only whether the handshake
  // completed is kept.
  socket.abort();
  co_return ok;
}

QCoro::Task<std::optional<Detected>> detectServers(QString email, DetectOptions options) {
  // Every exception from detection, including one from a caller-supplied canConnect, becomes no
  // result.
  try {
    co_return co_await detect(std::move(email), std::move(options));
  } catch (...) {
    co_return std::nullopt;
  }
}

}  // namespace velun

#include "detect.moc"
