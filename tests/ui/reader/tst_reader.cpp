// The reader pane against a real Dovecot: its toolbar and menu actions reach the server, the
// blocked-images banner and its button, print through the run-script function, links, the
// attachments and the quick-reply box. The web view is a recording stand-in here (the real one
// is tested on its own, with hostile mail).
#include "app/mail/account.h"
#include "app/mail/mail_hub.h"
#include "app/settings.h"
#include "app/ui/common/clock.h"
#include "app/ui/common/overlay.h"
#include "app/ui/common/round_button.h"
#include "app/ui/message_rows.h"
#include "app/ui/reader.h"
#include "app/ui/shell_state.h"
#include "app/ui/toast.h"
#include "platform/plugins/testing/fake_plugins.h"
#include "tests/support/mail_servers.h"
#include "tests/support/test_support.h"
#include "tests/ui/reader/reader_fakes.h"
#include "tests/unit/hub_fake/hub_access.h"
#include "tests/unit/hub_fake/hub_fixture.h"
#include "tests/unit/hub_fake/outcome.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QPlainTextEdit>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QUrl>

using namespace velun;
using namespace velun::ui;
using namespace readerfakes;
using testsupport::DovecotServer;
using hubfake::run;

namespace {

// Builds a raw message with CRLF line ends. The Message-ID is the subject in hex, so each unique
// subject gets its own ID. `from` is spliced in before a CRLF, so it can carry extra header lines
// such as Reply-To or Sender.
QByteArray mailText(const QString &subject, const QByteArray &contentType, const QByteArray &body,
                    const QString &from = QStringLiteral("Bob <bob@example.net>")) {
  return "From: " + from.toUtf8() + "\r\nTo: Test <test@example.org>\r\nCc: carol@example.net\r\nSubject: " +
         subject.toUtf8() + "\r\nDate: Thu, 05 Mar 2026 09:07:00 +0000\r\nMessage-ID: <" + subject.toUtf8().toHex() +
         "@example.net>\r\nMIME-Version: 1.0\r\nContent-Type: " + contentType + "\r\n\r\n" + body;
}

// The three images use double quotes, single quotes and no quotes around src. The banner must
// count all three.
QByteArray htmlMail(const QString &subject) {
  return mailText(subject, "text/html; charset=utf-8",
                  "<p>News</p><img src=\"https://img.example/a.png\"><img src='https://img.example/b.png'>"
                  "<img src=https://img.example/c.png>\r\n");
}

// The link is plain text. The source dialog test looks for it in the raw message.
QByteArray plainMail(const QString &subject) {
  return mailText(subject, "text/plain; charset=utf-8", "Hello, see https://example.com/x\r\n");
}

// Three attachments follow the text part. The PDF's quoted filename unescapes to
// `..\..\report.pdf` and has a size=3000 parameter. The script's type is application/x-sh. The
// last part has no name. Each body is base64, so the files hold "PDF-one", "#!/bin/sh\n" and
// "nameless".
QByteArray attachmentsMail(const QString &subject) {
  return mailText(subject, "multipart/mixed; boundary=\"b1\"",
                  "--b1\r\nContent-Type: text/plain\r\n\r\nfiles\r\n"
                  "--b1\r\nContent-Type: application/pdf; name=\"r.pdf\"\r\n"
                  "Content-Disposition: attachment; filename=\"..\\\\..\\\\report.pdf\"; size=3000\r\n"
                  "Content-Transfer-Encoding: base64\r\n\r\n" + QByteArray("PDF-one").toBase64() + "\r\n"
                  "--b1\r\nContent-Type: application/x-sh\r\n"
                  "Content-Disposition: attachment; filename=\"run.sh\"\r\n"
                  "Content-Transfer-Encoding: base64\r\n\r\n" + QByteArray("#!/bin/sh\n").toBase64() + "\r\n"
                  "--b1\r\nContent-Type: application/octet-stream\r\n"
                  "Content-Disposition: attachment\r\n"
                  "Content-Transfer-Encoding: base64\r\n\r\n" + QByteArray("nameless").toBase64() + "\r\n--b1--\r\n");
}

// Records what the shell was asked to compose; every deletion is confirmed.
class RecordingDialogs final : public Dialogs {
 public:
  // Each composer request is kept in order of arrival, so tests can check the mailto, reply target
  // and quick text.
  QList<ComposeRequest> composed;
  // Always confirms, so delete actions go through without a dialog.
  QCoro::Task<bool> confirmDelete(QWidget *, int) override { co_return true; }
  QCoro::Task<void> composer(QWidget *, ShellState &, ComposeRequest request) override {
    composed << request;
    co_return;
  }
};

}  // namespace

// Drives a real `Reader` inside a shown window. It talks to a local IMAP server for reading and a
// local SMTP sink for sending. The web view, URL opener and file dialogs come from registered
// fakes that record their calls.
class TstReader : public QObject {
  Q_OBJECT

  std::unique_ptr<DovecotServer> server_;
  // Receives the quick replies sent over SMTP, and refuses recipients at reject.invalid, as the
  // "refused" row shows.
  testsupport::SmtpSink sink_;
  // Holds the fake plugins added in initTestCase. The three pointers below are the ones `add`
  // returned.
  platform::plugins::testing::FakeRegistrar registrar_;
  FakeWebViews *webViews_ = nullptr;
  FakeUrlOpener *urls_ = nullptr;
  FakeFileDialogs *files_ = nullptr;
  // Owns the reader as a Qt child. The window is reset in cleanup before `state_`, because the
  // reader is built on `*state_`.
  std::unique_ptr<QWidget> window_;
  std::unique_ptr<ShellState> state_;
  RecordingDialogs *dialogs_ = nullptr;
  // Set on the shell state, so the undo window passes only when a test advances it.
  ManualClock clock_;
  Reader *reader_ = nullptr;
  AccountPtr account_;
  // The server and its mailboxes persist for the whole run, so each test's subjects get a fresh
  // number: "star 1", "star 2" and so on.
  int serial_ = 0;

  QString unique(const QString &what) { return what + QStringLiteral(" ") + QString::number(++serial_); }
  // Always the newest web view the reader asked for, since one may be created after another.
  FakeWebView *web() const { return webViews_->last(); }
  template <class T = QAbstractButton>
  T *button(const QString &name) const {
    return reader_->findChild<T *>(name);
  }
  QWidget *child(const QString &name) const { return reader_->findChild<QWidget *>(name); }

  // Parses `doveadm fetch` output such as "flags: \Seen \Flagged" into ["\Seen", "\Flagged"]. The
  // subjects are unique, so one message matches.
  QStringList serverFlags(const QString &mailbox, const QString &subject) {
    const QByteArray out =
        server_->doveadm({"fetch", "-u", DovecotServer::user(), "flags", "mailbox", mailbox, "subject", subject});
    return QString::fromUtf8(out).simplified().remove(QStringLiteral("flags:")).split(' ', Qt::SkipEmptyParts);
  }
  // `doveadm search` prints one line per match. Empty output means 0; otherwise the count is the
  // number of lines.
  int count(const QString &mailbox, const QString &subject) {
    const QByteArray out =
        server_->doveadm({"search", "-u", DovecotServer::user(), "mailbox", mailbox, "subject", subject}).trimmed();
    return out.isEmpty() ? 0 : int(out.split('\n').size());
  }

  // Delivers a message, lists the mailbox and opens the message in the reader.
  MsgPtr deliverAndOpen(const QByteArray &raw, const QString &subject, const QString &mailbox = QStringLiteral("INBOX")) {
    // Returns nullptr when delivery fails, so callers only need to check for null.
    if (!server_->deliver(raw, mailbox)) return nullptr;
    MailHub &hub = MailHub::instance();
    MailView view{account_->id, std::nullopt, mailbox};
    // The inbox is opened by its Inbox flag. Other mailboxes, such as Junk or Archive, are opened
    // by name.
    if (mailbox == QLatin1String("INBOX")) view = MailView{account_->id, MailboxFlag::Inbox, std::nullopt};
    run(hub.open(view));
    // Only messages the hub has listed are searched, so a message missing from that list gives
    // nullptr.
    for (const MsgPtr &m : hub.msgs()) {
      if (m->subject() == subject) {
        state_->openMsg(m);
        // Waits up to 20 s until the reader shows this very message, matched by key, and has
        // finished loading. Matching the key keeps a previously open message from passing the
        // check.
        if (!QTest::qWaitFor([&] { return reader_->msg() && reader_->msg()->key() == m->key() && !reader_->loading(); },
                             20000))
          return nullptr;
        return m;
      }
    }
    return nullptr;
  }

  void advanceUndoWindow() {
    // 10 ms past `kUndoWindow`, so the window has surely ended for the manual clock.
    clock_.advance(ShellState::kUndoWindow + std::chrono::milliseconds(10));
  }

 private Q_SLOTS:
  // Starts the servers once and registers the three fakes. Their plugins are passed to
  // `Reader::setDefaultPlugins` before any Reader is built in init.
  void initTestCase() {
    hubfake::finishTimeoutMs = 60000;
    server_ = std::make_unique<DovecotServer>();
    QVERIFY(server_->start());
    QVERIFY(sink_.start());
    webViews_ = registrar_.add<FakeWebViews>();
    urls_ = registrar_.add<FakeUrlOpener>();
    files_ = registrar_.add<FakeFileDialogs>();
    Reader::setDefaultPlugins(ReaderPlugins::lookUp(&registrar_));
  }

  void init() {
    hubfake::resetMailState();
    // English labels and image blocking are fixed per test. The texts compared below are in
    // English, and several tests expect the banner.
    Settings::instance().update(SettingsUpdate{.lang = QStringLiteral("en"), .blockImages = true});
    // Lets the hub accept the local servers' test certificates over IMAPS and STARTTLS.
    MailHub::instance().setExtraCaCertificates(testsupport::caCertificates());
    account_ = std::make_shared<Account>();
    account_->id = Account::newId();
    account_->email = DovecotServer::user();
    account_->login = DovecotServer::user();
    // The password is stored base64-encoded behind a "b64:" prefix.
    account_->secret = QStringLiteral("b64:") + QString::fromLatin1(DovecotServer::password().toUtf8().toBase64());
    account_->incoming.host = QStringLiteral("localhost");
    account_->incoming.port = server_->imapsPort();
    account_->incoming.security = QStringLiteral("ssl");
    account_->outgoing = ServerSettings{QStringLiteral("localhost"), sink_.submissionPort(), QStringLiteral("starttls")};
    // `add` yields an empty string when the account was added without error.
    QCOMPARE(run(AccountStore::instance().add(account_)), QString());

    window_ = std::make_unique<QWidget>();
    window_->resize(1000, 800);
    state_ = std::make_unique<ShellState>(MailHub::instance(), AccountStore::instance());
    state_->setClock(&clock_);
    auto dialogs = std::make_unique<RecordingDialogs>();
    dialogs_ = dialogs.get();
    state_->setDialogs(std::move(dialogs));
    state_->setHost(window_.get(), window_.get());
    reader_ = new Reader(*state_, window_.get());
    reader_->setGeometry(0, 0, 1000, 800);
    // What the shell does: one sync for any change of the state, the hub or the settings.
    connect(state_.get(), &ShellState::changed, reader_, &Reader::sync);
    connect(&MailHub::instance(), &MailHub::changed, reader_, &Reader::sync);
    connect(&Settings::instance(), &Settings::changed, reader_, &Reader::sync);
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    // Clears any records left from before, so each test sees only its own opened URLs and dialog
    // calls.
    urls_->opened.clear();
    files_->calls.clear();
  }

  void cleanup() {
    // Marking read and preview passes run on their own: let them end before the next test.
    QVERIFY(MailHubTestAccess::settle(MailHub::instance()));
    // The window goes first, taking the reader with it, because the reader must not outlive the
    // `ShellState` it was built on.
    window_.reset();
    state_.reset();
    reader_ = nullptr;
  }

  // Each click reaches the server asynchronously, hence QTRY. The icon name switches between
  // "star" and "star-fill" only after the flag change is reflected.
  void starAndUnreadReachTheServer() {
    const QString subject = unique(QStringLiteral("star"));
    const MsgPtr m = deliverAndOpen(plainMail(subject), subject);
    QVERIFY(m);
    QCOMPARE(button<RoundButton>(QStringLiteral("star"))->iconName(), QStringLiteral("star"));
    button(QStringLiteral("star"))->click();
    QTRY_VERIFY(serverFlags(QStringLiteral("INBOX"), subject).contains(QStringLiteral("\\Flagged")));
    QTRY_COMPARE(button<RoundButton>(QStringLiteral("star"))->iconName(), QStringLiteral("star-fill"));
    button(QStringLiteral("star"))->click();
    QTRY_VERIFY(!serverFlags(QStringLiteral("INBOX"), subject).contains(QStringLiteral("\\Flagged")));
    QTRY_COMPARE(button<RoundButton>(QStringLiteral("star"))->iconName(), QStringLiteral("star"));
    // The message is marked seen through the hub first, so the unread button has a \Seen flag to
    // remove.
    run(MailHub::instance().markSeen({m}, true));
    QVERIFY(serverFlags(QStringLiteral("INBOX"), subject).contains(QStringLiteral("\\Seen")));
    button(QStringLiteral("unread"))->click();
    QTRY_VERIFY(!serverFlags(QStringLiteral("INBOX"), subject).contains(QStringLiteral("\\Seen")));
  }

  void movesReachTheServerAfterTheUndoWindow_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::newRow("archive") << "archive" << "INBOX" << "Archive";
    QTest::newRow("spam") << "junk" << "INBOX" << "Junk";
    // The same "junk" button moves a message out of Junk back to the inbox. In Junk its tooltip
    // reads "Not spam".
    QTest::newRow("not spam") << "junk" << "Junk" << "INBOX";
    QTest::newRow("delete") << "delete" << "INBOX" << "Trash";
  }
  void movesReachTheServerAfterTheUndoWindow() {
    QFETCH(QString, action);
    QFETCH(QString, from);
    QFETCH(QString, to);
    const QString subject = unique(action);
    QVERIFY(deliverAndOpen(plainMail(subject), subject, from));
    if (from == QLatin1String("Junk")) {
      QCOMPARE(button(QStringLiteral("junk"))->toolTip(), Qt::convertFromPlainText(QStringLiteral("Not spam")));
    }
    button(action)->click();
    // Gone from the reader and the list at once, on the server only after the undo window.
    QTRY_VERIFY(!state_->open);
    // Right after the click the message is still in its old mailbox on the server. The move waits
    // for the undo window.
    QCOMPARE(count(from, subject), 1);
    advanceUndoWindow();
    QTRY_COMPARE(count(to, subject), 1);
    QCOMPARE(count(from, subject), 0);
  }

  void deleteUndoneStaysOnTheServer() {
    const QString subject = unique(QStringLiteral("undo"));
    QVERIFY(deliverAndOpen(plainMail(subject), subject));
    button(QStringLiteral("delete"))->click();
    QTRY_VERIFY(state_->currentToast());
    QPushButton *undo = state_->currentToast()->actionButton();
    QVERIFY(undo);
    // Undo is pressed 3 s in, still inside the window. Advancing past the window and waiting 200
    // ms then gives any pending move its chance, and the message must still be in the inbox.
    clock_.advance(std::chrono::milliseconds(3000));
    undo->click();
    advanceUndoWindow();
    QTest::qWait(200);
    QCOMPARE(count(QStringLiteral("INBOX"), subject), 1);
    QCOMPARE(count(QStringLiteral("Trash"), subject), 0);
  }

  // The reader's Delete acts on the selection when there is one.
  void deleteActsOnTheSelection() {
    const QString a = unique(QStringLiteral("sel"));
    const QString b = unique(QStringLiteral("sel"));
    // Message `a` is delivered without being opened. `b` and then `open` are opened, so the reader
    // shows `open` while `a` and `b` are selected.
    QVERIFY(server_->deliver(plainMail(a)));
    const QString open = unique(QStringLiteral("open"));
    QVERIFY(deliverAndOpen(plainMail(b), b));
    QVERIFY(deliverAndOpen(plainMail(open), open));
    for (const MsgPtr &m : MailHub::instance().msgs())
      if (m->subject() == a || m->subject() == b) state_->selected.insert(m->key());
    // Tells the shell to publish the selection change, so the reader's Delete acts on `a` and `b`.
    state_->refresh();
    button(QStringLiteral("delete"))->click();
    advanceUndoWindow();
    QTRY_COMPARE(count(QStringLiteral("Trash"), a), 1);
    QTRY_COMPARE(count(QStringLiteral("Trash"), b), 1);
    // The open message is not part of the selection, so it stays in the inbox.
    QCOMPARE(count(QStringLiteral("INBOX"), open), 1);
  }

  void moreMenuBlocksTheSender() {
    const QString subject = unique(QStringLiteral("block"));
    QVERIFY(deliverAndOpen(plainMail(subject), subject));
    button(QStringLiteral("more"))->click();
    QMenu *menu = nullptr;
    QTRY_VERIFY((menu = reader_->findChild<QMenu *>(QStringLiteral("moreMenu"))) != nullptr);
    QStringList values;
    // Menu entries are identified by their data strings, not by their translated text. Index 3 is
    // "block".
    for (QAction *a : menu->actions()) values << a->data().toString();
    QCOMPARE(values, (QStringList{"print", "source", "sender", "block"}));
    menu->actions().at(3)->trigger();
    // The sender's address is added to the hub's blocked list, and a toast names the sender.
    QTRY_VERIFY(MailHub::instance().blocked().contains(QStringLiteral("bob@example.net")));
    QTRY_VERIFY(state_->currentToast());
    QCOMPARE(state_->currentToast()->text(), QStringLiteral("Bob blocked."));
    menu->close();
  }

  void printRunsThroughTheScriptFunction() {
    const QString subject = unique(QStringLiteral("print"));
    QVERIFY(deliverAndOpen(htmlMail(subject), subject));
    // Earlier scripts, such as those run while loading, are cleared, so exactly the print call
    // must follow.
    web()->scripts.clear();
    button(QStringLiteral("more"))->click();
    QMenu *menu = nullptr;
    QTRY_VERIFY((menu = reader_->findChild<QMenu *>(QStringLiteral("moreMenu"))) != nullptr);
    menu->actions().at(0)->trigger();
    QTRY_COMPARE(web()->scripts, QStringList{QStringLiteral("window.print()")});
  }

  void sourceDialogShowsTheWholeMessage() {
    const QString subject = unique(QStringLiteral("source"));
    QVERIFY(deliverAndOpen(plainMail(subject), subject));
    // `_showSource` is started without awaiting it. Its dialog is found under the window by the
    // name of its read-only editor.
    [[maybe_unused]] QCoro::Task<void> t = reader_->_showSource();
    QPlainTextEdit *source = nullptr;
    QTRY_VERIFY((source = window_->findChild<QPlainTextEdit *>(QStringLiteral("source"))) != nullptr);
    QVERIFY(source->isReadOnly());
    QVERIFY(source->toPlainText().contains(QStringLiteral("Subject: ") + subject));
    QVERIFY(source->toPlainText().contains(QStringLiteral("see https://example.com/x")));
  }

  void bannerAndShowImages() {
    const QString subject = unique(QStringLiteral("images"));
    QVERIFY(deliverAndOpen(htmlMail(subject), subject));
    QWidget *banner = child(QStringLiteral("imagesBanner"));
    QVERIFY(banner->isVisible());
    QCOMPARE(reader_->findChild<QLabel *>(QStringLiteral("imagesBannerText"))->text(),
             QStringLiteral("3 remote image(s) blocked"));
    // While blocked, the page loads with remote content off, and its HTML policy allows images
    // only from data: and blob:.
    QVERIFY(!web()->loads.last().allowRemote);
    QVERIFY(web()->loads.last().html.contains(QStringLiteral("img-src data: blob:;")));
    button(QStringLiteral("showImages"))->click();
    QVERIFY(!banner->isVisible());
    // Show images reloads the same message with remote content on and an img-src policy that
    // allows any source.
    QVERIFY(web()->loads.last().allowRemote);
    QVERIFY(web()->loads.last().html.contains(QStringLiteral("img-src * data: blob:")));
    // Another message, then back: blocked again.
    const QString other = unique(QStringLiteral("other"));
    QVERIFY(deliverAndOpen(plainMail(other), other));
    QVERIFY(!banner->isVisible());
    // Permission to show images is not remembered per message: reopening the first message blocks
    // its images again.
    for (const MsgPtr &m : MailHub::instance().msgs())
      if (m->subject() == subject) state_->openMsg(m);
    QTRY_VERIFY(banner->isVisible());
    QVERIFY(!web()->loads.last().allowRemote);
  }

  // Turning image blocking off shows the images at once; turning it on blocks them again.
  void blockImagesSettingMakesThePageAgain() {
    const QString subject = unique(QStringLiteral("setting"));
    QVERIFY(deliverAndOpen(htmlMail(subject), subject));
    // The count is taken after the first load, so each settings change must add exactly one
    // reload.
    const qsizetype loads = web()->loads.size();
    Settings::instance().update({.blockImages = false});
    QTRY_VERIFY(!child(QStringLiteral("imagesBanner"))->isVisible());
    QTRY_COMPARE(web()->loads.size(), loads + 1);
    QVERIFY(web()->loads.last().allowRemote);
    Settings::instance().update({.blockImages = true});
    QTRY_COMPARE(web()->loads.size(), loads + 2);
    QVERIFY(!web()->loads.last().allowRemote);
    QVERIFY(child(QStringLiteral("imagesBanner"))->isVisible());
  }

  void darkModeSwitchMakesThePlainPageAgain() {
    Settings::instance().update({.dark = true});
    const QString subject = unique(QStringLiteral("dark"));
    QVERIFY(deliverAndOpen(plainMail(subject), subject));
    // The plain page's HTML carries the dark text colour. Switching to light must rebuild it with
    // the light colour and no transparent background.
    QVERIFY(web()->loads.last().html.contains(QStringLiteral("color:#E6EAF2")));
    Settings::instance().update({.dark = false});
    QTRY_VERIFY(web()->loads.last().html.contains(QStringLiteral("color:#1b1f27")));
    QVERIFY(!web()->loads.last().html.contains(QStringLiteral("background:transparent")));
  }

  void linksAreRouted_data() {
    QTest::addColumn<QVariant>("posted");
    QTest::addColumn<QString>("opened");    // by the browser, "" for none
    QTest::addColumn<QString>("composed");  // mailto given to the composer, "" for none
    // The page posts a map with a "link" key. Only http and https, with the scheme lower-cased, go
    // to the URL opener, and a mailto goes to the composer. Other schemes, page anchors,
    // non-string values, non-maps and unparsable links are dropped, as is a raw space.
    const auto link = [](const QString &l) { return QVariant(QVariantMap{{QStringLiteral("link"), l}}); };
    QTest::newRow("https") << link("https://example.com/a%20b?q=1#f") << "https://example.com/a%20b?q=1#f" << "";
    QTest::newRow("a space is no address") << link("https://example.com/a b") << "" << "";
    QTest::newRow("http upper case") << link("HTTP://example.com/") << "http://example.com/" << "";
    QTest::newRow("mailto") << link("mailto:x@example.com?subject=Hi") << ""
                            << "mailto:x@example.com?subject=Hi";
    QTest::newRow("ftp") << link("ftp://example.com/f") << "" << "";
    QTest::newRow("javascript") << link("javascript:alert(1)") << "" << "";
    QTest::newRow("file") << link("file:///etc/passwd") << "" << "";
    QTest::newRow("anchor of the page") << link("velun-page:abc#top") << "" << "";
    QTest::newRow("not a string") << QVariant(QVariantMap{{QStringLiteral("link"), 5}}) << "" << "";
    QTest::newRow("not a map") << QVariant(QStringLiteral("https://example.com/")) << "" << "";
    QTest::newRow("unparsable") << link("http://exa mple.com:99999/") << "" << "";
  }
  void linksAreRouted() {
    QFETCH(QVariant, posted);
    QFETCH(QString, opened);
    QFETCH(QString, composed);
    const QString subject = unique(QStringLiteral("links"));
    QVERIFY(deliverAndOpen(htmlMail(subject), subject));
    web()->post(posted);
    // Waits 50 ms before checking that no URL was opened, since a negative result cannot be polled
    // for.
    QTest::qWait(50);
    QCOMPARE(urls_->opened, opened.isEmpty() ? QStringList() : QStringList{opened});
    if (composed.isEmpty()) {
      QVERIFY(dialogs_->composed.isEmpty());
    } else {
      QTRY_COMPARE(dialogs_->composed.size(), 1);
      QCOMPARE(dialogs_->composed.first().mailto.value_or(QString()), composed);
    }
    dialogs_->composed.clear();
  }

  void attachmentsRow() {
    const QString subject = unique(QStringLiteral("files"));
    QVERIFY(deliverAndOpen(attachmentsMail(subject), subject));
    QWidget *row = child(QStringLiteral("attachments"));
    QVERIFY(row->isVisible());
    QStringList labels;
    for (QPushButton *b : row->findChildren<QPushButton *>(QStringLiteral("attachmentOpen")))
      labels << b->text();
    // Labels show the raw filename rather than the cleaned one. size=3000 is shown as "3 Ko", a
    // part with no size shows no size, and a nameless part shows "?".
    QCOMPARE(labels, (QStringList{"..\\..\\report.pdf  ·  3 Ko", "run.sh", "?"}));
    QVERIFY(row->findChild<QPushButton *>(QStringLiteral("saveAll"))->isVisible());
  }

  void oneAttachmentHasNoSaveAll() {
    const QString subject = unique(QStringLiteral("one"));
    const QByteArray raw = mailText(subject, "multipart/mixed; boundary=\"b1\"",
                                    "--b1\r\nContent-Type: text/plain\r\n\r\nx\r\n--b1\r\nContent-Type: image/png\r\n"
                                    "Content-Disposition: attachment; filename=\"a.png\"\r\n\r\nxx\r\n--b1--\r\n");
    QVERIFY(deliverAndOpen(raw, subject));
    QVERIFY(child(QStringLiteral("attachments"))->isVisible());
    // With a single attachment, the Save all button is hidden.
    QVERIFY(!reader_->findChild<QPushButton *>(QStringLiteral("saveAll"))->isVisible());
  }

  void openingWritesToThePrivateFolder() {
    const QString subject = unique(QStringLiteral("open"));
    QVERIFY(deliverAndOpen(attachmentsMail(subject), subject));
    // Opening writes the file under its cleaned name into the private runtime folder and hands its
    // file URL to the opener. The checks require no execute bit for the owner and no read access
    // for group or others.
    reader_->findChildren<QPushButton *>(QStringLiteral("attachmentOpen")).at(0)->click();
    QTRY_COMPARE(urls_->opened.size(), 1);
    const QString path = QUrl(urls_->opened.first()).toLocalFile();
    QCOMPARE(path, QDir::cleanPath(qEnvironmentVariable("XDG_RUNTIME_DIR")) + QStringLiteral("/VELUN MAIL/report.pdf"));
    QCOMPARE(testsupport::readFile(path), QByteArray("PDF-one"));
    QCOMPARE(QFileInfo(path).permissions() & (QFile::ExeOwner | QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());
  }

  // A script asks first; refusing opens nothing, accepting opens it.
  void openingAScriptAsksFirst_data() {
    QTest::addColumn<bool>("accept");
    QTest::newRow("refused") << false;
    QTest::newRow("accepted") << true;
  }
  void openingAScriptAsksFirst() {
    QFETCH(bool, accept);
    const QString subject = unique(QStringLiteral("script"));
    QVERIFY(deliverAndOpen(attachmentsMail(subject), subject));
    // Index 1 is run.sh. The confirm buttons are found under the window, and nothing is opened
    // before one is clicked.
    reader_->findChildren<QPushButton *>(QStringLiteral("attachmentOpen")).at(1)->click();
    QPushButton *answer = nullptr;
    const QString name = accept ? QStringLiteral("confirmYes") : QStringLiteral("confirmNo");
    QTRY_VERIFY((answer = window_->findChild<QPushButton *>(name)) != nullptr);
    QVERIFY(urls_->opened.isEmpty());
    answer->click();
    if (accept) {
      QTRY_COMPARE(urls_->opened.size(), 1);
      QVERIFY(urls_->opened.first().endsWith(QStringLiteral("/run.sh")));
    } else {
      QTest::qWait(100);
      QVERIFY(urls_->opened.isEmpty());
    }
  }

  void savingOneSuggestsTheSafeName() {
    const QString subject = unique(QStringLiteral("save"));
    QVERIFY(deliverAndOpen(attachmentsMail(subject), subject));
    const QString folder = testsupport::makeTempDir(QStringLiteral("saved"));
    const QString target = folder + QStringLiteral("/chosen.pdf");
    QFile existing(target);
    QVERIFY(existing.open(QIODevice::WriteOnly));
    existing.write("older and longer content");
    existing.close();
    // The dialog's answer is an existing file. Because the user chose it in the dialog, it is
    // replaced, unlike with Save all.
    files_->saveAnswer = target;
    reader_->findChildren<QAbstractButton *>(QStringLiteral("attachmentSave")).at(0)->click();
    QTRY_VERIFY(state_->currentToast());
    // The dialog is offered the cleaned name "report.pdf" as its suggestion, not the raw name with
    // the parent paths.
    QCOMPARE(files_->calls, QStringList{QStringLiteral("save Save as… report.pdf")});
    QCOMPARE(state_->currentToast()->text(), QStringLiteral("Saved: chosen.pdf"));
    // The confirmed file is replaced.
    QCOMPARE(testsupport::readFile(target), QByteArray("PDF-one"));
  }

  void savingOneCancelledWritesNothing() {
    const QString subject = unique(QStringLiteral("cancel"));
    QVERIFY(deliverAndOpen(attachmentsMail(subject), subject));
    files_->saveAnswer = std::nullopt;
    // Index 2 is the nameless part, so the dialog suggests the default name. A cancelled answer
    // gives no toast and writes nothing.
    reader_->findChildren<QAbstractButton *>(QStringLiteral("attachmentSave")).at(2)->click();
    QTRY_COMPARE(files_->calls, QStringList{QStringLiteral("save Save as… piece-jointe")});
    QTest::qWait(100);
    QVERIFY(!state_->currentToast());
  }

  void savingAllKeepsWhatWasThere() {
    const QString subject = unique(QStringLiteral("all"));
    QVERIFY(deliverAndOpen(attachmentsMail(subject), subject));
    const QString folder = testsupport::makeTempDir(QStringLiteral("all"));
    QFile existing(folder + QStringLiteral("/report.pdf"));
    QVERIFY(existing.open(QIODevice::WriteOnly));
    existing.write("mine");
    existing.close();
    files_->folderAnswer = folder;
    reader_->findChild<QPushButton *>(QStringLiteral("saveAll"))->click();
    QTRY_VERIFY(state_->currentToast());
    QCOMPARE(files_->calls, QStringList{QStringLiteral("folder Save here")});
    QCOMPARE(state_->currentToast()->text(), QStringLiteral("3 attachment(s) saved"));
    // The PDF avoids the existing "report.pdf" and lands in "report (1).pdf", and the nameless
    // part is saved as "piece-jointe". The listing is sorted by name.
    QCOMPARE(QDir(folder).entryList(QDir::Files, QDir::Name),
             (QStringList{"piece-jointe", "report (1).pdf", "report.pdf", "run.sh"}));
    QCOMPARE(testsupport::readFile(folder + QStringLiteral("/report.pdf")), QByteArray("mine"));
    QCOMPARE(testsupport::readFile(folder + QStringLiteral("/report (1).pdf")), QByteArray("PDF-one"));
  }

  // Beyond the size of a settings file, an attachment still opens and saves whole.
  void largeAttachmentOpensAndSaves() {
    const QString subject = unique(QStringLiteral("large"));
    // 9,000,000 bytes of a repeating 251-byte pattern, so a lost or shifted chunk changes the
    // content.
    QByteArray nine(9 * 1000 * 1000, Qt::Uninitialized);
    for (qsizetype i = 0; i < nine.size(); ++i) nine[i] = char(i % 251);
    // Kept out of the inbox, whose first page the other tests read.
    QVERIFY(deliverAndOpen(mailWith(subject.toUtf8(), {{"scan.pdf", "application/pdf", nine}, {"a.txt", "text/plain", "a"}}),
                           subject, QStringLiteral("Archive")));
    reader_->findChildren<QPushButton *>(QStringLiteral("attachmentOpen")).at(0)->click();
    // A longer timeout allows for fetching the 9 MB part.
    QTRY_COMPARE_WITH_TIMEOUT(urls_->opened.size(), 1, 20000);
    QVERIFY(testsupport::readFile(QUrl(urls_->opened.first()).toLocalFile()) == nine);

    const QString folder = testsupport::makeTempDir(QStringLiteral("large"));
    const QString chosen = folder + QStringLiteral("/chosen.pdf");
    files_->saveAnswer = chosen;
    reader_->findChildren<QAbstractButton *>(QStringLiteral("attachmentSave")).at(0)->click();
    QTRY_VERIFY_WITH_TIMEOUT(state_->currentToast(), 20000);
    QCOMPARE(state_->currentToast()->text(), QStringLiteral("Saved: chosen.pdf"));
    QVERIFY(testsupport::readFile(chosen) == nine);

    // Save all into the folder that now holds "chosen.pdf". "scan.pdf" is still free there, so it
    // keeps its name.
    files_->folderAnswer = folder;
    reader_->findChild<QPushButton *>(QStringLiteral("saveAll"))->click();
    QTRY_COMPARE_WITH_TIMEOUT(state_->currentToast()->text(), QStringLiteral("2 attachment(s) saved"), 20000);
    QVERIFY(testsupport::readFile(folder + QStringLiteral("/scan.pdf")) == nine);
  }

  void quickReplySendIsEnabledOnlyForText() {
    const QString subject = unique(QStringLiteral("qr"));
    QVERIFY(deliverAndOpen(plainMail(subject), subject));
    auto *text = reader_->findChild<QPlainTextEdit *>(QStringLiteral("quickReply"));
    QAbstractButton *send = button(QStringLiteral("quickSend"));
    QCOMPARE(text->placeholderText(), QStringLiteral("Reply to Bob…"));
    QVERIFY(!send->isEnabled());
    // Text that is only spaces and line breaks does not enable Send. Any visible character does.
    text->setPlainText(QStringLiteral("  \n \n  "));
    QVERIFY(!send->isEnabled());
    text->setPlainText(QStringLiteral(" ok "));
    QVERIFY(send->isEnabled());
  }

  // The box names where the quick reply goes: the Reply-To's name, else its address.
  void quickReplyNamesItsRecipient_data() {
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("placeholder");
    // The `from` value adds Reply-To or Sender lines. Reply-To sets whom the box names, while
    // Sender is ignored.
    QTest::newRow("reply-to with a name") << "Bob <bob@example.net>\r\nReply-To: Colleague <col@example.net>"
                                          << QString::fromUtf8("Reply to Colleague…");
    QTest::newRow("reply-to without a name") << "Bob <bob@example.net>\r\nReply-To: col@example.net"
                                             << QString::fromUtf8("Reply to col@example.net…");
    QTest::newRow("a list's sender is not it") << "Bob <bob@example.net>\r\nSender: list-bounces@example.net"
                                               << QString::fromUtf8("Reply to Bob…");
  }
  void quickReplyNamesItsRecipient() {
    QFETCH(QString, from);
    const QString subject = unique(QStringLiteral("named"));
    QVERIFY(deliverAndOpen(mailText(subject, "text/plain; charset=utf-8", "Hi\r\n", from), subject));
    // QTEST compares the value against the "placeholder" column of the current row.
    QTEST(reader_->findChild<QPlainTextEdit *>(QStringLiteral("quickReply"))->placeholderText(), "placeholder");
  }

  // The text stays in the box until the reply has gone.
  void quickReplyKeepsTheTextOnFailure_data() {
    QTest::addColumn<bool>("sent");
    QTest::newRow("failed") << false;
    QTest::newRow("sent") << true;
  }
  void quickReplyKeepsTheTextOnFailure() {
    QFETCH(bool, sent);
    const QString subject = unique(QStringLiteral("reply"));
    const MsgPtr m = deliverAndOpen(plainMail(subject), subject);
    QVERIFY(m);
    QStringList got;
    // Replaces the sending function. It records the message subject and the text exactly as typed,
    // untrimmed, shows a toast and returns the row's outcome.
    reader_->setQuickReplySender([&got, sent](MsgPtr msg, QString text, ToastFn toast) -> QCoro::Task<bool> {
      got << msg->subject() + QLatin1Char('|') + text;
      toast(sent ? QStringLiteral("Reply sent") : QStringLiteral("Sending failed: no"), {});
      co_return sent;
    });
    auto *text = reader_->findChild<QPlainTextEdit *>(QStringLiteral("quickReply"));
    text->setPlainText(QStringLiteral(" Thanks!\n"));
    button(QStringLiteral("quickSend"))->click();
    QTRY_COMPARE(got, QStringList{subject + QStringLiteral("| Thanks!\n")});
    // The text is cleared only when the send succeeded. Either way the box is left editable.
    QTRY_COMPARE(text->toPlainText(), sent ? QString() : QStringLiteral(" Thanks!\n"));
    QVERIFY(!text->isReadOnly());
  }

  // Sent for real: the box keeps the text when the server refuses the reply, and is cleared once
  // the reply has gone (with its copy in Sent).
  void quickReplyThroughTheServer_data() {
    QTest::addColumn<QString>("from");
    QTest::addColumn<bool>("sent");
    QTest::newRow("sent") << "Bob <bob@example.net>" << true;
    QTest::newRow("refused") << "Nobody <nobody@reject.invalid>" << false;
  }
  void quickReplyThroughTheServer() {
    QFETCH(QString, from);
    QFETCH(bool, sent);
    const QString subject = unique(QStringLiteral("quick"));
    QVERIFY(deliverAndOpen(mailText(subject, "text/plain; charset=utf-8", "Hi\r\n", from), subject));
    const qsizetype before = sink_.received().size();
    auto *text = reader_->findChild<QPlainTextEdit *>(QStringLiteral("quickReply"));
    text->setPlainText(QStringLiteral(" Thanks!\n"));
    button(QStringLiteral("quickSend"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(state_->currentToast(), 20000);
    const QString toast = state_->currentToast()->text();
    // The sink refuses the reject.invalid recipient, so the failure toast carries the RCPT error.
    QVERIFY2(sent ? toast == QLatin1String("Reply sent") : toast.startsWith(QLatin1String("Sending failed: RCPT")),
             qPrintable(toast));
    QTRY_COMPARE(text->toPlainText(), sent ? QString() : QStringLiteral(" Thanks!\n"));
    QVERIFY(!text->isReadOnly());
    // The sink receives one message only when the reply went through.
    QCOMPARE(sink_.received().size(), before + (sent ? 1 : 0));
    if (!sent) return;
    const MimeMessagePtr got = platform::mail::MimeMessage::parse(sink_.received().last().raw);
    QCOMPARE(got->subject().value_or(QString()), QStringLiteral("Re: ") + subject);
    // The reply's copy reaches the server's Sent folder asynchronously, hence QTRY.
    QTRY_COMPARE(count(QStringLiteral("Sent"), QStringLiteral("Re: ") + subject), 1);
  }

  void quickReplyOpensTheFullEditor() {
    const QString subject = unique(QStringLiteral("full"));
    const MsgPtr m = deliverAndOpen(plainMail(subject), subject);
    auto *text = reader_->findChild<QPlainTextEdit *>(QStringLiteral("quickReply"));
    text->setPlainText(QStringLiteral("draft text"));
    // The full editor gets the open message as its reply target and the box's text as its quick
    // text. The box is emptied afterwards.
    button(QStringLiteral("quickFull"))->click();
    QTRY_COMPARE(dialogs_->composed.size(), 1);
    QCOMPARE(dialogs_->composed.first().replyTo->key(), m->key());
    QCOMPARE(dialogs_->composed.first().quickText.value_or(QString()), QStringLiteral("draft text"));
    QCOMPARE(text->toPlainText(), QString());
    dialogs_->composed.clear();
  }

  // The header's avatar is the rows' one, and follows the open message.
  void senderAvatarFollowsTheMessage() {
    const QString a = unique(QStringLiteral("avatar"));
    QVERIFY(deliverAndOpen(plainMail(a), a));
    auto *avatar = reader_->findChild<SenderAvatar *>(QStringLiteral("senderAvatar"));
    QVERIFY(avatar);
    // The avatar is 42×42. A one-word display name gives one initial, and a two-word lower-case
    // name gives both initials in upper case.
    QCOMPARE(avatar->size(), QSize(42, 42));
    QCOMPARE(avatar->initials(), QStringLiteral("B"));
    const QString b = unique(QStringLiteral("avatar"));
    QVERIFY(deliverAndOpen(mailText(b, "text/plain", "hi\r\n", QStringLiteral("marie curie <mc@example.net>")), b));
    QCOMPARE(avatar->initials(), QStringLiteral("MC"));
  }

  void anotherMessageClearsTheBox() {
    const QString a = unique(QStringLiteral("a"));
    QVERIFY(deliverAndOpen(plainMail(a), a));
    auto *text = reader_->findChild<QPlainTextEdit *>(QStringLiteral("quickReply"));
    text->setPlainText(QStringLiteral("half written"));
    const QString b = unique(QStringLiteral("b"));
    QVERIFY(deliverAndOpen(plainMail(b), b));
    // Opening another message drops the half-written reply.
    QCOMPARE(text->toPlainText(), QString());
  }

  // A is still loading when B is opened: only B's load ends the spinner.
  void laterMessageOwnsTheLoad() {
    const QString a = unique(QStringLiteral("first"));
    const QString b = unique(QStringLiteral("second"));
    QVERIFY(server_->deliver(plainMail(a)));
    QVERIFY(server_->deliver(htmlMail(b)));
    MailHub &hub = MailHub::instance();
    run(hub.open(MailView{account_->id, MailboxFlag::Inbox, std::nullopt}));
    MsgPtr ma, mb;
    for (const MsgPtr &m : hub.msgs()) {
      if (m->subject() == a) ma = m;
      if (m->subject() == b) mb = m;
    }
    QVERIFY(ma && mb);
    // Both messages are opened straight through the shell, without waiting in between, so the
    // first is still loading when the second is opened.
    state_->openMsg(ma);
    QTRY_VERIFY(reader_->loading());
    state_->openMsg(mb);
    QTRY_VERIFY(reader_->msg() && reader_->msg()->key() == mb->key());
    // Right after the switch the spinner must still run, because the first load ending must not
    // stop it.
    QVERIFY(reader_->loading());
    QTRY_VERIFY(!reader_->loading());
    QCOMPARE(reader_->msg()->key(), mb->key());
    // The last page is the second message's HTML, and its three remote images are counted.
    QVERIFY(web()->loads.last().html.contains(QStringLiteral("<p>News</p>")));
    QCOMPARE(reader_->remoteImages(), 3);
  }
};

// Widgets are used, so a full application is created.
QTEST_MAIN(TstReader)
#include "tst_reader.moc"
