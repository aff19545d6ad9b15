// The hub's preview pass, message actions, blocked senders, loading, search and drafts against
// a scripted fake client: what reaches the server, in which order, and what the list shows.
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QCoro/QCoroTask>

#include "app/mail/account.h"
#include "app/mail/mail_hub.h"
#include "app/settings.h"
#include "platform/mail/mime/mime_builder.h"
#include "platform/os/files.h"
#include "tests/support/test_support.h"
#include "tests/unit/hub_fake/fake_mail.h"
#include "tests/unit/hub_fake/hub_access.h"
#include "tests/unit/hub_fake/hub_fixture.h"
#include "tests/unit/hub_fake/outcome.h"

using namespace velun;
using namespace hubfake;

namespace {

const QDateTime kNow(QDate(2026, 12, 15), QTime(12, 0));

// Pumps the event loop a fixed number of rounds, 20 by default, so queued signals and
// continuations the hub started can run before the next check. It waits for no condition, so work
// that takes longer than those rounds is still pending afterwards.
void settle(int rounds = 20) {
  for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents();
}

QByteArray rawText(int i) {
  return QStringLiteral("From: s%1@example.org\r\nSubject: m%1\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
                        "Content-Type: text/plain; charset=utf-8\r\n\r\nbody %1\r\n")
      .arg(i)
      .toUtf8();
}

// Keys in list order, so comparing two results also checks that rows kept their order.
QStringList keysOf(const QList<MsgPtr> &list) {
  QStringList out;
  for (const MsgPtr &m : list) out << m->key();
  return out;
}

// Keeps the log lines that begin with prefix. Matching is by start only, so the prefix "peek" does
// not count lines that begin with "preview peek".
QStringList matching(const QStringList &log, const QString &prefix) {
  QStringList out;
  for (const QString &l : log)
    if (l.startsWith(prefix)) out << l;
  return out;
}

}  // namespace

// Each test starts from init with two empty fake servers, a fresh hub and account a, and cleanup
// waits for the hub's file writes before the next test.
class TstHubActions : public QObject {
  Q_OBJECT

 private:
  std::shared_ptr<FakeMailServer> server;   // account a
  std::shared_ptr<FakeMailServer> server2;  // account b
  // Points at the hub freshHub returns; init replaces it for each test, so no test sees another's
  // hub state.
  MailHub *hub = nullptr;
  AccountPtr a;

  // Adds an account through the fake fixture, as IMAP unless another protocol is given.
  AccountPtr addAccount(const QString &id, const QString &protocol = QStringLiteral("imap")) {
    return addFakeAccount(id, protocol);
  }

  MailView inboxOf(const AccountPtr &acc) { return MailView{acc->id, MailboxFlag::Inbox, std::nullopt}; }
  // Keeps the Inbox flag and names the folder by path; moveTargets uses it to open Trash or Spam
  // as a plain folder.
  MailView folderOf(const AccountPtr &acc, const QString &path) {
    return MailView{acc->id, MailboxFlag::Inbox, path};
  }
  // Awaits the open, then settles so work that follows the open, such as the view's own preview
  // pass, gets to run.
  void openView(const MailView &v) {
    run(hub->open(v));
    settle();
  }
  // Linear search of the shown list by UID. It returns nullptr when the UID is not listed, so
  // tests also use it as a yes/no check.
  MsgPtr listedUid(quint32 uid) {
    for (const MsgPtr &m : std::as_const(hub->msgs()))
      if (m->mime->meta().uid == uid) return m;
    return nullptr;
  }
  // UIDs the fake server holds in path, in its stored order; a folder the server has no mail for
  // gives an empty list.
  QList<quint32> uidsOf(const QString &path, const std::shared_ptr<FakeMailServer> &s) {
    QList<quint32> out;
    for (const FakeMessage &m : s->mail.value(path)) out << m.uid;
    return out;
  }

 private Q_SLOTS:
  void init() {
    server = std::make_shared<FakeMailServer>();
    server2 = std::make_shared<FakeMailServer>();
    // The client factory ignores the options: accounts whose address starts with "b@" talk to
    // server2, every other account to server.
    hub = &freshHub(kNow, [this](const MailAccount &account, const ClientOptions &) {
      return account.email.startsWith(QLatin1String("b@")) ? server2 : server;
    });
    a = addAccount(QStringLiteral("a"));
  }

  // Waits for pending writes of the current view's cache and the blocked-senders file, with event
  // rounds before and after, so no write outlives this test's hub.
  void cleanup() {
    settle();
    run(platform::os::waitForWrites(MailHubTestAccess::cacheFile(*hub, hub->view())));
    run(platform::os::waitForWrites(MailHubTestAccess::blockedFile(*hub)));
    settle();
  }

  // ---- preview pass ----

  void previewFillsInChunks() {
    // 25 messages make the pass run in chunks, as checked below.
    server->fill(QStringLiteral("INBOX"), 25, kNow);
    QList<FakeMessage> &mail = server->mail[QStringLiteral("INBOX")];
    mail[2].size = 100000;  // too large: listed with an attached file
    mail[2].attachment = true;
    openView(inboxOf(a));  // its own pass finds no contents yet
    QCOMPARE(hub->msgs().size(), 25);
    // Contents are given only after the open, so every row is still not full when the pass under
    // test starts.
    for (int i = 0; i < mail.size(); ++i) mail[i].raw = rawText(i + 1);
    for (const MsgPtr &m : std::as_const(hub->msgs())) QVERIFY(!m->full);
    const MsgPtr large = listedUid(3);
    QVERIFY(large->hasAttachments());
    const MsgPtr seenHere = listedUid(7);
    // A flag set on the row itself must survive the contents the pass brings in, as checked after
    // the pass.
    seenHere->mime->meta().flags << QStringLiteral("\\Seen");  // marked seen while the pass runs

    // Neither a POP3 message nor one without UID is ever part of a pass.
    const AccountPtr p = addAccount(QStringLiteral("p"), QStringLiteral("pop"));
    // A POP row with UID 99 and an account-a row with UID 0 are added only to the list handed to
    // the pass, not to the hub's own list.
    FakeMessage pm;
    pm.uid = 99;
    pm.date = kNow;
    QList<MsgPtr> list = hub->msgs();
    list << std::make_shared<Msg>(p, hub->folders(a->id).first(), FakeMailClient::listed(pm, 1));
    pm.uid = 0;
    list << std::make_shared<Msg>(a, hub->folders(a->id).first(), FakeMailClient::listed(pm, 26));

    // Cleared so only the pass's own commands are counted.
    server->log.clear();
    // The spy counts one change signal per chunk, as checked below.
    QSignalSpy spy(hub, &MailHub::changed);
    run(MailHubTestAccess::fillPreviews(*hub, list));
    const QStringList peeks = matching(server->log, QStringLiteral("preview peek"));
    // The requested UIDs go in chunks of 10, 10 and 5, each on one logged peek line.
    QCOMPARE(peeks.size(), 3);
    // section(' ', 2) takes everything after "preview peek", a comma-separated UID list; splitting
    // it counts that chunk's UIDs.
    QCOMPARE(peeks.at(0).section(QLatin1Char(' '), 2).split(QLatin1Char(',')).size(), 10);
    QCOMPARE(peeks.at(1).section(QLatin1Char(' '), 2).split(QLatin1Char(',')).size(), 10);
    QCOMPARE(peeks.at(2).section(QLatin1Char(' '), 2).split(QLatin1Char(',')).size(), 5);
    // Checks that UID 99, the POP row's, appears in no peek line.
    QVERIFY(!peeks.join(QLatin1Char(' ')).contains(QStringLiteral("99")));
    QCOMPARE(spy.count(), 3);
    QCOMPARE(matching(server->log, QStringLiteral("peek")).size(), 0);  // never on the main connection
    // One preview connection served all three chunks.
    QCOMPARE(server->previewConnects, 1);

    // The too-large message stays unfilled with an empty preview.
    QVERIFY(!large->full);
    QCOMPARE(large->preview(), QString());
    QVERIFY(large->hasAttachments());  // the listed structure's mark stays
    QVERIFY(seenHere->full);
    // Seen was set locally during the pass and is still set after the row was filled.
    QVERIFY(seenHere->seen());
    QCOMPARE(seenHere->preview(), QStringLiteral("body 7"));
    QVERIFY(listedUid(25)->full);

    // The pass writes the list cache; waiting for the write first makes the existence check
    // reliable.
    run(platform::os::waitForWrites(MailHubTestAccess::cacheFile(*hub, hub->view())));
    QVERIFY(QFile::exists(MailHubTestAccess::cacheFile(*hub, inboxOf(a))));
  }

  void newerPassStopsOlder() {
    server->fill(QStringLiteral("INBOX"), 20, kNow);
    openView(inboxOf(a));
    // Contents are given after the open, so this pass has something to fetch: 20 UIDs, or two
    // chunks of 10.
    for (FakeMessage &m : server->mail[QStringLiteral("INBOX")]) m.raw = rawText(int(m.uid));
    // The gate holds each peek command at the fake server, so the two passes can be lined up.
    const std::shared_ptr<Gate> peek = server->gate(QStringLiteral("peek"));
    peek->close();
    server->log.clear();
    const OutcomePtr older = start(MailHubTestAccess::fillPreviews(*hub, hub->msgs()));
    // The older pass is parked at its first chunk before the newer one starts.
    QTRY_COMPARE(peek->waiting, 1);
    const OutcomePtr newer = start(MailHubTestAccess::fillPreviews(*hub, hub->msgs()));
    QTRY_COMPARE(peek->waiting, 2);
    // Both passes wait on the one shared preview connection.
    QCOMPARE(server->previewConnects, 1);
    peek->open();
    QCOMPARE(finish(older), QString());
    QCOMPARE(finish(newer), QString());
    // The older pass ended at its next chunk: 1 chunk for it, 2 for the newer one.
    QCOMPARE(matching(server->log, QStringLiteral("preview peek")).size(), 3);
  }

  void previewConnectionIsShared() {
    server->fill(QStringLiteral("INBOX"), 3, kNow);
    openView(inboxOf(a));
    MailHubTestAccess::dropPreviewClient(*hub, a->id);  // the view's own pass made one
    // Reset so only connections made from here on are counted.
    server->previewConnects = 0;
    // Holding connect keeps the first request in progress while the second one arrives.
    const std::shared_ptr<Gate> connect = server->gate(QStringLiteral("connect"));
    connect->close();
    const OutcomePtr one = start(MailHubTestAccess::previewClient(*hub, a));
    const OutcomePtr two = start(MailHubTestAccess::previewClient(*hub, a));
    // Only one connect reaches the server: the second request joins the one already underway
    // instead of opening its own.
    QTRY_COMPARE(connect->waiting, 1);
    connect->open();
    QCOMPARE(finish(one), QString());
    QCOMPARE(finish(two), QString());
    QCOMPARE(server->previewConnects, 1);
    // One client is held for the account, and dropping it leaves none.
    QCOMPARE(MailHubTestAccess::previewClientCount(*hub), 1);
    MailHubTestAccess::dropPreviewClient(*hub, a->id);
    QVERIFY((MailHubTestAccess::previewClientCount(*hub) == 0));
  }

  void passAfterViewChangeWritesNoCache() {
    server->folders << FakeFolder{QStringLiteral("Sent"), {MailboxFlag::Sent}};
    server->fill(QStringLiteral("INBOX"), 5, kNow);
    openView(inboxOf(a));
    // The inbox cache from the open is written, then removed, so a file found later can only come
    // from the pass.
    run(platform::os::waitForWrites(MailHubTestAccess::cacheFile(*hub, inboxOf(a))));
    QFile::remove(MailHubTestAccess::cacheFile(*hub, inboxOf(a)));
    // The pass is held at its first peek while the view changes under it.
    const std::shared_ptr<Gate> peek = server->gate(QStringLiteral("peek"));
    peek->close();
    const OutcomePtr pass = start(MailHubTestAccess::fillPreviews(*hub, hub->msgs()));
    QTRY_COMPARE(peek->waiting, 1);
    // What opening another view does before its cached list is read.
    const MailView sent{a->id, MailboxFlag::Sent, std::nullopt};
    // Switches the shown view to Sent without reading a cache, as opening another view does.
    MailHubTestAccess::showEmpty(*hub, sent);
    peek->open();
    QCOMPARE(finish(pass), QString());
    // Waits for any pending write to both files before checking. The finished pass wrote neither
    // the old view's cache nor the new view's cache.
    run(platform::os::waitForWrites(MailHubTestAccess::cacheFile(*hub, sent)));
    run(platform::os::waitForWrites(MailHubTestAccess::cacheFile(*hub, inboxOf(a))));
    QVERIFY(!QFile::exists(MailHubTestAccess::cacheFile(*hub, sent)));
    QVERIFY(!QFile::exists(MailHubTestAccess::cacheFile(*hub, inboxOf(a))));
  }

  // ---- flags ----

  void markSeenNotifiesBeforeTheServer_data() {
    QTest::addColumn<QString>("failure");
    QTest::addColumn<int>("notifications");
    // Stored: a single change signal, the one sent before the server answered.
    QTest::newRow("stored") << QString() << 1;
    // What the server refused is undone, so the rows show what it holds, and it is said.
    QTest::newRow("refused") << QStringLiteral("NO store refused") << 2;
  }
  // failure is empty for a store the server accepts, otherwise it is the refusal text the fake
  // returns.
  void markSeenNotifiesBeforeTheServer() {
    QFETCH(QString, failure);
    QFETCH(int, notifications);
    server->fill(QStringLiteral("INBOX"), 3, kNow);
    openView(inboxOf(a));
    if (!failure.isEmpty()) server->failures.insert(QStringLiteral("store"), failure);
    const std::shared_ptr<Gate> store = server->gate(QStringLiteral("store"));
    store->close();
    QSignalSpy spy(hub, &MailHub::changed);
    QSignalSpy failed(hub, &MailHub::actionFailed);
    // UID 3 before UID 1: the logged store names the UIDs in the order they were given.
    const QList<MsgPtr> two{listedUid(3), listedUid(1)};
    const OutcomePtr op = start(hub->markSeen(two, true));
    // While the store is held, the rows are already seen and one change was signalled, so the list
    // updates before the server answers.
    QTRY_COMPARE(store->waiting, 1);
    QCOMPARE(spy.count(), 1);
    QVERIFY(two.at(0)->seen() && two.at(1)->seen());
    store->open();
    QCOMPARE(finish(op), QString());
    QVERIFY(server->log.contains(QStringLiteral("store \\Seen + 3,1")));
    QCOMPARE(spy.count(), notifications);
    QCOMPARE(two.at(0)->seen(), failure.isEmpty());
    QCOMPARE(two.at(1)->seen(), failure.isEmpty());
    // errorOf holds the server's refusal text, and stays empty after a stored change.
    QCOMPARE(hub->errorOf(a->id), failure);
    QCOMPARE(failed.size(), failure.isEmpty() ? 0 : 1);
    // actionFailed carries the account id and the same text.
    if (!failure.isEmpty()) QCOMPARE(failed.first(), (QVariantList{a->id, failure}));
  }

  // Two changes of one star on their way, each stored or refused: the row ends as the server holds
  // the star, and each refusal is told.
  void starChangesEndAsTheServerHoldsThem_data() {
    QTest::addColumn<bool>("firstStored");   // the star
    QTest::addColumn<bool>("secondStored");  // taking it away again
    QTest::addColumn<bool>("starred");
    QTest::newRow("both stored") << true << true << false;
    QTest::newRow("second refused") << true << false << true;
    QTest::newRow("first refused") << false << true << false;
    QTest::newRow("both refused") << false << false << false;
  }
  void starChangesEndAsTheServerHoldsThem() {
    QFETCH(bool, firstStored);
    QFETCH(bool, secondStored);
    QFETCH(bool, starred);
    server->fill(QStringLiteral("INBOX"), 2, kNow);
    openView(inboxOf(a));
    // The row starts unstarred, so the first change sets the star and the second takes it away.
    const MsgPtr m = listedUid(2);
    QVERIFY(!m->flagged());
    QSignalSpy failed(hub, &MailHub::actionFailed);
    const std::shared_ptr<Gate> store = server->gate(QStringLiteral("store"));
    store->close();
    // The star's store is held at the gate.
    const OutcomePtr star = start(hub->markFlagged({m}, true));
    QTRY_COMPARE(store->waiting, 1);
    // The unstar is started behind it, and the row shows the latest wish at once: not starred.
    const OutcomePtr unstar = start(hub->markFlagged({m}, false));
    QVERIFY(!m->flagged());
    // The first store is refused only in rows that want it, and the failure is set before the gate
    // opens.
    if (!firstStored) server->failures.insert(QStringLiteral("store"), QStringLiteral("NO not now"));
    store->open();
    store->close();  // the second change waits at the server's door
    QCOMPARE(finish(star), QString());
    // The second store reaches the server only after the first has finished, so the two changes go
    // one after another.
    QTRY_COMPARE(store->waiting, 1);
    if (secondStored) server->failures.remove(QStringLiteral("store"));
    else server->failures.insert(QStringLiteral("store"), QStringLiteral("NO not now"));
    store->open();
    QCOMPARE(finish(unstar), QString());
    // The server's copy of the row. For "second refused", the star is stored and the unstar
    // refused, so both the server and the row end starred. For "first refused", the unstar alone
    // is stored and both end unstarred.
    const FakeMessage &held = server->mail[QStringLiteral("INBOX")][1];
    QCOMPARE(held.flags.contains(QStringLiteral("\\Flagged")), starred);
    QCOMPARE(m->flagged(), starred);
    // One actionFailed per refused store, from 0 to 2.
    QCOMPARE(failed.size(), int(!firstStored) + int(!secondStored));
  }

  // ---- moves and deletions ----

  void moveTargets_data() {
    // action picks the hub call, source the folder opened, and lang the language setting that
    // names any created folder.
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QStringList>("extra");  // "path" or "path:flag" folders besides INBOX
    QTest::addColumn<QStringList>("steps");  // expected log lines after the group's select
    QTest::addColumn<QString>("landing");    // where the message ends up, "" when deleted
    // Every case acts on UID 2 of three messages in source.
    const QString in = QStringLiteral("INBOX");
    QTest::newRow("delete to Trash") << "delete" << in << "en" << QStringList{"Trash:trash"}
                                     << QStringList{"move 2 -> Trash"} << "Trash";
    // With no trash folder, the group creates Trash, lists folders again, selects INBOX again and
    // then moves.
    QTest::newRow("delete creates Trash") << "delete" << in << "en" << QStringList{}
                                          << QStringList{"create Trash", "list", "select INBOX", "move 2 -> Trash"}
                                          << "Trash";
    // Same as above, but French settings make the created folder Corbeille.
    QTest::newRow("delete creates Corbeille")
        << "delete" << in << "fr" << QStringList{}
        << QStringList{"create Corbeille", "list", "select INBOX", "move 2 -> Corbeille"} << "Corbeille";
    // Deleting inside the trash deletes outright, so the message lands nowhere.
    QTest::newRow("delete inside Trash") << "delete" << "Trash" << "en" << QStringList{"Trash:trash"}
                                         << QStringList{"delete Trash 2"} << "";
    QTest::newRow("archive creates Archives")
        << "archive" << in << "fr" << QStringList{}
        << QStringList{"create Archives", "list", "select INBOX", "move 2 -> Archives"} << "Archives";
    // A folder named Junk is used as the junk target even without the junk flag.
    QTest::newRow("junk to a folder named Junk") << "junk" << in << "en" << QStringList{"Junk"}
                                                 << QStringList{"move 2 -> Junk"} << "Junk";
    // "Not junk" out of the junk folder moves the message back to INBOX.
    QTest::newRow("not junk to the inbox") << "notJunk" << "Spam" << "en" << QStringList{"Spam:junk"}
                                           << QStringList{"move 2 -> INBOX"} << "INBOX";
  }
  // Each row runs one action on UID 2 and checks both the server commands and the list.
  void moveTargets() {
    QFETCH(QString, action);
    QFETCH(QString, source);
    QFETCH(QString, lang);
    QFETCH(QStringList, extra);
    QFETCH(QStringList, steps);
    QFETCH(QString, landing);
    // The language setting must be in place before the action, because it names any folder the
    // group creates.
    Settings::instance().update(SettingsUpdate{.lang = lang});
    // Entries are "path" or "path:flag"; only the flags trash and junk are turned into mailbox
    // flags.
    for (const QString &f : extra) {
      FakeFolder folder{f.section(QLatin1Char(':'), 0, 0), {}};
      const QString flag = f.section(QLatin1Char(':'), 1);
      if (flag == QLatin1String("trash")) folder.flags << MailboxFlag::Trash;
      if (flag == QLatin1String("junk")) folder.flags << MailboxFlag::Junk;
      server->folders << folder;
    }
    server->fill(source, 3, kNow);
    openView(source == QLatin1String("INBOX") ? inboxOf(a) : folderOf(a, source));
    QCOMPARE(hub->msgs().size(), 3);
    const MsgPtr m = listedUid(2);
    server->log.clear();
    QSignalSpy spy(hub, &MailHub::changed);
    QList<MsgPtr> l{m};
    QString failure;
    // Only the matching call runs. Its return is the error text, empty on success.
    if (action == QLatin1String("delete")) failure = run(hub->deleteMessages(l));
    if (action == QLatin1String("archive")) failure = run(hub->archive(l));
    if (action == QLatin1String("junk")) failure = run(hub->junk(l));
    if (action == QLatin1String("notJunk")) failure = run(hub->notJunk(l));
    QCOMPARE(failure, QString());
    settle();
    // The group starts by selecting its source folder.
    QCOMPARE(server->log.first(), QStringLiteral("select ") + source);
    QStringList got;
    // Drops stop, watch and every select after the first, so only the group's own commands are
    // compared.
    for (const QString &line : server->log.mid(1))
      if (line != QLatin1String("stop") && line != QLatin1String("watch") && !line.startsWith(QLatin1String("select ")))
        got << line;
    QStringList want;
    // Select lines in steps are also dropped, so they describe the order but are not checked.
    for (const QString &s : steps)
      if (!s.startsWith(QLatin1String("select "))) want << s;
    QCOMPARE(got, want);
    QCOMPARE(spy.count(), 2);  // hidden at once, then the group's success
    QCOMPARE(hub->errorOf(a->id), QString());
    // The message is gone from the list, and the hidden set no longer holds it once the group
    // succeeded.
    QVERIFY(!keysOf(hub->msgs()).contains(m->key()));
    QVERIFY(!MailHubTestAccess::hidden(*hub).contains(m->key()));
    // The server no longer holds the message in source and, unless it was deleted, holds it in the
    // landing folder.
    QVERIFY(!uidsOf(source, server).contains(2));
    if (!landing.isEmpty()) QVERIFY(uidsOf(landing, server).contains(2));
  }

  void failedGroupComesBack_data() {
    // cause picks how the junk move of UIDs 3 and 1 fails, error is the text the hub shows, and
    // notifications the change signals expected.
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("notifications");
    // Hidden, then back.
    QTest::newRow("move refused") << "move" << "NO [OVERQUOTA] quota exceeded" << 2;
    QTest::newRow("created folder not listed") << "unlisted" << "target folder not found" << 2;
    QTest::newRow("create refused") << "create" << "NO cannot create" << 2;
    // Hidden, connecting, in error, back.
    QTest::newRow("no connection, server unreachable") << "offline" << "server not found or unreachable." << 4;
  }
  void failedGroupComesBack() {
    QFETCH(QString, cause);
    QFETCH(QString, error);
    QFETCH(int, notifications);
    server->fill(QStringLiteral("INBOX"), 4, kNow);
    openView(inboxOf(a));
    const QStringList before = keysOf(hub->msgs());
    // Drops the connection and reopens the view so the hub lists folders again, with Spam among
    // them; junk then goes straight to a move the server refuses.
    if (cause == QLatin1String("move")) {
      server->folders << FakeFolder{QStringLiteral("Spam"), {MailboxFlag::Junk}};
      run(hub->disconnect(a));
      openView(inboxOf(a));
      server->failures.insert(QStringLiteral("move"), error);
    }
    // Creating the junk folder succeeds, but the new folder is missing when the folders are listed
    // again, so the group finds no target.
    if (cause == QLatin1String("unlisted")) server->createdFolderListed = false;
    if (cause == QLatin1String("create")) server->failures.insert(QStringLiteral("create"), error);
    // Drops the hub's client and makes every new connect fail, so the group has no connection to
    // use.
    if (cause == QLatin1String("offline")) {
      MailHubTestAccess::forgetClient(*hub, a->id);
      server->failures.insert(QStringLiteral("connect"), QStringLiteral("socket: connection refused"));
    }
    server->log.clear();
    QSignalSpy spy(hub, &MailHub::changed);
    QSignalSpy failed(hub, &MailHub::actionFailed);
    // junk itself returns empty even though it failed. The failure reaches the caller only through
    // errorOf and actionFailed.
    QCOMPARE(run(hub->junk({listedUid(3), listedUid(1)})), QString());
    // Nothing left the inbox, nothing was deleted, the list is as it was, the cause is shown.
    QCOMPARE(matching(server->log, QStringLiteral("move")).size(), cause == QLatin1String("move") ? 1 : 0);
    // No command could have removed mail: nothing was deleted or expunged.
    QCOMPARE(matching(server->log, QStringLiteral("delete")).size(), 0);
    QCOMPARE(matching(server->log, QStringLiteral("expunge")).size(), 0);
    QCOMPARE(uidsOf(QStringLiteral("INBOX"), server).size(), 4);
    // The hidden rows came back in their original places.
    QCOMPARE(keysOf(hub->msgs()), before);
    QVERIFY(MailHubTestAccess::hidden(*hub).isEmpty());
    QCOMPARE(hub->errorOf(a->id), error);
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.first(), (QVariantList{a->id, error}));
    QCOMPARE(spy.count(), notifications);
  }

  // The list cache keeps no UIDVALIDITY: a cached row's UID may name another message once the
  // mailbox was recreated, so only a row a refresh has listed again is acted on.
  void cachedRowsWaitForTheRefresh_data() {
    QTest::addColumn<bool>("recreated");
    QTest::addColumn<bool>("refreshed");
    QTest::addColumn<bool>("moved");
    QTest::newRow("before the refresh") << false << false << false;
    QTest::newRow("recreated, before the refresh") << true << false << false;
    QTest::newRow("after the refresh, same mailbox") << false << true << true;
    QTest::newRow("after the refresh, recreated mailbox") << true << true << false;
  }
  // Each row either recreates INBOX under a new UIDVALIDITY, or lets the refresh finish before the
  // delete, or both.
  void cachedRowsWaitForTheRefresh() {
    QFETCH(bool, recreated);
    QFETCH(bool, refreshed);
    QFETCH(bool, moved);
    server->folders << FakeFolder{QStringLiteral("Trash"), {MailboxFlag::Trash}}
                    << FakeFolder{QStringLiteral("Work"), {}};
    server->fill(QStringLiteral("INBOX"), 3, kNow);
    // Contents are given so loadFull could fetch something if the row were acted on.
    for (FakeMessage &m : server->mail[QStringLiteral("INBOX")]) m.raw = rawText(int(m.uid));
    openView(inboxOf(a));
    // The inbox cache must be written, and Work opened, so reopening the inbox starts from the
    // cache.
    run(platform::os::waitForWrites(MailHubTestAccess::cacheFile(*hub, inboxOf(a))));
    openView(folderOf(a, QStringLiteral("Work")));
    // A new UIDVALIDITY while the hub shows Work: UID 2 now belongs to a different message on the
    // server.
    if (recreated) {
      server->uidValidity.insert(QStringLiteral("INBOX"), 2);
      FakeMessage &other = server->mail[QStringLiteral("INBOX")][1];  // UID 2 names this one now
      other.subject = QStringLiteral("another message");
      other.raw = rawText(2).replace("Subject: m2", "Subject: another message");
    }
    // Holding the select keeps the refresh from finishing, so the cached list stays shown.
    const std::shared_ptr<Gate> select = server->gate(QStringLiteral("select:INBOX"));
    select->close();
    const OutcomePtr opening = start(hub->open(inboxOf(a)));
    QTRY_VERIFY(listedUid(2));
    // Kept as it is; after a refresh, this pointer is still the cached row, not the one the
    // refresh listed.
    const MsgPtr row = listedUid(2);  // as a screen holds it
    QVERIFY(row->cached);
    if (refreshed) {
      select->open();
      QCOMPARE(finish(opening), QString());
      QVERIFY(listedUid(2) && !listedUid(2)->cached);
    }
    server->log.clear();
    // deleteMessages returns empty whether or not the row was acted on.
    QCOMPARE(run(hub->deleteMessages({row})), QString());
    // Only a refreshed row of an unchanged mailbox is moved to Trash.
    QCOMPARE(matching(server->log, QStringLiteral("move")).size(), moved ? 1 : 0);
    QCOMPARE(uidsOf(QStringLiteral("INBOX"), server).contains(2), !moved);
    QCOMPARE(uidsOf(QStringLiteral("Trash"), server).contains(2), moved);
    QCOMPARE(bool(listedUid(2)), !moved);  // a refused row is listed again
    QVERIFY(MailHubTestAccess::hidden(*hub).isEmpty());
    // A row left alone is not loaded in full and not starred on the server: no whole fetch and no
    // store is sent.
    if (!moved) {
      const MsgPtr back = result(hub->loadFull(row));
      QVERIFY(!back->full);
      QCOMPARE(matching(server->log, QStringLiteral("whole")).size(), 0);
      QCOMPARE(run(hub->markFlagged({row}, true)), QString());
      QCOMPARE(matching(server->log, QStringLiteral("store")).size(), 0);
    }
    // The held refresh is let go so the open does not stay pending into cleanup.
    select->open();
    QCOMPARE(finish(opening), QString());
  }

  void rowsOfARecreatedMailboxAreLeftAlone() {
    server->folders << FakeFolder{QStringLiteral("Trash"), {MailboxFlag::Trash}};
    server->fill(QStringLiteral("INBOX"), 3, kNow);
    openView(inboxOf(a));
    const MsgPtr row = listedUid(2);
    // Listed by the server rather than from the cache, so this row counts as refreshed.
    QVERIFY(!row->cached);
    // UIDVALIDITY changes after the listing, so the row's UID may now name another message.
    server->uidValidity.insert(QStringLiteral("INBOX"), 7);
    server->mail[QStringLiteral("INBOX")][1].subject = QStringLiteral("another message");
    server->log.clear();
    QCOMPARE(run(hub->deleteMessages({row})), QString());
    QCOMPARE(run(hub->markSeen({row}, true)), QString());
    // The hub does select INBOX, but then neither moves nor stores anything, and the row stays
    // listed.
    QVERIFY(server->log.contains(QStringLiteral("select INBOX")));
    QCOMPARE(matching(server->log, QStringLiteral("move")).size(), 0);
    QCOMPARE(matching(server->log, QStringLiteral("store")).size(), 0);
    QVERIFY(uidsOf(QStringLiteral("INBOX"), server).contains(2));
    QVERIFY(listedUid(2));
  }

  void moveToOwnFolderDoesNothing() {
    server->fill(QStringLiteral("INBOX"), 2, kNow);
    openView(inboxOf(a));
    server->log.clear();
    QSignalSpy spy(hub, &MailHub::changed);
    const MsgPtr m = listedUid(1);
    // Moving into the folder the row is already in sends no command and signals no change.
    QCOMPARE(run(hub->moveTo({m}, m->box)), QString());
    QCOMPARE(spy.count(), 0);
    QVERIFY(server->log.isEmpty());
    QCOMPARE(hub->msgs().size(), 2);
  }

  void popTakesOutByDeleting() {
    // The fake server now behaves as a POP3 server for the account added next.
    server->pop = true;
    const AccountPtr p = addAccount(QStringLiteral("p"), QStringLiteral("pop"));
    server->fill(QStringLiteral("INBOX"), 3, kNow);
    openView(inboxOf(p));
    QCOMPARE(hub->msgs().size(), 3);
    server->log.clear();
    // Archiving on POP3 deletes from INBOX and creates no archive folder.
    QCOMPARE(run(hub->archive({listedUid(2)})), QString());
    QVERIFY(server->log.contains(QStringLiteral("delete INBOX 2")));
    QCOMPARE(matching(server->log, QStringLiteral("create")).size(), 0);
    QCOMPARE(uidsOf(QStringLiteral("INBOX"), server), (QList<quint32>{1, 3}));

    // Its mail is in the inbox already: "not spam" and a move to the inbox leave it there.
    server->log.clear();
    // Both calls return empty and send nothing.
    QCOMPARE(run(hub->notJunk({listedUid(1)})), QString());
    QCOMPARE(run(hub->moveTo({listedUid(1)}, listedUid(1)->box)), QString());
    QVERIFY(server->log.isEmpty());
    QCOMPARE(uidsOf(QStringLiteral("INBOX"), server), (QList<quint32>{1, 3}));

    // Blocked mail found on POP3 is only hidden: never deleted without the user asking.
    server->log.clear();
    const MsgPtr m = listedUid(3);
    // Blocked mail found on POP3 is handed straight to the hub's own handling of such mail.
    MailHubTestAccess::junkBlockedFound(*hub, {m});
    settle();
    QCOMPARE(matching(server->log, QStringLiteral("delete")).size(), 0);
    QVERIFY(MailHubTestAccess::hidden(*hub).contains(m->key()));
    QVERIFY(!keysOf(hub->msgs()).contains(m->key()));
  }

  // ---- local hiding ----

  void undoRestoresOnlyTheCurrentView() {
    server->folders << FakeFolder{QStringLiteral("Sent"), {MailboxFlag::Sent}};
    server->fill(QStringLiteral("INBOX"), 3, kNow);
    openView(inboxOf(a));
    const QStringList before = keysOf(hub->msgs());
    const QList<MsgPtr> all = hub->msgs();
    QSignalSpy spy(hub, &MailHub::changed);
    // Hides the first and last rows.
    hub->hideLocal({all.at(0), all.at(2)});
    // Undo in the same view: back in date order, a message still listed is not listed twice.
    hub->restoreLocal({all.at(2), all.at(1), all.at(0)});
    // The three are restored in shuffled order, one of them never hidden: the list equals the
    // original, in date order, with no duplicate.
    QCOMPARE(keysOf(hub->msgs()), before);
    // One change signal for the hide and one for the restore.
    QCOMPARE(spy.count(), 2);
    QVERIFY(MailHubTestAccess::hidden(*hub).isEmpty());

    // Undo after switching to another folder: the old folder's mail stays out of this list.
    hub->hideLocal({all.at(0)});
    // Switches the view after hiding, so the restore happens while Sent is shown.
    openView(MailView{a->id, MailboxFlag::Sent, std::nullopt});
    hub->restoreLocal({all.at(0)});
    // The restored inbox row does not enter the Sent list, yet it leaves the hidden set.
    QVERIFY(hub->msgs().isEmpty());
    QVERIFY(MailHubTestAccess::hidden(*hub).isEmpty());
  }

  // ---- blocked senders ----

  void blockJunksTheSendersMail() {
    server->folders << FakeFolder{QStringLiteral("Spam"), {MailboxFlag::Junk}};
    server->fill(QStringLiteral("INBOX"), 4, kNow);
    QList<FakeMessage> &inbox = server->mail[QStringLiteral("INBOX")];
    // UIDs 1 and 3 share a sender written in mixed case.
    inbox[0].from.address = inbox[2].from.address = QStringLiteral("Pest@Example.NET");
    openView(inboxOf(a));
    // A row built outside the hub's list, with no folder, checks isBlocked on the sender alone.
    const Msg pest(a, nullptr, FakeMailClient::listed(inbox[0], 1));
    QVERIFY(!hub->isBlocked(pest));
    QCOMPARE(run(hub->block(listedUid(1))), QString());
    // The blocked address is stored in lower case.
    QCOMPARE(hub->blocked(), QStringList{QStringLiteral("pest@example.net")});
    QVERIFY(hub->isBlocked(pest));
    // Both of the sender's messages moved to Spam. They are sorted because the order of moving is
    // not checked.
    QList<quint32> junked = uidsOf(QStringLiteral("Spam"), server);
    std::sort(junked.begin(), junked.end());
    QCOMPARE(junked, (QList<quint32>{1, 3}));
    QCOMPARE(keysOf(hub->msgs()).size(), 2);
    run(platform::os::waitForWrites(MailHubTestAccess::blockedFile(*hub)));
    // The list is written as a JSON array of addresses.
    QCOMPARE(testsupport::readFile(MailHubTestAccess::blockedFile(*hub)), QByteArray(R"(["pest@example.net"])"));

    QSignalSpy spy(hub, &MailHub::changed);
    // Unblocking matches without regard to case and signals one change.
    QCOMPARE(run(hub->unblock(QStringLiteral("PEST@example.net"))), QString());
    QCOMPARE(spy.count(), 1);
    QVERIFY(hub->blocked().isEmpty());
    run(platform::os::waitForWrites(MailHubTestAccess::blockedFile(*hub)));
    QCOMPARE(testsupport::readFile(MailHubTestAccess::blockedFile(*hub)), QByteArray("[]"));
  }

  void quickBlocksLeaveTheLastSet() {
    server->folders << FakeFolder{QStringLiteral("Spam"), {MailboxFlag::Junk}};
    server->fill(QStringLiteral("INBOX"), 3, kNow);
    openView(inboxOf(a));
    // Three changes are started without waiting, then finished in order. The list and the file end
    // with the last state: the first block was undone, the second stays.
    const OutcomePtr one = start(hub->block(listedUid(1)));
    const OutcomePtr two = start(hub->block(listedUid(2)));
    const OutcomePtr three = start(hub->unblock(QStringLiteral("s1@example.org")));
    QCOMPARE(finish(one), QString());
    QCOMPARE(finish(two), QString());
    QCOMPARE(finish(three), QString());
    run(platform::os::waitForWrites(MailHubTestAccess::blockedFile(*hub)));
    QCOMPARE(testsupport::readFile(MailHubTestAccess::blockedFile(*hub)), QByteArray(R"(["s2@example.org"])"));
    QCOMPARE(hub->blocked(), QStringList{QStringLiteral("s2@example.org")});
  }

  void blockLeavesWhatIsAlreadyJunk() {
    server->folders << FakeFolder{QStringLiteral("Spam"), {MailboxFlag::Junk}};
    server->fill(QStringLiteral("Spam"), 2, kNow);
    // Every message in the junk folder comes from the sender about to be blocked.
    for (FakeMessage &m : server->mail[QStringLiteral("Spam")]) m.from.address = QStringLiteral("pest@example.net");
    openView(MailView{a->id, MailboxFlag::Junk, std::nullopt});
    QCOMPARE(hub->msgs().size(), 2);
    server->log.clear();
    // Blocking records the sender but neither moves nor copies mail that is already junk, so the
    // list keeps both rows.
    QCOMPARE(run(hub->block(listedUid(1))), QString());
    QCOMPARE(matching(server->log, QStringLiteral("move")).size(), 0);
    QCOMPARE(matching(server->log, QStringLiteral("copy")).size(), 0);
    QCOMPARE(hub->msgs().size(), 2);
    QCOMPARE(hub->blocked(), QStringList{QStringLiteral("pest@example.net")});
  }

  void ownAddressCannotBeBlocked() {
    server->folders << FakeFolder{QStringLiteral("Spam"), {MailboxFlag::Junk}};
    server->fill(QStringLiteral("INBOX"), 2, kNow);
    // Per the test's name, this sender is the account's own address, here in other case.
    server->mail[QStringLiteral("INBOX")][0].from.address = QStringLiteral("A@example.org");
    openView(inboxOf(a));
    server->log.clear();
    // The call returns empty, yet blocks nothing and sends no command.
    QCOMPARE(run(hub->block(listedUid(1))), QString());
    QVERIFY(hub->blocked().isEmpty());
    QVERIFY(server->log.isEmpty());
    QCOMPARE(hub->msgs().size(), 2);
  }

  void loadBlocked_data() {
    // file is the blocked-senders file content, empty for no file at all; blocked is the list
    // expected after loading.
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("blocked");
    QTest::newRow("strings") << QByteArray(R"(["a@x.test","b@y.test"])") << QStringList{"a@x.test", "b@y.test"};
    // Reading stops at the first non-string, keeping what came before it.
    QTest::newRow("stops at a non-string") << QByteArray(R"(["a", 5, "b"])") << QStringList{"a"};
    QTest::newRow("lower-cased") << QByteArray(R"(["Bob@X.test"])") << QStringList{"bob@x.test"};
    QTest::newRow("not an array") << QByteArray(R"({"a":1})") << QStringList{};
    // Truncated JSON gives an empty list.
    QTest::newRow("not JSON") << QByteArray("[\"a\"") << QStringList{};
    QTest::newRow("no file") << QByteArray() << QStringList{};
  }
  void loadBlocked() {
    QFETCH(QByteArray, file);
    QFETCH(QStringList, blocked);
    // The file is written through the platform's file helper before loading. The "no file" row
    // writes nothing.
    if (!file.isEmpty()) QVERIFY(result(platform::os::writeFileWhole(MailHubTestAccess::blockedFile(*hub), file)));
    QSignalSpy spy(hub, &MailHub::changed);
    QCOMPARE(run(hub->loadBlocked()), QString());
    QCOMPARE(hub->blocked(), blocked);
    // Loading the list sends no change signal.
    QCOMPARE(spy.count(), 0);
  }

  // ---- emptying a folder, and a search beside it ----

  void searchWaitsForEmptyFolder() {
    server->folders << FakeFolder{QStringLiteral("Trash"), {MailboxFlag::Trash}};
    server->fill(QStringLiteral("INBOX"), 3, kNow);
    server->fill(QStringLiteral("Trash"), 3, kNow);
    openView(inboxOf(a));
    server->log.clear();
    // Holding the Trash select keeps emptying the trash in progress.
    const std::shared_ptr<Gate> selectTrash = server->gate(QStringLiteral("select:Trash"));
    selectTrash->close();
    QSignalSpy spy(hub, &MailHub::changed);
    const OutcomePtr empty = start(hub->emptyFolder(a, MailboxFlag::Trash));
    QTRY_COMPARE(selectTrash->waiting, 1);
    // Filled through keep with the search's result once the search finishes.
    auto found = std::make_shared<std::optional<QList<MsgPtr>>>();
    const OutcomePtr search = start(keep(hub->search(QStringLiteral("m")), found));
    settle();
    // While the trash is being emptied, the search sends no command: it waits for the emptying to
    // finish.
    QCOMPARE(matching(server->log, QStringLiteral("search")).size(), 0);
    selectTrash->open();
    QCOMPARE(finish(empty), QString());
    QCOMPARE(finish(search), QString());
    const qsizetype emptied = server->log.indexOf(QStringLiteral("deleteAll Trash"));
    const qsizetype searched = server->log.indexOf(QStringLiteral("search INBOX m"));
    // The trash was emptied before INBOX was searched.
    QVERIFY(emptied >= 0 && searched > emptied);
    QCOMPARE(uidsOf(QStringLiteral("INBOX"), server).size(), 3);
    QVERIFY(uidsOf(QStringLiteral("Trash"), server).isEmpty());
    QCOMPARE(found->value().size(), 3);
    QCOMPARE(spy.count(), 0);  // the view shows the inbox
    QCOMPARE(hub->msgs().size(), 3);
  }

  void emptyShownFolderEmptiesTheList() {
    server->folders << FakeFolder{QStringLiteral("Spam"), {MailboxFlag::Junk}};
    server->fill(QStringLiteral("Spam"), 2, kNow);
    openView(MailView{a->id, MailboxFlag::Junk, std::nullopt});
    QCOMPARE(hub->msgs().size(), 2);
    QSignalSpy spy(hub, &MailHub::changed);
    QCOMPARE(run(hub->emptyFolder(a, MailboxFlag::Junk)), QString());
    // Emptying the folder that is shown clears the list with one change signal.
    QVERIFY(hub->msgs().isEmpty());
    QCOMPARE(spy.count(), 1);

    // A refusal reaches the caller.
    server->failures.insert(QStringLiteral("deleteAll"), QStringLiteral("NO not now"));
    QCOMPARE(run(hub->emptyFolder(a, MailboxFlag::Junk)), QStringLiteral("NO not now"));
  }

  // ---- loading ----

  void loadFull_data() {
    // kind: contents fetched, no contents on the server, row already full, or no client.
    QTest::addColumn<QString>("kind");
    QTest::newRow("loaded") << "loaded";
    QTest::newRow("nothing came back") << "missing";
    QTest::newRow("already full") << "full";
    QTest::newRow("not connected") << "offline";
  }
  // Each kind checks whether loadFull fetches the whole message and replaces the row's content.
  void loadFull() {
    QFETCH(QString, kind);
    server->fill(QStringLiteral("INBOX"), 2, kNow);
    openView(inboxOf(a));
    // In the "missing" kind the server has no contents for UID 2.
    if (kind != QLatin1String("missing")) server->mail[QStringLiteral("INBOX")][1].raw = rawText(2);
    const MsgPtr m = listedUid(2);
    // Kept to tell whether loadFull replaced the row's MIME content.
    const MimeMessagePtr listed = m->mime;
    if (kind == QLatin1String("full")) m->full = true;
    if (kind == QLatin1String("offline")) MailHubTestAccess::forgetClient(*hub, a->id);
    server->log.clear();
    QSignalSpy spy(hub, &MailHub::changed);
    // The same row object comes back in every kind, and no change is signalled.
    const MsgPtr back = result(hub->loadFull(m));
    QCOMPARE(back.get(), m.get());
    QCOMPARE(spy.count(), 0);
    if (kind == QLatin1String("loaded")) {
      QVERIFY(m->full);
      QVERIFY(m->mime != listed);
      QCOMPARE(m->mime->textPlain().value_or(QString()).trimmed(), QStringLiteral("body 2"));
      // Select INBOX, then fetch UID 2 whole.
      QCOMPARE(server->log.mid(0, 2), (QStringList{"select INBOX", "whole 2"}));
    } else {
      // Without new contents, the row keeps its MIME object, and full stays as it was set.
      QCOMPARE(m->full, kind == QLatin1String("full"));
      QVERIFY(m->mime == listed);
    }
    // An already full row and a forgotten client send nothing. The "missing" kind does talk to the
    // server.
    if (kind == QLatin1String("full") || kind == QLatin1String("offline")) QVERIFY(server->log.isEmpty());
  }

  void loadPart_data() {
    // header is the part's MIME header the server returns, empty when none is sent.
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("mediaType");
    QTest::newRow("from its MIME section")
        << QByteArray("Content-Type: text/plain; name=\"a.txt\"\r\nContent-Transfer-Encoding: base64\r\n\r\n")
        << "a.txt" << "text/plain";
    // With no MIME header sent, the file name and type come from the body structure.
    QTest::newRow("from the body structure") << QByteArray() << "report.pdf" << "application/pdf";
  }
  void loadPart() {
    QFETCH(QByteArray, header);
    QFETCH(QString, fileName);
    QFETCH(QString, mediaType);
    server->fill(QStringLiteral("INBOX"), 1, kNow);
    server->mail[QStringLiteral("INBOX")][0].attachment = true;
    server->part.header = header;
    // A base64 body, which the test expects to read back as "hello".
    server->part.body = "aGVsbG8=\r\n";
    openView(inboxOf(a));
    // The outer optional is set when the task finished; the inner one is empty when no part came
    // back.
    auto part = std::make_shared<std::optional<std::optional<platform::mail::MimePart>>>();
    QCOMPARE(run(keep(hub->loadPart(listedUid(1), QStringLiteral("2")), part)), QString());
    QVERIFY(part->has_value() && part->value().has_value());
    const platform::mail::MimePart p = *part->value();
    QCOMPARE(p.fileName().value_or(QString()), fileName);
    QCOMPARE(p.mediaType(), mediaType);
    QCOMPARE(p.content().value_or(QByteArray()), QByteArray("hello"));
  }

  void loadPartRefusals() {
    server->fill(QStringLiteral("INBOX"), 1, kNow);
    server->pop = true;
    const AccountPtr p = addAccount(QStringLiteral("p"), QStringLiteral("pop"));
    openView(inboxOf(p));
    // A POP3 account refuses part fetches with an error text.
    QCOMPARE(run(hub->loadPart(hub->msgs().first(), QStringLiteral("2"))),
             QStringLiteral("POP does not support fetching message parts."));
    MailHubTestAccess::forgetClient(*hub, p->id);
    auto part = std::make_shared<std::optional<std::optional<platform::mail::MimePart>>>();
    // Without a client, the call returns no error and no part.
    QCOMPARE(run(keep(hub->loadPart(hub->msgs().first(), QStringLiteral("2")), part)), QString());
    QVERIFY(part->has_value() && !part->value().has_value());
  }

  // ---- search ----

  void searchAllInboxes() {
    const AccountPtr b = addAccount(QStringLiteral("b"));
    server->fill(QStringLiteral("INBOX"), 2, kNow);
    // The second account's mail is half an hour newer, so its messages come first in the results.
    server2->fill(QStringLiteral("INBOX"), 2, kNow.addSecs(1800));
    openView(MailView::allInboxes());
    QCOMPARE(hub->msgs().size(), 4);
    QList<MsgPtr> found = result(hub->search(QStringLiteral("m")));
    QCOMPARE(found.size(), 4);
    // The results are in descending date order.
    for (int i = 1; i < found.size(); ++i) QVERIFY(found.at(i - 1)->date() >= found.at(i)->date());
    QCOMPARE(found.first()->account->id, b->id);
    QCOMPARE(hub->msgs().size(), 4);  // the list is not touched

    // After disconnecting b, the search covers only a's inbox.
    run(hub->disconnect(b));
    found = result(hub->search(QStringLiteral("m")));
    QCOMPARE(found.size(), 2);
    for (const MsgPtr &m : found) QCOMPARE(m->account->id, a->id);
  }

  // ---- sending and drafts ----

  void saveDraft_data() {
    // folders is either "path:flag" or "path", and is empty when no drafts folder is added.
    QTest::addColumn<QString>("folders");  // "path:flag" or "path"
    QTest::addColumn<QString>("failure");  // of the append
    QTest::addColumn<bool>("saved");
    QTest::addColumn<QString>("into");
    QTest::newRow("drafts folder") << "Drafts:drafts" << "" << true << "Drafts";
    // A folder named Brouillons is used even without the drafts flag.
    QTest::newRow("named Brouillons") << "Brouillons" << "" << true << "Brouillons";
    QTest::newRow("no drafts folder") << "" << "" << false << "";
    // The append is attempted and refused, so saveDraft reports false.
    QTest::newRow("append refused") << "Drafts:drafts" << "NO [OVERQUOTA] full" << false << "Drafts";
  }
  void saveDraft() {
    QFETCH(QString, folders);
    QFETCH(QString, failure);
    QFETCH(bool, saved);
    QFETCH(QString, into);
    if (!folders.isEmpty()) {
      FakeFolder f{folders.section(QLatin1Char(':'), 0, 0), {}};
      if (folders.endsWith(QLatin1String(":drafts"))) f.flags << MailboxFlag::Drafts;
      server->folders << f;
    }
    if (!failure.isEmpty()) server->failures.insert(QStringLiteral("append"), failure);
    platform::mail::MimeBuilder builder;
    builder.setFrom({QString(), a->email});
    builder.setSubject(QStringLiteral("draft"));
    builder.setText(QStringLiteral("unfinished"), QString());
    // saveDraft returns whether the draft was stored.
    QCOMPARE(result(hub->saveDraft(a, builder.build())), saved);
    const QStringList appends = matching(server->log, QStringLiteral("append"));
    // Exactly one append, into the expected folder with \Draft and \Seen, or none at all when no
    // folder fits.
    if (into.isEmpty())
      QVERIFY(appends.isEmpty());
    else
      QCOMPARE(appends, QStringList{QStringLiteral("append ") + into + QStringLiteral(" \\Draft \\Seen")});
  }

  void popStoresNoDraft() {
    server->pop = true;
    const AccountPtr p = addAccount(QStringLiteral("p"), QStringLiteral("pop"));
    platform::mail::MimeBuilder builder;
    builder.setFrom({QString(), p->email});
    builder.setText(QStringLiteral("x"), QString());
    // A POP3 account stores no draft and sends nothing to the server.
    QVERIFY(!result(hub->saveDraft(p, builder.build())));
    QVERIFY(server->log.isEmpty());
  }
};

// Runs the tests with a QCoreApplication and no GUI.
QTEST_GUILESS_MAIN(TstHubActions)
#include "tst_hub_actions.moc"
