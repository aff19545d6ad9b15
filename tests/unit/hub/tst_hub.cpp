// The mail hub against a scripted fake client: notifications, the chain, connects, views and
// paging, new mail, the list cache, and the shared texts and getters.
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include "app/mail/account.h"
#include "app/mail/mail_hub.h"
#include "app/settings.h"
#include "platform/os/files.h"
#include "tests/support/test_support.h"
#include "tests/unit/hub_fake/fake_mail.h"
#include "tests/unit/hub_fake/hub_access.h"
#include "tests/unit/hub_fake/hub_fixture.h"

using namespace velun;
using namespace hubfake;

namespace {

// Every date in these tests counts back from this fixed moment, so runs agree with each other. The
// sortWindows rows expect a sort since 2026-10-16, which is 60 days before it.
const QDateTime kNow(QDate(2026, 12, 15), QTime(12, 0));

// Logs " start", waits while the gate is closed, then logs " end". A planned failure is thrown
// only after " end", so the log shows the step ran to its last line before the chain saw it fail.
QCoro::Task<void> logged(std::shared_ptr<QStringList> log, QString name, std::shared_ptr<Gate> gate, bool fail) {
  *log << name + QStringLiteral(" start");
  // The wait happens only when the gate is closed: opened is emitted by open() alone, so awaiting
  // it on a gate that is already open would never resume.
  if (!gate->isOpen) co_await qCoro(gate.get(), &Gate::opened);
  *log << name + QStringLiteral(" end");
  if (fail) throw std::runtime_error("planned failure");
}

// Built outside the coroutine: g++ 12 mishandles lambda captures of a coroutine's parameters.
std::function<QCoro::Task<void>()> loggedOp(std::shared_ptr<QStringList> log, QString name, std::shared_ptr<Gate> gate,
                                            bool fail) {
  // Every argument is copied into the closure. The shared pointers keep the log and the gate alive
  // until the chain finally calls the function, which may be long after loggedOp has returned.
  return [=] { return logged(log, name, gate, fail); };
}

// Runs one logged step inside the hub's per-account chain. The task starts at once and runs until
// its first suspension, so "start" lines appear before any waitFor. A failure is caught and logged
// as " failed", so this coroutine always completes and the step queued after it can still be
// checked.
QCoro::Task<void> lockedStep(MailHub *hub, QString account, std::shared_ptr<QStringList> log, QString name,
                             std::shared_ptr<Gate> gate, bool fail) {
  try {
    // The chain gets a function rather than a running task, so it decides when the step starts.
    // This is how a second step on the same account is held back until the first has ended.
    co_await MailHubTestAccess::locked(*hub, account, loggedOp(log, name, gate, fail));
  } catch (const std::exception &) {
    *log << name + QStringLiteral(" failed");
  }
}

// Adapts select to the Task<void> shape that the chain takes. The selected mailbox it returns is
// dropped, since the tests check it through selectedMailbox() instead.
QCoro::Task<void> selectOn(ClientPtr client, MailboxPtr box) { co_await client->select(box); }

// A grouped operation that records its group and stores a flag (the fake can fail it).
QCoro::Task<void> storeGroup(std::shared_ptr<QStringList> log, ClientPtr client, MailboxPtr box, QList<MsgPtr> group) {
  *log << box->path + QStringLiteral(":") + QString::number(group.size());
  // The metas are gathered in the group's own order. groupedRunsPerAccountAndMailbox expects
  // "store \Seen + 2,1", which is the order the hub's list gave.
  QList<platform::mail::MessageMeta> metas;
  for (const MsgPtr &m : group) metas << m->mime->meta();
  // Storing the seen flag is the fake's "store" command. A failure put into a server's failures
  // under that name makes this await throw for that server's group only.
  co_await client->markSeen(metas, true);
}

// The hub calls the returned operation once per account-and-mailbox group. The log is captured by
// shared pointer, so every call appends to the same list the test reads afterwards.
MailHub::GroupOperation storeGroupOp(std::shared_ptr<QStringList> log) {
  return [log](ClientPtr c, MailboxPtr b, QList<MsgPtr> g) { return storeGroup(log, c, b, g); };
}

// Gives each message's key in list order, in the form "account|path|uid" that msgGetters pins.
// Tests compare lists of these keys rather than pointers.
QStringList keysOf(const QList<MsgPtr> &list) {
  QStringList out;
  for (const MsgPtr &m : list) out << m->key();
  return out;
}

// A small helper that turns the raw bytes built in a test into the MimeMessage that a Msg is made
// from.
MimeMessagePtr parsed(const QByteArray &raw) { return platform::mail::MimeMessage::parse(raw); }

// A UTF-8 plain text part in base64, so that every unit of the text reaches the preview.
QByteArray plainMessage(const QString &text) {
  // The blank CRLF line ends the header block. The whole text then follows as a single base64
  // line, so no unit of the text can be mistaken for the message's own line breaks.
  return "From: a@b.c\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         text.toUtf8().toBase64() + "\r\n";
}

}  // namespace

// Every slot starts from the fresh hub and servers that init builds. cleanup waits for work that
// outlives a slot, so one test's cache write or chain release cannot land in the next test.
class TstHub : public QObject {
  Q_OBJECT

 private:
  // This is the server for every main connection whose account email does not start with "b@".
  std::shared_ptr<FakeMailServer> server;
  // This is the server for main connections of accounts whose email starts with "b@", such as the
  // one that addAccount("b") makes.
  std::shared_ptr<FakeMailServer> server2;
  // Its connect always fails, so no test ever sees mail or log lines from the preview pass's
  // second connection.
  std::shared_ptr<FakeMailServer> previewServer;
  QList<FakeMailClient *> made;
  // Points at the hub that freshHub returns. Each init replaces it, and this class never deletes
  // it.
  MailHub *hub = nullptr;

  // The protocol defaults to imap. componentPaging passes "pop" to check that paging does not
  // depend on it.
  AccountPtr addAccount(const QString &id, const QString &protocol = QStringLiteral("imap")) {
    return addFakeAccount(id, protocol);
  }
  // qobject_cast returns null when the account has no client, and also when the client is not a
  // FakeMailClient. Callers such as disconnectDropsTheAccountsMessages allow for the null case.
  FakeMailClient *clientFor(const QString &id) { return qobject_cast<FakeMailClient *>(MailHubTestAccess::client(*hub, id).get()); }

  // k messages in the last 10 days and old ones before, UIDs in date order.
  void fillWindow(const QString &path, int inWindow, int old) {
    // New messages are appended to whatever list the path already holds. The old ones come first,
    // each 100+i days back, then the recent ones, each i hours back. So UIDs rise with date: with
    // old 2 and inWindow 3, UIDs 1–2 sit about 101–102 days back and UIDs 3–5 sit 3, 2 and 1 hours
    // back.
    QList<FakeMessage> &list = server->mail[path];
    quint32 uid = 1;
    for (int i = old; i >= 1; --i)
      list.append({uid++, kNow.addDays(-100 - i), QStringLiteral("old"), {QString(), QStringLiteral("a@b.c")}, {}});
    for (int i = inWindow; i >= 1; --i)
      list.append({uid++, kNow.addSecs(-3600 * i), QStringLiteral("new"), {QString(), QStringLiteral("a@b.c")}, {}});
  }

 private Q_SLOTS:
  // Gives every slot new, empty servers and a new hub built at kNow, so no state is carried over
  // from the test before.
  void init() {
    server = std::make_shared<FakeMailServer>();
    server2 = std::make_shared<FakeMailServer>();
    previewServer = std::make_shared<FakeMailServer>();
    // The failures map is keyed by operation name. The "connect" entry makes every connection to
    // this server fail with that text.
    previewServer->failures.insert(QStringLiteral("connect"), QStringLiteral("no preview here"));
    // Both main servers advertise SORT. Tests that need component paging remove it again.
    // fillSecondsApart is set to 86400, one day in seconds.
    for (const auto &s : {server, server2}) {
      s->capabilities << QStringLiteral("SORT");
      s->fillSecondsApart = 86400;
    }
    // The factory is called for each new client. sendId is tested first, so even a "b@" account's
    // preview connection goes to previewServer. Only main connections are split by email prefix.
    hub = &freshHub(kNow, [this](const MailAccount &account, const ClientOptions &options) {
      // The preview pass's second connection (no client identity) gets a server that refuses
      // it, so these tests see the main connection's work only.
      return !options.sendId ? previewServer : account.email.startsWith(QLatin1String("b@")) ? server2 : server;
    });
  }

  // The first processEvents lets deferred work begin its write. The wait then lets the all-inboxes
  // cache write finish. The second processEvents runs what was queued after that write ended.
  void cleanup() {
    // Let detached work (cache writes, deferred chain releases) end before the next test.
    QCoreApplication::processEvents();
    QCoro::waitFor(platform::os::waitForWrites(MailHubTestAccess::cacheFile(*hub, MailView::allInboxes())));
    QCoreApplication::processEvents();
  }

  // ---- texts ----

  void fixMojibake_data() {
    // Each row gives an input and the text fixMojibake must return. Where a row expects its input
    // back unchanged, the text must not be touched.
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    // This row is UTF-8 that was read as Latin-1. fixMojibake re-reads those Latin-1 units as
    // UTF-8 and gets the intended text.
    QTest::newRow("utf-8 read as latin-1") << QString::fromUtf8("caf\xC3\x83\xC2\xA9") << QString::fromUtf8("café");
    // A single character above U+00FF means the string cannot be Latin-1 bytes, so the whole
    // string is kept, including the fixable part before that character.
    QTest::newRow("char above U+00FF") << QString::fromUtf8("caf\xC3\x83\xC2\xA9 \xC4\x81") << QString::fromUtf8("caf\xC3\x83\xC2\xA9 \xC4\x81");
    // Units that do not form valid UTF-8 when re-read leave the input as it is.
    QTest::newRow("invalid utf-8") << QString::fromUtf8("\xC3\x83\xC2\xA9\xC3\x83") << QString::fromUtf8("\xC3\x83\xC2\xA9\xC3\x83");
    QTest::newRow("lone A-tilde then ASCII") << QString::fromUtf8("\xC3\x83x") << QString::fromUtf8("\xC3\x83x");
    QTest::newRow("plain") << QStringLiteral("hello") << QStringLiteral("hello");
  }
  void fixMojibake() {
    QFETCH(QString, in);
    QFETCH(QString, out);
    QCOMPARE(velun::fixMojibake(in), out);
  }

  void humanError_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("expected");
    // With 159 'a's, the surrogate pair that follows takes units 159 and 160, so it straddles the
    // 160-unit cut in the "no split pair" row.
    const QString a159(159, QLatin1Char('a'));
    // This text matches both a socket pattern and an authentication pattern. The table is searched
    // in order and the first match wins, which here gives the login message.
    QTest::newRow("socket and auth: first row wins") << "en" << "socket closed after AUTHENTICATE refused"
                                                     << "login or password rejected.";
    QTest::newRow("fr login") << "fr" << "Invalid credentials" << QString::fromUtf8("identifiant ou mot de passe refusé.");
    QTest::newRow("timeout") << "en" << "timed out" << "the server does not respond.";
    QTest::newRow("fr lookup") << "fr" << "lookup failed" << "serveur introuvable ou injoignable.";
    QTest::newRow("certificate") << "en" << "certificate verification failed: name mismatch"
                                 << "secure connection failed (certificate).";
    QTest::newRow("160 unchanged") << "en" << QString(160, QLatin1Char('x')) << QString(160, QLatin1Char('x'));
    // 161 units are cut to 160 and followed by U+2026, while 160 units pass through untouched. So
    // the limit is 160 units and the ellipsis is added beyond it.
    QTest::newRow("161 cut") << "en" << QString(161, QLatin1Char('x')) << QString(160, QLatin1Char('x')) + QChar(0x2026);
    // Worked example: 159 + 2 + 2 = 163 units. Cutting at 160 would keep only the high surrogate,
    // so the text is cut back to 159 units before the ellipsis.
    QTest::newRow("no split pair") << "en" << a159 + QString::fromUtf8("\xF0\x9F\x98\x80") + "zz" << a159 + QChar(0x2026);
    // A text that matches no pattern is returned unchanged, so a server's own wording reaches the
    // user.
    QTest::newRow("own text kept") << "en" << "Mailbox is full" << "Mailbox is full";
    // A server that takes no login over plain text: neither a wrong password nor a certificate.
    QTest::newRow("smtp wants starttls") << "en" << "AUTH : 530 Must issue a STARTTLS command first"
                                         << "the server requires an encrypted connection.";
    QTest::newRow("fr smtp encryption required") << "fr"
                                                 << "AUTH : 538 5.7.11 Encryption required for requested authentication mechanism"
                                                 << QString::fromUtf8("le serveur exige une connexion chiffrée.");
    QTest::newRow("imap privacy required")
        << "en" << "[PRIVACYREQUIRED] Plaintext authentication disallowed on non-secure (SSL/TLS) connections."
        << "the server requires an encrypted connection.";
    QTest::newRow("imap login disabled") << "en" << "the server accepts sign-in only over an encrypted connection"
                                         << "the server requires an encrypted connection.";
    QTest::newRow("fr imap at a pop3 port") << "fr" << "unexpected greeting: this port speaks POP3, not IMAP"
                                            << QString::fromUtf8("ce port est celui de POP3, pas d'IMAP.");
    QTest::newRow("pop3 at an imap port") << "en" << "unexpected greeting: this port speaks IMAP, not POP3"
                                          << "this port speaks IMAP, not POP3.";
    // A refused STARTTLS does not match the encrypted-connection patterns above, so its raw text
    // is kept.
    QTest::newRow("starttls refused stays its own") << "en" << "STARTTLS : 454 TLS not available"
                                                    << "STARTTLS : 454 TLS not available";
  }
  void humanError() {
    QFETCH(QString, lang);
    QFETCH(QString, failure);
    QFETCH(QString, expected);
    // humanError reads the language from Settings each time it is called, so the row's language is
    // set first.
    Settings::instance().update(SettingsUpdate{.lang = lang});
    QCOMPARE(velun::humanError(failure), expected);
  }

  // ---- Msg ----

  void msgGetters() {
    // The account id "a" becomes the first part of every key below.
    auto account = addAccount(QStringLiteral("a"));
    auto box = std::make_shared<platform::mail::MailboxRecord>();
    box->path = QStringLiteral("INBOX");
    platform::mail::MessageMeta meta;
    meta.uid = 7;
    meta.sequence = 3;
    meta.flags = {QStringLiteral("\\Seen")};
    // The sender's name is only spaces, so senderName falls back to the address. The subject is
    // trimmed and has its mojibake fixed, as the two checks below show.
    Msg withUid(account, box, platform::mail::MimeMessage::fromFields(meta, platform::mail::MailAddress{"  ", "x@y.z"},
                                                                        QString::fromUtf8("  caf\xC3\x83\xC2\xA9 "), std::nullopt));
    QCOMPARE(withUid.key(), QStringLiteral("a|INBOX|7"));
    QCOMPARE(withUid.senderName(), QStringLiteral("x@y.z"));
    QCOMPARE(withUid.subject(), QString::fromUtf8("café"));
    QVERIFY(withUid.seen());
    QVERIFY(!withUid.flagged());
    // No date was given, so date() gives the epoch, whose seconds value is 0.
    QCOMPARE(withUid.date().toSecsSinceEpoch(), 0);
    // With the UID removed, the key falls back to the sequence number, 3.
    meta.uid.reset();
    Msg withSeq(account, box, platform::mail::MimeMessage::fromFields(meta, std::nullopt, std::nullopt, std::nullopt));
    QCOMPARE(withSeq.key(), QStringLiteral("a|INBOX|3"));
    // With no sender at all, senderName gives "?" and subject gives a null string.
    QCOMPARE(withSeq.senderName(), QStringLiteral("?"));
    QCOMPARE(withSeq.subject(), QString());
    // With neither a UID nor a non-zero sequence, the key ends in the literal "null".
    meta.sequence = 0;
    Msg neither(account, box, platform::mail::MimeMessage::fromFields(meta, std::nullopt, std::nullopt, std::nullopt));
    QCOMPARE(neither.key(), QStringLiteral("a|INBOX|null"));
  }

  void preview_data() {
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("expected");
    // This header block has no transfer encoding, so each HTML body below is read as written.
    const QByteArray html = "From: a@b.c\r\nContent-Type: text/html; charset=utf-8\r\n\r\n";
    // Per the expected text: head, title, style and script are dropped along with their content.
    // &nbsp; and &#160; become spaces, &amp;lt; ends as a bare "<", &lt;b&gt; gives "<b>", and
    // &eacute; and &#65; leave nothing at all.
    QTest::newRow("tags, blocks, entities")
        << html + "<html><HEAD><title>T</title></head><style>p{}</style><script>x()</script>"
                  "<p>A&nbsp;B&#160;C &amp;lt; &lt;b&gt; caf&eacute; &#65;Z</p></html>"
        << "A B C < <b> caf Z";
    // Only a plain part is present and it is used. Its leading and trailing spaces and blank lines
    // fold into single spaces or vanish.
    QTest::newRow("plain wins") << QByteArray("From: a@b.c\r\nContent-Type: text/plain\r\n\r\n  two\r\n\r\nlines  ")
                                << "two lines";
    // As the pattern reads, "<header" opens a head element that the next "</head>" closes.
    QTest::newRow("header opens a head element")
        << html + "x<header>kept</header><head>gone</head>tail" << "x tail";
    // "<>" is kept, while "<c>" becomes a break between b and d. "< y >" is removed with its
    // spaces folded, and an unclosed "<open" at the end is kept as text.
    QTest::newRow("empty, unclosed and spanning tags")
        << html + "a<>b<c>d x < y > z\r\n<open" << "a<>b d x z <open";
    // The no-break space, the ideographic space, tab and CR all count as white space, and leading
    // white space is dropped.
    QTest::newRow("unicode spaces fold")
        << QByteArray("From: a@b.c\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n\xc2\xa0 a\xe3\x80\x80\tb\r\r\n")
        << "a b";
    // A plain part holding only white space gives way to the HTML part of the same alternative.
    QTest::newRow("blank plain gives way to html")
        << QByteArray("From: a@b.c\r\nContent-Type: multipart/alternative; boundary=q\r\n\r\n--q\r\n"
                      "Content-Type: text/plain\r\n\r\n \r\n\t\r\n--q\r\nContent-Type: text/html\r\n\r\n"
                      "<b>bold</b>&amp;more\r\n--q--\r\n")
        << "bold &more";
    // Thirty thousand "<style>" openings with no close must not swallow the text after them. The
    // expected preview is just "visible".
    QByteArray hostile = html;
    for (int i = 0; i < 30000; ++i) hostile += "<style>";
    hostile += "visible";
    QTest::newRow("unclosed styles") << hostile << "visible";
  }
  void preview() {
    QFETCH(QByteArray, raw);
    QFETCH(QString, expected);
    // A null account and mailbox are enough here, since the preview depends only on the parsed
    // message.
    Msg m(nullptr, nullptr, parsed(raw));
    QCOMPARE(m.preview(), expected);
    // preview() also stores its result in previewText, which the cache writer later reads.
    QCOMPARE(m.previewText, std::optional<QString>(expected));
  }

  // The preview folds white space exactly as QString::simplified does, whatever the units.
  void previewFoldsAsSimplified_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("tabs, CR, LF") << u"a\tb\r\nc\n\n d \r\x0b\x0ce"_qs;
    QTest::newRow("U+0085 and U+00A0 beside their neighbours") << u"x\u00a0y\u0085z\u0084\u0086\u009f\u00a1w"_qs;
    QTest::newRow("spaces above U+1680") << u"a\u1680b\u2000c\u200ad\u2028e\u2029f\u202fg\u205fh\u3000i"_qs;
    // These units are ones that QString::simplified does not treat as white space, such as U+200B,
    // U+FEFF and control characters, so they must survive in the preview.
    QTest::newRow("not spaces") << u"a\u167fb\u1681c\u180ed\u200be\ufeff f\u0001g\u001fh\u007f!\u0020"_qs;
    // Runs of 7, 8, 9, 17 and 31 letters between separators put the gaps before, on and after the
    // block edges that the row name refers to.
    QTest::newRow("runs across blocks of 8")
        << QString(7, u'a') + u' ' + QString(8, u'b') + u"  "_qs + QString(9, u'c') + u'\t' + QString(17, u'd') +
               u'\u00a0' + QString(31, u'e');
    QTest::newRow("gaps at block edges") << u"1234567 9abcdef  hijklmn\n\npqrstuvw"_qs;
    QTest::newRow("leading and trailing runs") << u"        lead and trail\u3000\u3000        "_qs;
    // Surrogate pairs placed next to spaces must come through whole, never split in two.
    QTest::newRow("surrogate pairs") << u"\U0001F600 \U0001F600\t\U0001F600\U0001F600\U0001F600\U0001F600 x\U0001F600"_qs;
    // Text made only of white space folds to an empty preview.
    QTest::newRow("only spaces") << u" \t\u00a0\u3000 \n"_qs;
  }
  void previewFoldsAsSimplified() {
    QFETCH(QString, text);
    Msg m(nullptr, nullptr, parsed(plainMessage(text)));
    // QString::simplified is the reference, so any unit it treats as white space must also fold in
    // the preview.
    QCOMPARE(m.preview(), text.simplified());
  }
  void previewFoldsRandomTextAsSimplified() {
    // The pieces mix letters, units that simplified folds, U+167F (which it keeps), a surrogate
    // pair and a longer word.
    const QList<QString> pieces = {u"a"_qs, u"\u00e9"_qs, u" "_qs, u"\t"_qs, u"\n"_qs, u"\u00a0"_qs, u"\u0085"_qs,
                                   u"\u2000"_qs, u"\u3000"_qs, u"\u1680"_qs, u"\u167f"_qs, u"\U0001F600"_qs, u"wordy"_qs};
    // The fixed seed gives the same 500 texts on every run, and a failure names its round so it
    // can be replayed.
    QRandomGenerator random(11);
    for (int round = 0; round < 500; ++round) {
      QString text;
      // bounded(40) gives 0 to 39 pieces, so empty texts are among the cases.
      for (int k = int(random.bounded(40)); k > 0; --k) text += pieces[random.bounded(int(pieces.size()))];
      Msg m(nullptr, nullptr, parsed(plainMessage(text)));
      QVERIFY2(m.preview() == text.simplified(), qPrintable(u"round "_qs + QString::number(round)));
    }
  }

  void previewOfHugeHtmlIsBounded() {
    QByteArray raw = "From: a@b.c\r\nContent-Type: text/html\r\n\r\n";
    // One mebibyte of a single letter, with no tags and no spaces to cut at.
    raw += QByteArray(1 << 20, 'w');
    Msg m(nullptr, nullptr, parsed(raw));
    // The bound comes from the hub's own timing settings, so this test follows whatever value the
    // hub is configured with.
    QVERIFY(m.preview().size() <= hub->timing().previewInputLimit);
  }

  // ---- connections ----

  void connectNotifies() {
    auto a = addAccount(QStringLiteral("a"));
    QSignalSpy spy(hub, &MailHub::changed);
    // Connecting emits changed twice, once for connecting and once for online, as the counts below
    // show.
    const ClientPtr c = QCoro::waitFor(hub->connect(a));
    QVERIFY(c);
    QCOMPARE(spy.count(), 2);
    QCOMPARE(hub->stateOf(a->id), AccountState::online);
    // A second connect returns the same client and emits nothing. watchStarts stays at 1, so no
    // second watch is started.
    QCOMPARE(QCoro::waitFor(hub->connect(a)), c);
    QCOMPARE(spy.count(), 2);
    QCOMPARE(server->watchStarts, 1);
    // Disconnecting emits changed once, drops the client and sets the state back to offline.
    QCoro::waitFor(hub->disconnect(a));
    QCOMPARE(spy.count(), 3);
    QCOMPARE(hub->stateOf(a->id), AccountState::offline);
    // accountStateText gives the enum's qualified name, here "AccountState.offline".
    QCOMPARE(accountStateText(hub->stateOf(a->id)), QStringLiteral("AccountState.offline"));
    QVERIFY(!hub->clientOf(a));
  }

  void connectFailure() {
    auto a = addAccount(QStringLiteral("a"));
    // The failure text is stored raw, and errorOf gives its human form, here the login message.
    server->failures.insert(QStringLiteral("connect"), QStringLiteral("[AUTHENTICATIONFAILED] Authentication failed."));
    QSignalSpy spy(hub, &MailHub::changed);
    QVERIFY(!QCoro::waitFor(hub->connect(a)));
    // The two signals are connecting and then error, and no client is kept afterwards.
    QCOMPARE(spy.count(), 2);
    QCOMPARE(hub->stateOf(a->id), AccountState::error);
    QCOMPARE(hub->errorOf(a->id), QStringLiteral("login or password rejected."));
    QVERIFY(!MailHubTestAccess::client(*hub, a->id));
  }

  // The account's line is the failure seen in the language of the moment, not of the failure.
  void accountErrorFollowsTheLanguage() {
    Settings::instance().update(SettingsUpdate{.lang = QStringLiteral("fr")});
    auto a = addAccount(QStringLiteral("a"));
    server->failures.insert(QStringLiteral("connect"), QStringLiteral("socket: connection refused"));
    QVERIFY(!QCoro::waitFor(hub->connect(a)));
    QCOMPARE(hub->errorOf(a->id), QString::fromUtf8("serveur introuvable ou injoignable."));
    // Only the language changes after the failure. errorOf still gives the new language's text, so
    // the raw failure is what is stored.
    Settings::instance().update(SettingsUpdate{.lang = QStringLiteral("en")});
    QCOMPARE(hub->errorOf(a->id), QStringLiteral("server not found or unreachable."));
  }

  // An account in error tries again by itself: one login per attempt, each attempt twice as late
  // as the one before up to five minutes, and failures meanwhile add none; once the server
  // answers it is online and stops trying.
  void accountInErrorTriesAgainWithABackOff() {
    struct Due {
      std::chrono::milliseconds delay;
      std::function<void()> fn;
    };
    auto due = std::make_shared<QList<Due>>();
    // Every retry the hub schedules is queued here with its delay instead of being run by a timer.
    // The test then fires the retries one by one.
    hub->timing().after = [due](std::chrono::milliseconds d, QObject *, std::function<void()> fn) {
      due->append({d, std::move(fn)});
    };
    auto a = addAccount(QStringLiteral("a"));
    server->fill(QStringLiteral("INBOX"), 2, kNow);
    server->failures.insert(QStringLiteral("connect"), QStringLiteral("socket: connection refused"));
    // The open fails to connect, which leaves the account in error and queues exactly one retry.
    QCoro::waitFor(hub->open(MailView::allInboxes()));
    QCOMPARE(hub->stateOf(a->id), AccountState::error);
    QList<qint64> delays;
    for (int attempt = 0; attempt < 7; ++attempt) {
      QCOMPARE(due->size(), 1);
      if (attempt == 2) {
        // A refresh while in error tries one login of its own, but the queue still holds just the
        // one retry.
        QCoro::waitFor(hub->refresh());  // the user's F5 logs in once and adds no attempt
        QCOMPARE(due->size(), 1);
      }
      const Due next = due->takeFirst();
      delays << next.delay.count();
      // Each fired retry must make exactly one new client, meaning one login per attempt.
      const int made = server->clientsMade;
      next.fn();
      // QTRY is needed because the retry's connect runs asynchronously. The next retry is queued
      // only once that connect has failed.
      QTRY_COMPARE(due->size(), 1);
      QCOMPARE(server->clientsMade, made + 1);
      QCOMPARE(hub->stateOf(a->id), AccountState::error);
    }
    // The delay starts at 10 s and doubles each time: 10, 20, 40, 80 and 160 s. The next doubling,
    // 320 s, is capped at 300 s, and so is every attempt after it.
    QCOMPARE(delays, (QList<qint64>{10000, 20000, 40000, 80000, 160000, 300000, 300000}));
    server->failures.remove(QStringLiteral("connect"));
    // With the failure removed, this retry succeeds.
    due->takeFirst().fn();
    QTRY_COMPARE(hub->stateOf(a->id), AccountState::online);
    QCOMPARE(hub->errorOf(a->id), QString());
    // A successful retry lists mail without the test asking, so both of the inbox's messages
    // appear.
    QTRY_COMPARE(hub->msgs().size(), 2);  // listed as a refresh would
    // Once the account is online, no further retry is queued.
    QVERIFY(due->isEmpty());
  }

  // The network coming back is tried at once, and the back-off starts over.
  void networkBackTriesAtOnce() {
    // Each queued pair holds the delay first and the callback second.
    auto due = std::make_shared<QList<std::pair<std::chrono::milliseconds, std::function<void()>>>>();
    hub->timing().after = [due](std::chrono::milliseconds d, QObject *, std::function<void()> fn) {
      due->append({d, std::move(fn)});
    };
    auto a = addAccount(QStringLiteral("a"));
    server->failures.insert(QStringLiteral("connect"), QStringLiteral("socket: connection refused"));
    QVERIFY(!QCoro::waitFor(hub->connect(a)));
    // A manual connect that fails while a retry is already queued does not queue another one.
    QVERIFY(!QCoro::waitFor(hub->connect(a)));  // a second failure adds no attempt
    QCOMPARE(due->size(), 1);
    // The queued retry is taken out of the queue but not fired yet, so the test can fire it stale
    // later.
    const auto waiting = due->takeFirst();
    QCOMPARE(waiting.first.count(), 10000);
    const int made = server->clientsMade;
    // The network coming back triggers a connect at once, without waiting for the delay.
    MailHubTestAccess::networkBack(*hub);
    QTRY_COMPARE(server->clientsMade, made + 1);
    QTRY_COMPARE(due->size(), 1);
    // The newly queued retry is back at 10 s, which shows the back-off started over.
    QCOMPARE(due->first().first.count(), 10000);
    // Firing the retry that was queued before makes no client, so a stale retry is ignored.
    waiting.second();  // the attempt that waited before is dropped
    QCoreApplication::processEvents();
    QCOMPARE(server->clientsMade, made + 1);
  }

  void connectIsSingleFlight() {
    auto a = addAccount(QStringLiteral("a"));
    // The closed gate holds the first connect mid-way, so the second one arrives while the first
    // is still running.
    server->gate(QStringLiteral("connect"))->close();
    auto first = hub->connect(a);
    auto second = hub->connect(a);
    // Only one client is made for the two calls. The second connect joins the first instead of
    // starting its own.
    QCOMPARE(server->clientsMade, 1);
    server->gate(QStringLiteral("connect"))->open();
    const ClientPtr c1 = QCoro::waitFor(first);
    const ClientPtr c2 = QCoro::waitFor(second);
    QVERIFY(c1);
    // Both callers get the same client, and only one watch is started for it.
    QCOMPARE(c1, c2);
    QCOMPARE(server->clientsMade, 1);
    QCOMPARE(server->watchStarts, 1);
  }

  void foldersAreTaggedByName() {
    // The server flags none of these folders, so every special role must come from its name alone.
    server->folders = {{"INBOX", {}}, {QString::fromUtf8("Brouillons"), {}}, {QString::fromUtf8("Envoyés"), {}},
                     {"Corbeille", {}}, {"Spam", {}}, {"Trash", {}}, {"Old/Sent", {}}};
    auto a = addAccount(QStringLiteral("a"));
    QVERIFY(QCoro::waitFor(hub->connect(a)));
    QCOMPARE(hub->special(a, MailboxFlag::Drafts)->path, QStringLiteral("Brouillons"));
    QCOMPARE(hub->special(a, MailboxFlag::Sent)->path, QString::fromUtf8("Envoyés"));
    QCOMPARE(hub->special(a, MailboxFlag::Junk)->path, QStringLiteral("Spam"));
    // The first of the list named so, in the component's order (by path): "Corbeille".
    QCOMPARE(hub->special(a, MailboxFlag::Trash)->path, QStringLiteral("Corbeille"));
    // "Trash" does not get the Trash flag, because "Corbeille" already holds it. Only one folder
    // per role is tagged.
    for (const MailboxPtr &m : hub->folders(a->id))
      if (m->path == QLatin1String("Trash")) QVERIFY(!m->flags.has(MailboxFlag::Trash));
    // No folder name matches Archive, so that role is left without a folder.
    QVERIFY(!hub->special(a, MailboxFlag::Archive));
    // Without a flagged folder the flagged view shows the inbox.
    QCOMPARE(hub->boxFor(a, MailView{std::nullopt, MailboxFlag::Flagged, std::nullopt})->path, QStringLiteral("INBOX"));
  }

  void alreadyFlaggedFolderIsNotRetagged() {
    // "Bin" arrives flagged Trash from the server, so the name "Trash" is not tagged on top of it.
    server->folders = {{"INBOX", {}}, {"Bin", {MailboxFlag::Trash}}, {"Trash", {}}, {"Archive/Sent", {}}, {"Sent", {}}};
    auto a = addAccount(QStringLiteral("a"));
    QVERIFY(QCoro::waitFor(hub->connect(a)));
    QCOMPARE(hub->special(a, MailboxFlag::Trash)->path, QStringLiteral("Bin"));
    // A top-level folder wins over a deeper one of the same name.
    QCOMPARE(hub->special(a, MailboxFlag::Sent)->path, QStringLiteral("Sent"));
  }

  void testReportsIncomingFirst() {
    Settings::instance().update(SettingsUpdate{.lang = QStringLiteral("fr")});
    auto a = addAccount(QStringLiteral("a"));
    server->failures.insert(QStringLiteral("connect"), QStringLiteral("authentication failed"));
    QSignalSpy spy(hub, &MailHub::changed);
    // test() connects, reports and does not keep the connection. Its text begins with the incoming
    // side's label in the current language.
    const auto text = QCoro::waitFor(hub->test(a));
    QCOMPARE(text, std::optional<QString>(QString::fromUtf8("Réception : identifiant ou mot de passe refusé.")));
    // A test connection emits no changed signal and leaves no client behind.
    QCOMPARE(spy.count(), 0);
    QVERIFY((MailHubTestAccess::clientCount(*hub) == 0));
  }

  // ---- the chain ----

  void chainRunsInOrderAndSurvivesFailures() {
    auto log = std::make_shared<QStringList>();
    auto g1 = std::make_shared<Gate>(), g2 = std::make_shared<Gate>(), g3 = std::make_shared<Gate>(),
         other = std::make_shared<Gate>();
    // g1 holds a1 and other holds b1, while g2 and g3 are open, so a2 and a3 are blocked only by
    // the chain.
    g1->close();
    other->close();
    auto t1 = lockedStep(hub, "a", log, "a1", g1, true);
    auto t2 = lockedStep(hub, "a", log, "a2", g2, false);
    auto t3 = lockedStep(hub, "b", log, "b1", other, false);
    // a3 is asked for after b1, yet it waits only on account a's steps.
    auto t4 = lockedStep(hub, "a", log, "a3", g3, false);
    // a2 waits for a1; b1 runs beside a1.
    QCOMPARE(*log, QStringList({"a1 start", "b1 start"}));
    g1->open();
    // a1 fails, but the chain goes on to a2 and then a3. Those two finish while b1 is still held
    // at its gate.
    QCoro::waitFor(t1);
    QCoro::waitFor(t2);
    QCoro::waitFor(t4);
    QCOMPARE(*log, QStringList({"a1 start", "b1 start", "a1 end", "a1 failed", "a2 start", "a2 end", "a3 start",
                                "a3 end"}));
    other->open();
    // b1 ends only after its own gate opens, independently of account a's chain.
    QCoro::waitFor(t3);
    QCOMPARE(log->last(), QStringLiteral("b1 end"));
  }

  void chainSelectsTheWatchedMailboxAgain() {
    server->folders = {{"INBOX", {}}, {"Sent", {MailboxFlag::Sent}}};
    server->fill("INBOX", 3, kNow);
    auto a = addAccount(QStringLiteral("a"));
    QCoro::waitFor(hub->open(MailView::allInboxes()));
    QCOMPARE(MailHubTestAccess::watchedBox(*hub, a->id)->path, QStringLiteral("INBOX"));
    // The log is cleared so that only the selects made by this step, and the reselect after it,
    // are compared.
    server->log.clear();
    const ClientPtr c = hub->clientOf(a);
    const MailboxPtr sent = hub->special(a, MailboxFlag::Sent);
    // The step selects Sent on the connection that is watching the inbox.
    QCoro::waitFor(MailHubTestAccess::locked(*hub, a->id, [=] { return selectOn(c, sent); }));
    // The chain selects the watched inbox again after the step ends. QTRY waits for that reselect,
    // which follows the step's return.
    QTRY_COMPARE(c->selectedMailbox()->path, QStringLiteral("INBOX"));
    QCOMPARE(server->log, QStringList({"select Sent", "select INBOX"}));
  }

  // The chain outlives a disconnect: a step asked for after it waits for the one still running.
  void chainKeepsItsOrderAcrossADisconnect() {
    auto a = addAccount(QStringLiteral("a"));
    QVERIFY(QCoro::waitFor(hub->connect(a)));
    auto log = std::make_shared<QStringList>();
    auto g1 = std::make_shared<Gate>(), g2 = std::make_shared<Gate>();
    // g1 is closed so that a1 is still running when the disconnect happens.
    g1->close();
    auto t1 = lockedStep(hub, a->id, log, "a1", g1, false);
    // The disconnect drops the account's record but not its chain, which is still busy with a1.
    QCoro::waitFor(hub->disconnect(a));
    QVERIFY(!MailHubTestAccess::hasRecord(*hub, a->id));
    // a2 is asked for after the record is gone, but it still queues behind a1.
    auto t2 = lockedStep(hub, a->id, log, "a2", g2, false);
    QCOMPARE(*log, QStringList({"a1 start"}));
    // The hub counts as busy while any chain step is pending, and becomes idle only after both
    // steps end.
    QVERIFY(!MailHubTestAccess::idle(*hub));
    g1->open();
    QCoro::waitFor(t1);
    QCoro::waitFor(t2);
    QCOMPARE(*log, QStringList({"a1 start", "a1 end", "a2 start", "a2 end"}));
    QVERIFY(MailHubTestAccess::idle(*hub));
  }

  void groupedRunsPerAccountAndMailbox() {
    server->folders = {{"INBOX", {}}, {"Work", {}}};
    server->fill("INBOX", 2, kNow);
    // Work holds a single message, UID 7, so its store line in the log can be told apart from the
    // inbox's.
    server->mail["Work"] = {{7, kNow, "w", {"", "w@x.y"}, {}}};
    server2->fill("INBOX", 1, kNow);
    auto a = addAccount(QStringLiteral("a"));
    auto b = addAccount(QStringLiteral("b"));
    // Both accounts are connected first, so their mailbox lists are known before any view is
    // opened.
    QCoro::waitFor(hub->connectAll());
    QCOMPARE(hub->stateOf(a->id), AccountState::online);
    QCOMPARE(hub->stateOf(b->id), AccountState::online);
    QCoro::waitFor(hub->open(MailView::allInboxes()));
    // The Work folder view is opened only to obtain a Msg from Work for the mixed selection below.
    QCoro::waitFor(hub->open(MailView{a->id, MailboxFlag::Inbox, QStringLiteral("Work")}));
    const MsgPtr work = hub->msgs().first();
    QCoro::waitFor(hub->open(MailView::allInboxes()));
    QList<MsgPtr> picked = hub->msgs();  // a's two and b's one
    // The selection is now account a's inbox, a's Work, more of a's inbox and b's inbox. It forms
    // three groups: a's inbox with two messages, a's Work and b's inbox, which is why three log
    // lines are expected.
    picked.insert(1, work);
    auto log = std::make_shared<QStringList>();
    server->log.clear();
    // Only server2 refuses the store, so only b's group fails.
    server2->failures.insert(QStringLiteral("store"), QStringLiteral("STORE refused: mailbox is read-only"));
    QSignalSpy spy(hub, &MailHub::changed);
    // The exact debug line this failure writes is declared beforehand, so the test expects it.
    QTest::ignoreMessage(QtDebugMsg, "VELUN MAIL action : STORE refused: mailbox is read-only");
    QCoro::waitFor(MailHubTestAccess::grouped(*hub, picked, storeGroupOp(log)));
    // A failing group records its error without emitting changed.
    QCOMPARE(spy.count(), 0);
    // One group per account and mailbox, in the order of first appearance; a's groups in turn.
    QCOMPARE(server->log.filter(QRegularExpression("^(select|store)")),
             QStringList({"select INBOX", "store \\Seen + 2,1", "select Work", "store \\Seen + 7", "select INBOX"}));
    // All three groups ran, including b's failing one.
    QCOMPARE(log->size(), 3);
    QCOMPARE(hub->errorOf(b->id), QStringLiteral("STORE refused: mailbox is read-only"));
    QVERIFY(hub->errorOf(a->id).isEmpty());
  }

  void disconnectDropsTheAccountsMessages() {
    server->fill("INBOX", 2, kNow);
    server2->fill("INBOX", 3, kNow);
    auto a = addAccount(QStringLiteral("a"));
    auto b = addAccount(QStringLiteral("b"));
    QCoro::waitFor(hub->open(MailView::allInboxes()));
    QCOMPARE(hub->msgs().size(), 5);
    QSignalSpy spy(hub, &MailHub::changed);
    QCoro::waitFor(hub->disconnect(b));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(hub->msgs().size(), 2);
    QVERIFY(hub->folders(b->id).isEmpty());
    QVERIFY(!clientFor(a->id) || clientFor(a->id)->isConnected());
  }

  // Nothing of a disconnected account stays behind: neither its last error, nor its paging,
  // nor its last server sort.
  void disconnectForgetsTheAccount() {
    server->folders = {{"INBOX", {}}, {"Work", {}}};
    // With 100 messages in the window, the first page leaves more to load.
    fillWindow("INBOX", 100, 0);
    auto a = addAccount(QStringLiteral("a"));
    QCoro::waitFor(hub->open(MailView::allInboxes()));
    server->failures.insert(QStringLiteral("store"), QStringLiteral("STORE refused"));
    // The flag store fails, which leaves an error on the account before the disconnect.
    QCoro::waitFor(hub->markFlagged({hub->msgs().first()}, true));
    QCOMPARE(hub->errorOf(a->id), QStringLiteral("STORE refused"));
    // These checks show the paging, the more flag and the server sort that the disconnect must
    // clear.
    QCOMPARE(MailHubTestAccess::page(*hub, a->id), 1);
    QVERIFY(hub->hasMore());
    QCOMPARE(MailHubTestAccess::sortedUids(*hub, a->id).size(), 100);

    // The disconnect clears the error, the paging, the more flag, the sorted UIDs and the record.
    QCoro::waitFor(hub->disconnect(a));
    QCOMPARE(hub->stateOf(a->id), AccountState::offline);
    QCOMPARE(hub->errorOf(a->id), QString());
    QVERIFY(!hub->hasMore());
    QCOMPARE(MailHubTestAccess::page(*hub, a->id), 0);
    QVERIFY(MailHubTestAccess::sortedUids(*hub, a->id).isEmpty());
    QVERIFY(!MailHubTestAccess::hasRecord(*hub, a->id));
    // Connecting again starts from nothing as well.
    QVERIFY(QCoro::waitFor(hub->connect(a)));
    QCOMPARE(hub->errorOf(a->id), QString());
    QVERIFY(!hub->hasMore());
  }

  void lateLoadMoreIsDropped() {
    server->folders = {{"INBOX", {}}, {"Work", {}}};
    // Without SORT, paging is done by the component, and 45 messages leave five for a second page.
    server->capabilities.remove(QStringLiteral("SORT"));
    server->fill("INBOX", 45, kNow);
    auto a = addAccount(QStringLiteral("a"));
    QCoro::waitFor(hub->open(MailView::allInboxes()));
    QVERIFY(hub->hasMore());
    // With select held, both the loadMore and the open of Work stall at the same point.
    server->gate(QStringLiteral("select"))->close();
    auto more = hub->loadMore();
    // Opening another view while loadMore is held makes that page's late results stale.
    auto other = hub->open(MailView{a->id, MailboxFlag::Inbox, QStringLiteral("Work")});
    server->gate(QStringLiteral("select"))->open();
    QCoro::waitFor(more);
    QCoro::waitFor(other);
    // Work is empty, and the inbox page that arrives late is not added, so the list stays empty.
    QVERIFY(hub->msgs().isEmpty());
    QVERIFY(!hub->loading());
  }

  // ---- views ----

  void openAndRefreshNotifications() {
    server->fill("INBOX", 5, kNow);
    auto a = addAccount(QStringLiteral("a"));
    QSignalSpy spy(hub, &MailHub::changed);
    QCoro::waitFor(hub->open(MailView::allInboxes()));
    // refresh begins, connecting, online, refresh ends
    QCOMPARE(spy.count(), 4);
    QCOMPARE(hub->msgs().size(), 5);
    QVERIFY(!hub->loading());
    // The newest message comes first in the list.
    QCOMPARE(hub->msgs().first()->subject(), QStringLiteral("m5"));
    // The test waits for the cache write, so the second open finds the file and shows it first.
    QCoro::waitFor(platform::os::waitForWrites(MailHubTestAccess::cacheFile(*hub, MailView::allInboxes())));
    spy.clear();
    QCoro::waitFor(hub->open(MailView::allInboxes()));
    // the cached list, refresh begins, refresh ends
    QCOMPARE(spy.count(), 3);
  }

  void cachedListShowsBeforeTheNetwork() {
    server->fill("INBOX", 3, kNow);
    auto a = addAccount(QStringLiteral("a"));
    QCoro::waitFor(hub->open(MailView::allInboxes()));
    QCoro::waitFor(platform::os::waitForWrites(MailHubTestAccess::cacheFile(*hub, MailView::allInboxes())));
    QCoro::waitFor(hub->disconnect(a));
    // The connect is held, so anything listed now can only have come from the cache file.
    server->gate(QStringLiteral("connect"))->close();
    auto opening = hub->open(MailView::allInboxes());
    // QTRY is used because the cached list is read asynchronously before the network answers.
    QTRY_COMPARE(hub->msgs().size(), 3);
    // The view is still loading while the cached list is shown.
    QVERIFY(hub->loading());
    server->gate(QStringLiteral("connect"))->open();
    QCoro::waitFor(opening);
    QVERIFY(!hub->loading());
  }

  void lateResultsOfAnOldViewAreDropped() {
    server->folders = {{"INBOX", {}}, {"Work", {}}};
    server->fill("INBOX", 3, kNow);
    server->mail["Work"].append({100, kNow, "work", {QString(), "w@x.y"}, {}});
    auto a = addAccount(QStringLiteral("a"));
    QVERIFY(QCoro::waitFor(hub->connect(a)));
    // Both opens stall at select, so the first view's inbox results arrive after the second view
    // was asked for.
    server->gate(QStringLiteral("select"))->close();
    QStringList seen;
    // The keys are recorded at every change, so even a brief display of inbox mail would be
    // caught.
    QObject::connect(hub, &MailHub::changed, hub, [&] { seen += keysOf(hub->msgs()); });
    auto first = hub->open(MailView::allInboxes());
    auto second = hub->open(MailView{a->id, MailboxFlag::Inbox, QStringLiteral("Work")});
    server->gate(QStringLiteral("select"))->open();
    QCoro::waitFor(first);
    QCoro::waitFor(second);
    QCOMPARE(keysOf(hub->msgs()), QStringList({"a|Work|100"}));
    // Every list ever shown held only Work mail, never the old view's inbox messages.
    for (const QString &k : seen) QVERIFY2(k.startsWith(QLatin1String("a|Work|")), qPrintable(k));
    QVERIFY(!hub->loading());
  }

  void sortWindows_data() {
    // The columns give the recent messages, the old ones, the expected sort log, whether a full
    // sort was done, and whether more pages remain.
    QTest::addColumn<int>("inWindow");
    QTest::addColumn<int>("old");
    QTest::addColumn<QStringList>("sorts");
    QTest::addColumn<bool>("full");
    QTest::addColumn<bool>("more");
    // 25 recent messages do not fill a 40-message page, so the hub sorts all 125 messages as well.
    // That full sort leaves more to load.
    QTest::newRow("small window sorts all") << 25 << 100 << QStringList{"sort since 2026-10-16", "sort all"} << true << true;
    QTest::newRow("large window") << 100 << 50 << QStringList{"sort since 2026-10-16"} << false << true;
    // Exactly 40 messages in the window fill the page, so no full sort is needed yet.
    QTest::newRow("window of exactly one page") << 40 << 10 << QStringList{"sort since 2026-10-16"} << false << true;
    // 30 messages in all fit into one page after the full sort, so nothing more remains.
    QTest::newRow("everything in one page") << 30 << 0 << QStringList{"sort since 2026-10-16", "sort all"} << true << false;
  }
  void sortWindows() {
    QFETCH(int, inWindow);
    QFETCH(int, old);
    QFETCH(QStringList, sorts);
    QFETCH(bool, full);
    QFETCH(bool, more);
    fillWindow("INBOX", inWindow, old);
    auto a = addAccount(QStringLiteral("a"));
    QCoro::waitFor(hub->open(MailView::allInboxes()));
    QStringList sortLog = server->log.filter(QStringLiteral("sort"));
    QCOMPARE(sortLog, sorts);
    QCOMPARE(MailHubTestAccess::sortedFull(*hub, a->id), full);
    QCOMPARE(MailHubTestAccess::more(*hub, a->id), more);
    QCOMPARE(hub->hasMore(), more);
    // The first page holds at most 40 messages.
    QCOMPARE(hub->msgs().size(), std::min(40, inWindow + old));
    const int total = inWindow + old;
    // UIDs rise with date, so the newest message's UID equals the total count.
    QCOMPARE(hub->msgs().first()->key(), QStringLiteral("a|INBOX|%1").arg(total));
    if (!more) return;
    server->log.clear();
    QCoro::waitFor(hub->loadMore());
    // The second page always sorts all messages once, then serves positions 40..79.
    QCOMPARE(server->log.filter(QStringLiteral("sort")), full ? QStringList() : QStringList({"sort all"}));
    // Worked example: with 125 messages, 80 are listed and the last UID is 125 - 80 + 1 = 46.
    QCOMPARE(hub->msgs().size(), std::min(80, total));
    QCOMPARE(hub->msgs().last()->key(), QStringLiteral("a|INBOX|%1").arg(total - hub->msgs().size() + 1));
    server->log.clear();
    // A third page reuses the full sort and sends no further sort command.
    QCoro::waitFor(hub->loadMore());
    QVERIFY(server->log.filter(QStringLiteral("sort")).isEmpty());
  }

  void emptyMailboxFetchesNothing() {
    auto a = addAccount(QStringLiteral("a"));
    QCoro::waitFor(hub->open(MailView::allInboxes()));
    QVERIFY(hub->msgs().isEmpty());
    // An empty inbox still counts as page 1, with nothing more to load and no fetch, page or sort
    // command sent.
    QCOMPARE(MailHubTestAccess::page(*hub, a->id), 1);
    QCOMPARE(MailHubTestAccess::more(*hub, a->id), false);
    QVERIFY(server->log.filter(QRegularExpression("^(fetch|page|sort)")).isEmpty());
  }

  void componentPaging_data() {
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<bool>("sort");
    QTest::newRow("imap without SORT") << "imap" << false;
    // A pop account pages by sequence even though the server advertises SORT.
    QTest::newRow("pop3") << "pop" << true;
  }
  void componentPaging() {
    QFETCH(QString, protocol);
    QFETCH(bool, sort);
    if (!sort) server->capabilities.remove(QStringLiteral("SORT"));
    server->fill("INBOX", 41, kNow);
    auto a = addAccount(QStringLiteral("a"), protocol);
    QSignalSpy spy(hub, &MailHub::changed);
    QCoro::waitFor(hub->open(MailView::allInboxes()));
    QCOMPARE(hub->msgs().size(), 40);
    // The first page runs from sequence 41 down to 2, newest first.
    QCOMPARE(hub->msgs().last()->mime->meta().sequence, 2);
    QVERIFY(hub->hasMore());
    spy.clear();
    QCoro::waitFor(hub->loadMore());
    // The second page emits changed twice and adds the last message, sequence 1.
    QCOMPARE(spy.count(), 2);
    QCOMPARE(hub->msgs().size(), 41);
    QCOMPARE(hub->msgs().last()->mime->meta().sequence, 1);
    QVERIFY(!hub->hasMore());
    // No sort command is sent in either case.
    QVERIFY(server->log.filter(QStringLiteral("sort")).isEmpty());
    spy.clear();
    QCoro::waitFor(hub->loadMore());
    // loadMore with nothing left does no work and emits nothing.
    QCOMPARE(spy.count(), 0);
  }

  void failingAccountKeepsOthersAndRecordsText() {
    server->fill("INBOX", 2, kNow);
    server2->fill("INBOX", 1, kNow);
    // The "select:" prefix makes only server2's inbox select fail.
    server2->failures.insert(QStringLiteral("select:INBOX"), QStringLiteral("Mailbox is locked"));
    auto a = addAccount(QStringLiteral("a"));
    auto b = addAccount(QStringLiteral("b"));
    // The debug line names b's address and the raw server text.
    QTest::ignoreMessage(QtDebugMsg, "VELUN MAIL chargement b@example.org : Mailbox is locked");
    QCoro::waitFor(hub->open(MailView::allInboxes()));
    QCOMPARE(hub->msgs().size(), 2);
    // Account a's two messages are still listed, and b keeps the raw error text.
    QCOMPARE(hub->errorOf(b->id), QStringLiteral("Mailbox is locked"));
  }

  void filtersOfARefresh() {
    server->folders = {{"INBOX", {}}, {"Spam", {MailboxFlag::Junk}}};
    // Message 1 is listed. Message 2 is marked \Deleted. Message 3 is flagged and its sender
    // matches the blocked address apart from case.
    server->mail["INBOX"] = {{1, kNow.addDays(-3), "keep", {"", "friend@x.y"}, {}},
                             {2, kNow.addDays(-2), "deleted", {"", "friend@x.y"}, {"\\Deleted"}},
                             {3, kNow.addDays(-1), "blocked", {"", "Spam@Bad.example"}, {"\\Flagged"}}};
    server->mail["Spam"] = {{9, kNow, "blocked in spam", {"", "spam@bad.example"}, {}}};
    auto a = addAccount(QStringLiteral("a"));
    server->movesTakeEffect = false;  // the junked one is still there for the flagged view below
    // The blocked list is lowercase, while message 3's sender is not, so the match ignores case.
    MailHubTestAccess::blocked(*hub) = {QStringLiteral("spam@bad.example")};
    QCoro::waitFor(hub->open(MailView::allInboxes()));
    // Only message 1 remains: \Deleted mail and mail from blocked senders are filtered out.
    QCOMPARE(keysOf(hub->msgs()), QStringList({"a|INBOX|1"}));
    // The blocked message is moved to the Junk-flagged folder by work that runs on its own, so the
    // test polls for it.
    QTRY_VERIFY(server->log.contains("move 3 -> Spam"));
    QCoro::waitFor(hub->open(MailView{std::nullopt, MailboxFlag::Junk, std::nullopt}));
    // Mail that is already in the Junk folder is listed there even though the sender is still
    // blocked.
    QCOMPARE(keysOf(hub->msgs()), QStringList({"a|Spam|9"}));
    MailHubTestAccess::blocked(*hub).clear();
    // The hidden set is cleared too, because the move hid message 3. Without this the flagged view
    // would leave it out.
    MailHubTestAccess::hidden(*hub).clear();
    QCoro::waitFor(hub->open(MailView{std::nullopt, MailboxFlag::Flagged, std::nullopt}));
    // Message 3 is still in the inbox since moves are not applied, and it shows in the flagged
    // view.
    QCOMPARE(keysOf(hub->msgs()), QStringList({"a|INBOX|3"}));
  }

  // ---- new mail ----

  void newMail() {
    server->folders = {{"INBOX", {}}, {"Work", {}}, {"Junk", {MailboxFlag::Junk}}};
    server->fill("INBOX", 2, kNow.addDays(-1));
    auto a = addAccount(QStringLiteral("a"));
    QList<MsgPtr> toasts;
    // The callback is the hub's toast hook. Each message that is announced is collected here.
    hub->setOnNewMail([&](MsgPtr m) { toasts << m; });
    QCoro::waitFor(hub->open(MailView::allInboxes()));
    FakeMailClient *c = clientFor(a->id);
    QSignalSpy spy(hub, &MailHub::changed);
    // New mail in the shown view goes to the top, with a single change and a single toast.
    c->announce({3, kNow, "fresh", {"", "n@x.y"}, {}});
    QCOMPARE(spy.count(), 1);
    QCOMPARE(hub->msgs().first()->key(), QStringLiteral("a|INBOX|3"));
    QCOMPARE(toasts.size(), 1);
    // Already listed: not listed twice, still announced.
    Q_EMIT c->newMessage(FakeMailClient::listed({3, kNow, "fresh", {"", "n@x.y"}, {}}, 3));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(toasts.size(), 2);
    // \Deleted and blocked senders are neither listed nor announced; a blocked one is hidden.
    c->announce({4, kNow, "gone", {"", "n@x.y"}, {"\\Deleted"}});
    MailHubTestAccess::blocked(*hub) = {QStringLiteral("bad@x.y")};
    c->announce({5, kNow, "blocked", {"", "BAD@x.y"}, {}});
    // Only messages 1, 2 and 3 are listed. Neither 4 nor 5 was added.
    QCOMPARE(keysOf(hub->msgs()).size(), 3);
    QCOMPARE(toasts.size(), 2);
    // The blocked sender's message is moved to the Junk folder.
    QTRY_VERIFY(server->log.contains("move 5 -> Junk"));
    // Seen mail is listed without a toast.
    c->announce({6, kNow, "seen", {"", "n@x.y"}, {"\\Seen"}});
    // Seen mail is listed at the top but gets no toast.
    QCOMPARE(hub->msgs().first()->key(), QStringLiteral("a|INBOX|6"));
    QCOMPARE(toasts.size(), 2);
  }

  void newMailInAnotherView() {
    server->folders = {{"INBOX", {}}, {"Work", {}}};
    server->fill("INBOX", 1, kNow.addDays(-1));
    auto a = addAccount(QStringLiteral("a"));
    int toasts = 0;
    hub->setOnNewMail([&](MsgPtr) { ++toasts; });
    QCoro::waitFor(hub->open(MailView::allInboxes()));
    FakeMailClient *c = clientFor(a->id);
    // The view moves to the flagged view (inbox in this account): unflagged mail stays out.
    QCoro::waitFor(hub->open(MailView{std::nullopt, MailboxFlag::Flagged, std::nullopt}));
    QVERIFY(hub->msgs().isEmpty());
    // Unflagged mail stays out of the flagged view, but it is still announced.
    c->announce({2, kNow, "plain", {"", "n@x.y"}, {}});
    QVERIFY(hub->msgs().isEmpty());
    QCOMPARE(toasts, 1);
    c->announce({3, kNow, "starred", {"", "n@x.y"}, {"\\Flagged"}});
    // Flagged inbox mail does appear in the flagged view.
    QCOMPARE(keysOf(hub->msgs()), QStringList({"a|INBOX|3"}));
    // A folder view of the same account does not list inbox mail, which is still announced.
    // The connection goes back to the inbox once the folder is listed, so the watch sees it.
    QCoro::waitFor(hub->open(MailView{a->id, MailboxFlag::Inbox, QStringLiteral("Work")}));
    // Work holds no mail, and inbox mail is not listed in a folder view.
    QCOMPARE(hub->msgs().size(), 0);
    // QTRY waits for the connection to return to the inbox after Work was listed.
    QTRY_COMPARE(c->selectedMailbox()->path, QStringLiteral("INBOX"));
    c->announce({4, kNow, "later", {"", "n@x.y"}, {}});
    QVERIFY(hub->msgs().isEmpty());
    // The toast count is 3: the plain one, the starred one and this one.
    QCOMPARE(toasts, 3);
  }

  // ---- list cache ----

  void cacheFileNames() {
    // The exact file name of the all-inboxes view is fixed by this check.
    QCOMPARE(QFileInfo(MailHubTestAccess::cacheFile(*hub, MailView::allInboxes())).fileName(), QStringLiteral("liste_YWxsX2luYm94Xw.json"));
    QCOMPARE(MailHubTestAccess::cacheFile(*hub, MailView::allInboxes()), dataDir() + QStringLiteral("/cache/liste_YWxsX2luYm94Xw.json"));
    const MailView a{QStringLiteral("id"), MailboxFlag::Inbox, QStringLiteral("A")};
    const MailView b{QStringLiteral("id"), MailboxFlag::Inbox, QStringLiteral("B")};
    // Views that differ only by path must get different files.
    QVERIFY(MailHubTestAccess::cacheFile(*hub, a) != MailHubTestAccess::cacheFile(*hub, b));
    const MailView none{std::nullopt, std::nullopt, std::nullopt};
    // A view with no account, no role and no path keys as "all_-_".
    QCOMPARE(none.cacheKey(), QStringLiteral("all_-_"));
    const MailView deep{QStringLiteral("id"), MailboxFlag::Inbox, QString(300, QLatin1Char('p'))};
    const MailView deep2{QStringLiteral("id"), MailboxFlag::Inbox, QString(301, QLatin1Char('p'))};
    const QString name = QFileInfo(MailHubTestAccess::cacheFile(*hub, deep)).fileName();
    // The name of a very long path fits a 255-byte file name limit, yet 300 and 301 characters
    // still give different names.
    QVERIFY(name.toUtf8().size() <= 255);
    QVERIFY(name != QFileInfo(MailHubTestAccess::cacheFile(*hub, deep2)).fileName());
  }

  void cacheRoundTrip() {
    auto a = addAccount(QStringLiteral("a"));
    server->folders = {{"INBOX", {}}, {QString::fromUtf8("Envoyés"), {MailboxFlag::Sent}}};
    QVERIFY(QCoro::waitFor(hub->connect(a)));
    const MailboxPtr sent = hub->special(a, MailboxFlag::Sent);
    platform::mail::MessageMeta meta;
    meta.uid = 42;
    meta.sequence = 4;
    // A custom keyword is stored alongside the system flag and must come back unchanged.
    meta.flags = {"\\Seen", "$Label"};
    meta.size = 1234;
    const QDateTime when(QDate(2026, 3, 4), QTime(5, 6, 7));
    auto mime = platform::mail::MimeMessage::fromFields(meta, platform::mail::MailAddress{"Zoé", "z@x.y"},
                                                         "Sujet", when, "<mailto:u@x.y>");
    auto m = std::make_shared<Msg>(a, sent, mime);
    m->attachments = true;
    // The preview is 299 + 2 + 200 = 501 units long. It is stored cut to 299, because cutting at
    // 300 would split the pair.
    m->previewText = QString(299, QLatin1Char('p')) + QString::fromUtf8("\xF0\x9F\x98\x80") + QString(200, 'q');
    auto noFrom = std::make_shared<Msg>(a, sent, platform::mail::MimeMessage::fromFields({}, std::nullopt, std::nullopt, std::nullopt));
    // 500 units with no pair in them are cut to exactly 300.
    noFrom->previewText = QString(500, QLatin1Char('x'));
    const QByteArray bytes = MailHubTestAccess::encodeCache(*hub, {m, noFrom});
    const auto doc = nlohmann::ordered_json::parse(bytes.toStdString());
    QStringList keys;
    for (auto it = doc[0].begin(); it != doc[0].end(); ++it) keys << QString::fromStdString(it.key());
    // The order of the keys is fixed, so cache files come out the same byte for byte.
    QCOMPARE(keys.join(','), QStringLiteral("a,bp,bn,bs,bf,u,q,f,z,fn,fe,s,d,ls,at,p"));
    // Dates are written with milliseconds and no zone.
    QCOMPARE(QString::fromStdString(doc[0]["d"].get<std::string>()), QStringLiteral("2026-03-04T05:06:07.000"));
    // bp holds the pinned encoded form of the path, not the display text.
    QCOMPARE(QString::fromStdString(doc[0]["bp"].get<std::string>()), QStringLiteral("Envoy&AOk-s"));
    // A message with no sender and no UID writes null for both fields.
    QVERIFY(doc[1]["fe"].is_null());
    QVERIFY(doc[1]["u"].is_null());
    // A whole cache file is written as a single line.
    QVERIFY(!bytes.contains('\n'));

    const QList<MsgPtr> back = MailHubTestAccess::decodeCache(*hub, bytes);
    QCOMPARE(back.size(), 2);
    const MsgPtr &r = back.first();
    QCOMPARE(r->key(), m->key());
    // Decoding looks up the account's listed mailbox and returns that same pointer.
    QCOMPARE(r->box, sent);  // the listed mailbox, not a copy
    QCOMPARE(r->subject(), QStringLiteral("Sujet"));
    QCOMPARE(r->senderName(), QStringLiteral("Zoé"));
    QCOMPARE(r->date(), when);
    QCOMPARE(r->mime->meta().flags, meta.flags);
    QCOMPARE(r->mime->meta().size, meta.size);
    QCOMPARE(r->attachments, std::optional<bool>(true));
    QCOMPARE(r->previewText->size(), 299);  // 300 would split the pair
    QVERIFY(r->isService());
    // Decoded messages are never full messages, only the fields held in the cache.
    QVERIFY(!r->full);
    QCOMPARE(back.last()->senderName(), QStringLiteral("?"));
    QCOMPARE(back.last()->previewText, std::optional<QString>(QString(300, QLatin1Char('x'))));
  }

  void failedCacheWriteIsOnlyLogged() {
    const QString file = MailHubTestAccess::cacheFile(*hub, MailView::allInboxes());
    // A folder at the file's path makes the write fail.
    QVERIFY(QDir().mkpath(file + QStringLiteral("/blocker")));  // a folder where the file should go
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^VELUN MAIL cache : "));
    // saveCache only logs the failure and does not throw, and the folder is left in place.
    QCoro::waitFor(MailHubTestAccess::saveCache(*hub, MailView::allInboxes(), {}));
    QVERIFY(QFileInfo(file).isDir());
  }

  void cacheEntriesSkippedOrRebuilt() {
    auto a = addAccount(QStringLiteral("a"));
    // The account "removed" is unknown, so this entry is skipped.
    const QByteArray gone =
        R"({"a":"removed","bp":"INBOX","bn":"INBOX","bs":"/","bf":[],"u":1,"q":1,"f":[],"z":null,"fn":null,"fe":null,"s":"x","d":"2026-01-01T00:00:00.000","ls":false,"at":null,"p":null})";
    // Old/Gone is not a listed folder, so a mailbox record is rebuilt from bp, bn, bs and bf. The
    // unknown flag "bogus" is dropped.
    const QByteArray lost =
        R"({"a":"a","bp":"Old/Gone","bn":"Gone","bs":"/","bf":["hasNoChildren","bogus","junk"],"u":2,"q":null,"f":["\\Seen"],"z":5,"fn":"N","fe":"n@x.y","s":"y","d":"2026-01-01T00:00:00.000","ls":true,"at":false,"p":"pv"})";
    const QByteArray hiddenOne =
        R"({"a":"a","bp":"INBOX","bn":"INBOX","bs":"/","bf":["inbox"],"u":3,"q":null,"f":[],"z":null,"fn":null,"fe":null,"s":"z","d":"2026-01-01T00:00:00.000","ls":false,"at":true,"p":""})";
    // The key of the third entry is hidden, so that entry is left out.
    MailHubTestAccess::hidden(*hub).insert("a|INBOX|3");
    const QList<MsgPtr> list = MailHubTestAccess::decodeCache(*hub, "[" + gone + "," + lost + "," + hiddenOne + "]");
    QCOMPARE(list.size(), 1);
    const MsgPtr &m = list.first();
    QCOMPARE(m->key(), QStringLiteral("a|Old/Gone|2"));
    QCOMPARE(m->box->name, QStringLiteral("Gone"));
    QVERIFY(m->box->flags.has(MailboxFlag::Junk));
    QVERIFY(m->box->flags.has(MailboxFlag::HasNoChildren));
    QVERIFY(m->seen());
    QCOMPARE(m->previewText, std::optional<QString>("pv"));
    // "ls":true is rebuilt as a list-unsubscribe header with the text "<cache>".
    QCOMPARE(m->mime->header("list-unsubscribe"), std::optional<QString>("<cache>"));
  }

  void cacheReaderIsStrict_data() {
    QTest::addColumn<QByteArray>("entry");
    const QByteArray good =
        R"({"a":"a","bp":"INBOX","bn":"INBOX","bs":"/","bf":[],"u":1,"q":1,"f":[],"z":null,"fn":null,"fe":null,"s":"x","d":"2026-01-01T00:00:00.000","ls":false,"at":null,"p":null})";
    // Each row breaks a single field of a valid entry, so each rejection can be traced to that
    // field.
    auto with = [&](const char *from, const char *to) { return QByteArray(good).replace(from, to); };
    QTest::newRow("subject not a string") << with(R"("s":"x")", R"("s":5)");
    // A real number is rejected even when it has no fraction.
    QTest::newRow("uid a real") << with(R"("u":1)", R"("u":1.0)");
    QTest::newRow("uid negative") << with(R"("u":1)", R"("u":-1)");
    // 4294967296 is 2^32, one more than the largest quint32.
    QTest::newRow("uid too large") << with(R"("u":1)", R"("u":4294967296)");
    QTest::newRow("flags not an array") << with(R"("f":[])", R"("f":"\\Seen")");
    QTest::newRow("flag not a string") << with(R"("f":[])", R"("f":[1])");
    QTest::newRow("date unreadable") << with("2026-01-01T00:00:00.000", "yesterday");
    QTest::newRow("account missing") << with(R"("a":"a",)", "");
    QTest::newRow("ls null") << with(R"("ls":false)", R"("ls":null)");
    QTest::newRow("at a string") << with(R"("at":null)", R"("at":"yes")");
    QTest::newRow("entry not an object") << QByteArray("[]");
    QTest::newRow("broken json") << good.left(40);
  }
  void cacheReaderIsStrict() {
    QFETCH(QByteArray, entry);
    auto a = addAccount(QStringLiteral("a"));
    const QString file = MailHubTestAccess::cacheFile(*hub, MailView::allInboxes());
    // The file is written directly, so the reader sees exactly the row's bytes.
    QVERIFY(QCoro::waitFor(platform::os::writeFileWhole(file, "[" + entry + "]")));
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^VELUN MAIL cache illisible : "));
    // Any bad entry makes the whole load empty and logs "cache illisible".
    QVERIFY(QCoro::waitFor(MailHubTestAccess::loadCache(*hub, MailView::allInboxes())).isEmpty());
  }

  void cacheTopLevelMustBeAnArray() {
    const QString file = MailHubTestAccess::cacheFile(*hub, MailView::allInboxes());
    // A top-level object instead of an array is rejected with the same log line.
    QVERIFY(QCoro::waitFor(platform::os::writeFileWhole(file, "{}")));
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^VELUN MAIL cache illisible : "));
    QVERIFY(QCoro::waitFor(MailHubTestAccess::loadCache(*hub, MailView::allInboxes())).isEmpty());
    QFile::remove(file);
    // A missing file gives an empty list, and no log line is expected for it.
    QVERIFY(QCoro::waitFor(MailHubTestAccess::loadCache(*hub, MailView::allInboxes())).isEmpty());  // missing: silent
  }

  void refreshWritesTheFirstSixty() {
    server->fill("INBOX", 100, kNow);
    server->capabilities.remove(QStringLiteral("SORT"));
    auto a = addAccount(QStringLiteral("a"));
    QCoro::waitFor(hub->open(MailView::allInboxes()));
    const QString file = MailHubTestAccess::cacheFile(*hub, MailView::allInboxes());
    QCoro::waitFor(platform::os::waitForWrites(file));
    const auto doc = nlohmann::ordered_json::parse(testsupport::readFile(file).toStdString());
    // After the open, the file holds the first page, 40 messages.
    QCOMPARE(int(doc.size()), 40);
    QCoro::waitFor(hub->loadMore());
    QCOMPARE(hub->msgs().size(), 80);
    // The cache file is not readable by group or others.
    QCOMPARE(QFileInfo(file).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    QList<MsgPtr> sixty;
    for (int i = 0; i < 70; ++i) sixty << hub->msgs().at(i);
    // Seventy messages are passed in, but encodeCache writes only the first 60.
    QCOMPARE(int(nlohmann::ordered_json::parse(MailHubTestAccess::encodeCache(*hub, sixty).toStdString()).size()), 60);
  }
};

// Runs every slot under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TstHub)
#include "tst_hub.moc"
