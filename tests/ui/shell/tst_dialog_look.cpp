// Dialogs over the window as it reaches the screen: a private X server, the real web view in the
// reader (made ahead, as the start-up's warm-up makes it), and the window read back from the
// screen, where the web engine's surface is composed with the widgets. Outside the card the
// barrier dims everything, the reader's page included; the card is drawn whole over the page.
// With VELUN_SCREENSHOT_DIR set, each dialog over its page is also saved there as a PNG.
#include "app/mail_app.h"
#include "app/settings.h"
#include "app/ui/common/overlay.h"
#include "app/ui/html_view.h"
#include "app/ui/reader.h"
#include "app/ui/shell_state.h"
#include "app/ui/theme.h"
#include "platform/plugins/native_plugins.h"
#include "platform/plugins/testing/fake_plugins.h"
#include "platform/plugins/web_view.h"
#include "tests/ui/shell/fake_window_ops.h"
#include "tests/unit/hub_fake/hub_fixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QWebEngineView>

using namespace velun;
using namespace velun::ui;
using namespace hubfake;

namespace {

const QDateTime kNow(QDate(2026, 12, 15), QTime(12, 0));
constexpr double kBarrierAlpha = 138 / 255.0;  // black at 54 %

QByteArray mail(const QByteArray &type, const QByteArray &body) {
  return "From: Alice <alice@example.net>\r\nTo: a@example.org\r\nSubject: Page\r\n"
         "Date: Tue, 15 Dec 2026 12:00:00 +0000\r\nMIME-Version: 1.0\r\nContent-Type: " +
         type + "; charset=utf-8\r\n\r\n" + body;
}

// Lines of ink from edge to edge of the page, so that any of it drawn over the card shows.
QByteArray inkLines(const QByteArray &lineEnd) {
  return (QByteArray(120, 'M') + lineEnd).repeated(120);
}

// Pixels of `after` outside `card` that are not `before` under the barrier.
int undimmed(const QImage &before, const QImage &after, const QRect &card) {
  int count = 0;
  for (int y = 0; y < before.height(); y += 2)
    for (int x = 0; x < before.width(); x += 2) {
      if (card.contains(x, y)) continue;
      const QColor b = before.pixelColor(x, y), a = after.pixelColor(x, y);
      const auto off = [](int was, int now) { return std::abs(int(std::lround(was * (1 - kBarrierAlpha))) - now) > 3; };
      if (off(b.red(), a.red()) || off(b.green(), a.green()) || off(b.blue(), a.blue())) ++count;
    }
  return count;
}

// Pixels of `rect` that differ between the two shots.
int differing(const QImage &one, const QImage &other, const QRect &rect) {
  int count = 0;
  for (int y = rect.top(); y <= rect.bottom(); ++y)
    for (int x = rect.left(); x <= rect.right(); ++x)
      if (one.pixel(x, y) != other.pixel(x, y)) ++count;
  return count;
}

// The most common colour of `rect`.
QColor groundOf(const QImage &shot, const QRect &rect) {
  QHash<QRgb, int> seen;
  for (int y = rect.top(); y <= rect.bottom(); ++y)
    for (int x = rect.left(); x <= rect.right(); ++x) ++seen[shot.pixel(x, y)];
  QRgb ground = 0;
  for (auto it = seen.cbegin(); it != seen.cend(); ++it)
    if (it.value() > seen.value(ground)) ground = it.key();
  return QColor(ground);
}

// Pixels of `rect` far lighter or darker than its ground.
int ink(const QImage &shot, const QRect &rect) {
  const int ground = groundOf(shot, rect).lightness();
  int count = 0;
  for (int y = rect.top(); y <= rect.bottom(); ++y)
    for (int x = rect.left(); x <= rect.right(); ++x)
      if (std::abs(QColor(shot.pixel(x, y)).lightness() - ground) > 80) ++count;
  return count;
}

}  // namespace

class TstDialogLook : public QObject {
  Q_OBJECT

  platform::plugins::testing::FakeRegistrar registrar_;
  std::shared_ptr<FakeMailServer> server_;
  MailHub *hub_ = nullptr;
  std::unique_ptr<ShellState> state_;
  std::unique_ptr<QWidget> window_;  // as the host's: a plain window, the root view inside it

  // The window as the screen shows it.
  QImage shot() const {
    return window_->screen()->grabWindow(window_->winId()).toImage().convertToFormat(QImage::Format_RGB32);
  }
  // The window once the screen has stopped changing for a while (and `ready` holds); null when
  // it never does.
  QImage settledShot(const std::function<bool(const QImage &)> &ready = {}) const {
    QImage last, now;
    QElapsedTimer since;
    const bool settled = QTest::qWaitFor(
        [&] {
          now = shot();
          if (now != last) {
            last = now;
            since.start();
            return false;
          }
          return since.elapsed() >= 150 && (!ready || ready(now));
        },
        15000);
    return settled ? now : QImage();
  }
  QRect rectOf(const QWidget *w) const { return QRect(w->mapTo(window_.get(), QPoint()), w->size()); }

  QPointer<Overlay> openConfirm() {
    QPointer<Overlay> dialog = makeConfirmDialog(state_->dialogHost(), QStringLiteral("Delete 1 message(s)?"),
                                                 QStringLiteral("Cancel"), QStringLiteral("Delete"));
    dialog->open();
    return dialog;
  }

 private Q_SLOTS:
  void initTestCase() {
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    // As the host has it: the web engine, and the context it shares, come with the first view.
    platform::plugins::registerLazyWebView(&registrar_, [] {
      static const std::unique_ptr<platform::plugins::WebViewFactory> factory = platform::plugins::makeWebViewFactory();
      return factory.get();
    });
    Reader::setDefaultPlugins(ReaderPlugins::lookUp(&registrar_));
  }

  void cleanup() {
    window_.reset();
    state_.reset();
    QCoreApplication::processEvents();
  }

  void dialogOverThePage_data() {
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<bool>("onPanel");  // the page lies on the reader's panel, else on white
    QTest::addColumn<QString>("shotName");
    const QByteArray plain = mail("text/plain", inkLines("\r\n"));
    QTest::newRow("dark, plain mail on the panel") << true << plain << true << "dialog-dark-plain";
    QTest::newRow("light, plain mail") << false << plain << false << "dialog-light-plain";
    QTest::newRow("dark, HTML mail on white") << true << mail("text/html", "<p>" + inkLines("<br>") + "</p>") << false
                                              << "dialog-dark-html";
  }

  void dialogOverThePage() {
    QFETCH(bool, dark);
    QFETCH(QByteArray, raw);
    QFETCH(bool, onPanel);
    QFETCH(QString, shotName);
    server_ = std::make_shared<FakeMailServer>();
    hub_ = &freshHub(kNow, [this](const MailAccount &, const ClientOptions &) { return server_; });
    FakeMessage m(1, kNow, QStringLiteral("Page"), MailAddress{QStringLiteral("Alice"), QStringLiteral("alice@example.net")});
    m.raw = raw;
    m.size = raw.size();
    server_->mail[QStringLiteral("INBOX")] << m;
    addFakeAccount(QStringLiteral("a"));
    Settings::instance().update({.dark = dark, .markRead = false});
    state_ = std::make_unique<ShellState>(*hub_, AccountStore::instance());
    window_ = std::make_unique<QWidget>();
    window_->resize(1200, 800);
    auto *app = new MailApp(std::nullopt, std::make_unique<FakeWindowOps>(), state_.get(), window_.get());
    app->setGeometry(window_->rect());
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    QTRY_COMPARE(hub_->msgs().size(), 1);
    auto *reader = app->findChild<Reader *>();
    // As the warm-up leaves it by the time a message is opened: the view made, its empty page
    // loaded.
    reader->prepareWebView();
    auto *web = reader->htmlView()->findChild<QWebEngineView *>();
    QVERIFY(web);
    QSignalSpy emptyPage(web, &QWebEngineView::loadFinished);
    QVERIFY(emptyPage.wait(30000));

    // No message open: the window dimmed, and the card as it is without a page under it.
    QImage before = settledShot();
    QVERIFY(!before.isNull());
    QPointer<Overlay> dialog = openConfirm();
    const QRect card = rectOf(dialog->card());
    const QRect inside = card.adjusted(16, 16, -16, -16);  // clear of the rounded corners
    const QImage cardAlone = settledShot([&](const QImage &s) { return differing(s, before, inside) > 0; });
    QVERIFY(!cardAlone.isNull());
    QCOMPARE(undimmed(before, cardAlone, card), 0);
    dialog->finish(QString());
    QVERIFY(!settledShot([&](const QImage &s) { return differing(s, before, card) == 0; }).isNull());

    // A page under it: dimmed like the rest of the window, never drawn over the card.
    QSignalSpy loaded(reader->htmlView(), &HtmlView::pageLoaded);
    state_->openMsg(hub_->msgs().first());
    QVERIFY(loaded.wait(30000));
    const QRect page = rectOf(reader->htmlView());
    QVERIFY(page.intersects(inside));
    // The page's first frame reaches the screen once the view is shown.
    before = settledShot([&](const QImage &s) { return ink(s, page & inside) > 500; });
    QVERIFY2(!before.isNull(), "the page's text never showed on the screen");
    QCOMPARE(groundOf(before, page), onPanel ? Accent::panel(themeColors()) : QColor(Qt::white));
    dialog = openConfirm();
    QCOMPARE(rectOf(dialog->card()), card);
    const QImage after = settledShot([&](const QImage &s) { return differing(s, before, inside) > 0; });
    QVERIFY(!after.isNull());
    const QString dir = qEnvironmentVariable("VELUN_SCREENSHOT_DIR");
    if (!dir.isEmpty()) after.save(dir + QLatin1Char('/') + shotName + QStringLiteral(".png"));
    const int overCard = differing(after, cardAlone, inside);
    QVERIFY2(overCard == 0, qPrintable(QStringLiteral("%1 pixels of the card are not the card's").arg(overCard)));
    const int beside = undimmed(before, after, card);
    QVERIFY2(beside == 0, qPrintable(QStringLiteral("%1 pixels beside the card are not dimmed").arg(beside)));
    dialog->finish(QString());
  }
};

int main(int argc, char **argv) {
  // No look-up leaves the machine.
  int appArgc = 3;
  char program[] = "tst_dialog_look", engineArgs[] = "--webEngineArgs", rules[] = "--host-resolver-rules=MAP * ~NOTFOUND";
  char *appArgv[] = {program, engineArgs, rules, nullptr};
  QApplication app(appArgc, appArgv);
  TstDialogLook test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_dialog_look.moc"
