// The real web view plug-in, shown hostile mail: nothing reaches the network while remote
// content is blocked, only images, styles and fonts when it is allowed; the page never leaves
// itself or opens a window; clicked links are posted from our own script world only.
#include "app/ui/html_view.h"
#include "app/ui/reader_page.h"
#include "platform/plugins/native_plugins.h"
#include "platform/plugins/testing/fake_plugins.h"
#include "platform/plugins/web_view.h"
#include "tests/ui/html_view/loopback_web.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QPrintDialog>
#include <QSignalSpy>
#include <QTest>
#include <QWebEngineView>
#include <QCoro/QCoroTask>

namespace plugins = platform::plugins;
using platform::mail::MimeMessage;
using testsupport::RemoteServer;

namespace {

// Installed on every document before the page's own content runs. It listens in the capture phase,
// so it sees a click before the page's handlers do, and closest('a') also catches a click on an
// image inside a link. It cancels the navigation and posts only {link: a.href}. a.href is the
// resolved URL, so a relative href comes back absolute.
const QString kHook = QStringLiteral(
    "document.addEventListener('click', function(e) {\n"
    "  var a = e.target.closest('a');\n"
    "  if (a && a.href) { e.preventDefault(); window.chrome.webview.postMessage({link: a.href}); }\n"
    "}, true);\n");

// Chooses the strict policy unless remote content is allowed, and fixes the colours so only the
// body differs between tests.
QString page(const QString &body, bool allowRemote = false) {
  return velun::ui::pageTemplate(allowRemote ? velun::ui::kPermissivePolicy : velun::ui::kStrictPolicy,
                                 QStringLiteral("#ffffff"), QStringLiteral("#000"), QStringLiteral("#00f"), body);
}

}  // namespace

class TstWebView : public QObject {
  Q_OBJECT

  plugins::testing::FakeRegistrar registrar_;
  // factory_ is found once in initTestCase. view_ is made anew in each init and set to null in
  // cleanup after its window is gone, so no test sees the last one's view.
  plugins::WebViewFactory *factory_ = nullptr;
  std::unique_ptr<QWidget> window_;
  plugins::WebView *view_ = nullptr;
  // Every value the message handler received since init, in arrival order.
  QList<QVariant> posted_;
  RemoteServer remote_;

  // The tests expect the plug-in's widget to be a QWebEngineView. Anything else gives null here.
  QWebEngineView *engineView() const { return qobject_cast<QWebEngineView *>(view_->widget()); }

  // Loads a page and waits until it and its subresources are done.
  bool load(const QString &html, bool allowRemote) {
    // The spy exists before loadHtml, so a load that finishes at once is still caught. The result
    // is true only if loadFinished came within 20 s and reported success.
    QSignalSpy finished(engineView(), &QWebEngineView::loadFinished);
    view_->loadHtml(html, allowRemote);
    return finished.wait(20000) && finished.first().first().toBool();
  }
  // On a 10 s timeout this returns the string "(no result)" instead of hanging. toBool or toInt
  // comparisons on it then fail.
  QVariant run(const QString &script) {
    QVariant result;
    bool done = false;
    view_->runScript(script, [&](const QVariant &v) {
      result = v;
      done = true;
    });
    if (!QTest::qWaitFor([&] { return done; }, 10000)) return QStringLiteral("(no result)");
    return result;
  }
  // A posted value without a "link" key gives an empty string here, not a skipped entry.
  QStringList postedLinks() const {
    QStringList links;
    for (const QVariant &v : posted_) links << v.toMap().value(QStringLiteral("link")).toString();
    return links;
  }
  // What the engine does on its own after a load (a zero-delay refresh, late fetches) has
  // had its turn once our own script world has seen the document complete twice.
  void settle() {
    // Two round trips through our own script world, then a short wait for late engine work.
    for (int i = 0; i < 2; ++i) QCOMPARE(run(QStringLiteral("document.readyState")).toString(), QStringLiteral("complete"));
    QTest::qWait(400);
  }

 private Q_SLOTS:
  void initTestCase() {
    // Port 0 means the loopback server did not start, and every later check against it would be
    // meaningless.
    QVERIFY(remote_.port() != 0);
    plugins::registerWebView(&registrar_);
    factory_ = plugins::findPlugin<plugins::WebViewFactory>(&registrar_);
    QVERIFY(factory_);
  }

  // The hook is added and the handler set before any load, so the first document already has both.
  // Waiting for exposure gives mouse tests real geometry. remote_.reset drops the requests counted
  // in earlier tests.
  void init() {
    window_ = std::make_unique<QWidget>();
    window_->resize(900, 700);
    view_ = factory_->createWebView(window_.get());
    view_->widget()->setGeometry(0, 0, 900, 700);
    view_->addDocumentCreationScript(kHook);
    posted_.clear();
    view_->setMessageHandler([this](const QVariant &v) { posted_ << v; });
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    remote_.reset();
  }
  void cleanup() {
    window_.reset();
    view_ = nullptr;
  }

  void blockedCorpusReachesNothing_data() {
    QTest::addColumn<QString>("name");
    // One row per hostile mail in the corpus, named after it.
    for (const QString &name : testsupport::hostileCorpus()) QTest::newRow(qPrintable(name)) << name;
  }
  void blockedCorpusReachesNothing() {
    QFETCH(QString, name);
    // The mail is built with the loopback server's port, so any fetch it tries is counted there.
    const auto mime = MimeMessage::parse(testsupport::hostileMail(name, remote_.port()));
    // The last argument false matches load(..., false): remote content is blocked in both the page
    // and the view.
    const velun::ui::ReaderPage p = velun::ui::makePage(mime.get(), false, false);
    QVERIFY(load(p.html, false));
    // The URL is taken before the clicks, so any navigation they cause shows as a difference.
    const QUrl shown = engineView()->url();
    // Everything a person could press: buttons, form submits, links.
    run(QStringLiteral("document.querySelectorAll('button,input[type=submit],input[type=image],a')"
                       ".forEach(function(e) { e.click(); }); 1"));
    settle();
    // No request paths and no connections at all: not even a refused fetch or a handshake may
    // happen.
    QCOMPARE(remote_.paths, QStringList());
    QCOMPARE(remote_.connections, 0);
    QCOMPARE(engineView()->url(), shown);
    // The page must still have content after the clicks, not be replaced by a blank document.
    QCOMPARE(run(QStringLiteral("document.body !== null && document.documentElement.innerHTML.length > 0")).toBool(),
             true);
    // Links clicked through the hook may be posted, but none may contain fake.example.
    for (const QString &link : postedLinks()) QVERIFY2(!link.contains(QLatin1String("fake.example")), qPrintable(link));
  }

  // With remote content allowed the images come, and still nothing but images, styles and fonts.
  void allowedCorpusLoadsOnlyContent_data() {
    QTest::addColumn<QString>("name");
    for (const QString &name : testsupport::hostileCorpus()) QTest::newRow(qPrintable(name)) << name;
  }
  void allowedCorpusLoadsOnlyContent() {
    QFETCH(QString, name);
    const auto mime = MimeMessage::parse(testsupport::hostileMail(name, remote_.port()));
    const velun::ui::ReaderPage p = velun::ui::makePage(mime.get(), false, true);
    QVERIFY(load(p.html, true));
    const QUrl shown = engineView()->url();
    run(QStringLiteral("document.querySelectorAll('button,input[type=submit],input[type=image],a')"
                       ".forEach(function(e) { e.click(); }); 1"));
    settle();
    // Besides "TLS", only the image, style and font paths may appear, whatever the mail tried.
    for (const QString &path : remote_.paths) {
      QVERIFY2(path == QLatin1String("TLS") || path.startsWith(QLatin1String("/img/")) ||
                   path.startsWith(QLatin1String("/css/")) || path.startsWith(QLatin1String("/font/")),
               qPrintable(path));
    }
    QCOMPARE(engineView()->url(), shown);
  }

  void allowedImagesLoad() {
    const auto mime = MimeMessage::parse(testsupport::hostileMail(QStringLiteral("remote-images"), remote_.port()));
    QVERIFY(load(velun::ui::makePage(mime.get(), false, true).html, true));
    // QTRY allows fetches that finish after loadFinished. The quoted and the unquoted src must
    // both load.
    QTRY_VERIFY(remote_.paths.contains(QStringLiteral("/img/plain.png")));
    QVERIFY(remote_.paths.contains(QStringLiteral("/img/unquoted.png")));
    // The expression gives false until the image completes, then its width. The served image is 4
    // px wide.
    QTRY_COMPARE(run(QStringLiteral("document.images[0].complete && document.images[0].naturalWidth")).toInt(), 4);
  }

  void blockedImagesStayEmpty() {
    const auto mime = MimeMessage::parse(testsupport::hostileMail(QStringLiteral("remote-images"), remote_.port()));
    QVERIFY(load(velun::ui::makePage(mime.get(), false, false).html, false));
    settle();
    // A blocked image keeps naturalWidth 0 and opens no connection.
    QCOMPARE(run(QStringLiteral("document.images[0].naturalWidth")).toInt(), 0);
    QCOMPARE(remote_.connections, 0);
  }

  void clickedLinksArePosted_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("link");
    QTest::newRow("plain") << "plain" << "https://example.com/a?b=1";
    QTest::newRow("image inside a link") << "inner" << "https://example.com/img-link";
    QTest::newRow("new window") << "blank" << "https://example.com/blank";
    QTest::newRow("mailto") << "mail" << "mailto:x@example.com?subject=Hi";
    // The relative row's expected text is only a label, because its check below uses a prefix and
    // a suffix.
    QTest::newRow("relative") << "rel" << "velun-page:rel";
  }
  void clickedLinksArePosted() {
    QFETCH(QString, id);
    QFETCH(QString, link);
    const QString body = QStringLiteral(
        "<a id=plain href='https://example.com/a?b=1'>plain</a>"
        "<a href='https://example.com/img-link'><img id=inner src='data:image/gif;base64,R0lGODlhAQABAAAAACw='"
        " width=20 height=20></a>"
        "<a id=blank target=_blank href='https://example.com/blank'>blank</a>"
        "<a id=mail href='mailto:x@example.com?subject=Hi'>mail</a><a id=rel href='rel'>rel</a>");
    QVERIFY(load(page(body), false));
    const QUrl shown = engineView()->url();
    run(QStringLiteral("document.getElementById('%1').click(); 1").arg(id));
    // Exactly one post: a target=_blank link is posted like any other rather than opening a
    // window.
    QTRY_COMPARE(posted_.size(), 1);
    const QString got = postedLinks().first();
    // rel resolves against the page's own scheme. Only its prefix and ending are fixed.
    if (id == QLatin1String("rel")) {
      QVERIFY2(got.startsWith(QLatin1String("velun-page:")) && got.endsWith(QLatin1String("rel")), qPrintable(got));
    } else {
      QCOMPARE(got, link);
    }
    settle();
    QCOMPARE(engineView()->url(), shown);
  }

  // A person's click, not a script's: the mouse on the link.
  void mouseClickOnLinkIsPosted() {
    QVERIFY(load(page(QStringLiteral("<a href='https://example.com/clicked' style='display:block;"
                                     "width:300px;height:100px'>click</a>")),
                 false));
    // Mouse events go to the focus proxy. The point (100,60) lies inside the 300×100 block link.
    QWidget *target = engineView()->focusProxy();
    QVERIFY(target);
    QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(100, 60));
    QTRY_COMPARE(postedLinks(), QStringList{QStringLiteral("https://example.com/clicked")});
  }

  // The page's own scripts never run, so they cannot post, navigate or open windows.
  void pageScriptsDoNothing() {
    // If the page's own script ran, it would change the text to "ran", post a link and open a
    // window; the next three checks catch each of these.
    QVERIFY(load(page(QStringLiteral(
                     "<p id=p>static</p><script>document.getElementById('p').textContent='ran';"
                     "window.chrome.webview.postMessage({link:'https://fake.example/'});"
                     "window.open('https://example.com/')</script>")),
                 false));
    settle();
    QCOMPARE(run(QStringLiteral("document.getElementById('p').textContent")).toString(), QStringLiteral("static"));
    QVERIFY(posted_.isEmpty());
    // window_ is the only top-level widget; a window.open would add a second.
    QCOMPARE(QApplication::topLevelWidgets().size(), 1);
  }

  // Pages beyond what setHtml takes (2 MB) are shown whole.
  void largePageShows() {
    // 71 characters × 50000 = 3,550,000, plus the div tags, so the check below holds.
    const QString line = QStringLiteral("0123456789 abcdefghij klmnopqrstuvwxyz 0123456789 abcdefghij\n");
    const QString filler = QStringLiteral("<div class=plain>") + line.repeated(50000) + QStringLiteral("</div>");
    QVERIFY(filler.size() > 3'000'000);
    QVERIFY(load(page(filler + QStringLiteral("<p id=end>the end</p>")), false));
    // Reading the final paragraph back proves the tail of the page was loaded.
    QCOMPARE(run(QStringLiteral("document.getElementById('end').textContent")).toString(), QStringLiteral("the end"));
  }

  void printOpensThePrintDialog() {
    QVERIFY(load(page(QStringLiteral("<p>print me</p>")), false));
    // No result is needed, so the callback is empty.
    view_->runScript(QStringLiteral("window.print()"), {});
    QPrintDialog *dialog = nullptr;
    QTRY_VERIFY((dialog = window_->findChild<QPrintDialog *>()) != nullptr);
    dialog->reject();
  }

  void contextMenuOffersOnlyCopyAndSelectAll() {
    QVERIFY(load(page(QStringLiteral("<p>text</p>")), false));
    // A right click goes to the engine, which asks the view for its menu.
    QTest::mouseClick(engineView()->focusProxy(), Qt::RightButton, {}, QPoint(50, 40));
    QMenu *menu = nullptr;
    // The engine builds the menu as a child of the view, which is how it is found here.
    QTRY_VERIFY((menu = engineView()->findChild<QMenu *>()) != nullptr);
    QStringList texts;
    // Mnemonic ampersands are stripped on both sides. The menu must hold exactly Copy then Select
    // All, in that order.
    for (QAction *a : menu->actions()) texts << a->text().remove(QLatin1Char('&'));
    const QStringList expected{engineView()->pageAction(QWebEnginePage::Copy)->text().remove(QLatin1Char('&')),
                               engineView()->pageAction(QWebEnginePage::SelectAll)->text().remove(QLatin1Char('&'))};
    QCOMPARE(texts, expected);
    menu->close();
  }

  // The reader's view over the plug-in: the hook is its own, links reach onLink, scripts run
  // through the function it hands over, and the same page is not loaded twice.
  void htmlViewRoutesLinksAndRunsScripts() {
    // Inside this test, run is the HtmlView's RunScript, not TstWebView::run.
    velun::ui::HtmlView html(factory_, window_.get());
    html.setGeometry(0, 0, 600, 400);
    html.show();
    QStringList links;
    html.setOnLink([&](QString link) { links << link; });
    velun::ui::HtmlView::RunScript run;
    html.setOnReady([&](velun::ui::HtmlView::RunScript r) { run = std::move(r); });
    // The web view, and with it the engine, comes with the first page.
    QVERIFY(html.ready() && !run && !html.findChild<QWebEngineView *>());
    QSignalSpy finished(&html, &velun::ui::HtmlView::pageLoaded);
    const QString body = page(QStringLiteral("<a id=a href='https://example.com/x'>x</a>"));
    html.setPage(body, false);
    // setPage creates the engine view and hands the run function over at once, before the load
    // ends.
    QVERIFY(run && html.findChild<QWebEngineView *>());
    QVERIFY(html.pagePending());
    QVERIFY(finished.wait(20000));
    QVERIFY(!html.pagePending());
    // The 7 comes back only if the script ran to its end after the click.
    const QVariant clicked = QCoro::waitFor(run(QStringLiteral("document.getElementById('a').click(); 7")));
    QCOMPARE(clicked.toInt(), 7);
    QTRY_COMPARE(links, QStringList{QStringLiteral("https://example.com/x")});
    html.setPage(body, false);
    QTest::qWait(300);
    // The same body with the same remote setting is not loaded again, so the count stays at one.
    QCOMPARE(finished.size(), 1);
    // Changing only the remote setting forces a new load.
    html.setPage(body, true);
    QVERIFY(finished.wait(20000));
  }

  void backgroundShowsThrough() {
    view_->setBackgroundColor(Qt::transparent);
    window_->setStyleSheet(QStringLiteral("background:#00ff00"));
    QVERIFY(load(velun::ui::pageTemplate(velun::ui::kStrictPolicy, QStringLiteral("transparent"),
                                         QStringLiteral("#fff"), QStringLiteral("#fff"), QString()),
                 false));
    // The transparent view shows the green window behind it at (400,400). QTRY waits for the first
    // paint.
    QTRY_VERIFY(engineView()->grab().toImage().pixelColor(400, 400) == QColor(0, 255, 0));
  }
};

int main(int argc, char **argv) {
  // Qt WebEngine needs this attribute set before QApplication is created. The page scheme is
  // registered at that same early point.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  platform::plugins::registerPageScheme();
  // Every host name leads to the loopback server, and no look-up leaves the machine.
  int appArgc = 3;
  char program[] = "tst_web_view", engineArgs[] = "--webEngineArgs",
       rules[] = "--host-resolver-rules=MAP * 127.0.0.1";
  char *appArgv[] = {program, engineArgs, rules, nullptr};
  QApplication app(appArgc, appArgv);
  TstWebView test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_web_view.moc"
