// The apps page and its button: the table, each row's action, the Store page opened from it,
// the language it keeps while open, scrolling in a low window and closing from the barrier.
#include "app/settings.h"
#include "app/ui/theme.h"
#include "app/ui/velun_apps.h"
#include "platform/plugins/url_opener.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QTest>

using namespace velun;
using namespace velun::ui;

namespace {

// Records every URL it is asked to open, in call order and with repeats, and reports success.
// Tests compare this list instead of launching anything; init installs it and cleanup detaches it.
class FakeUrlOpener final : public platform::plugins::UrlOpener {
 public:
  // Cleared in init, so each case sees only its own opens. Repeats are kept, which is how two
  // clicks show up as two equal entries.
  QStringList opened;
  bool openUrl(const QString &url) override {
    opened << url;
    return true;
  }
};

// Runs ten rounds of already posted events so layout, showing and coroutine steps queued by the
// page can proceed. It does not wait for timers or real time, so closing is checked with QTRY
// instead.
void settle() {
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
}

// Finds the row named "app:" plus the id (for "mail", "app:mail"), then that row's button named
// "appAction". Returns null when the row is absent, so callers can QVERIFY instead of crashing.
QPushButton *actionOf(AppsPage *page, const QString &id) {
  QWidget *row = page->findChild<QWidget *>(QStringLiteral("app:") + id);
  return row ? row->findChild<QPushButton *>(QStringLiteral("appAction")) : nullptr;
}

// Returns an empty string when no label of that name exists, so a missing label fails the
// comparison rather than dereferencing null.
QString textOf(QWidget *parent, const QString &name) {
  auto *l = parent->findChild<QLabel *>(name);
  return l ? l->text() : QString();
}

}  // namespace

// Every case starts from reset settings, an emptied data folder, English as the setting, the fake
// opener installed, and a fresh 1200x900 window that is already exposed.
class TstAppsPage : public QObject {
  Q_OBJECT

  FakeUrlOpener opener;
  // Recreated in init and destroyed in cleanup, so any page parented to it is destroyed with it
  // between cases.
  std::unique_ptr<QWidget> window;

  // Starts showAppsPage without awaiting it, runs the pending events, then looks the page up by
  // type under the window. The result is null if no page was made, which the callers QVERIFY.
  AppsPage *open(bool english) {
    [[maybe_unused]] QCoro::Task<void> t = showAppsPage(window.get(), english);
    settle();
    return window->findChild<AppsPage *>();
  }

 private Q_SLOTS:
  void init() {
    // Settings, then the data folder path, then the folder itself are reset, so nothing saved by
    // an earlier case reaches the page.
    Settings::resetForTesting();
    resetDataDirForTesting();
    QDir(dataDir()).removeRecursively();
    // English is the setting before any page opens; languageStaysWhileOpen switches it to French
    // later and checks that an open page does not follow.
    Settings::instance().update({.lang = QStringLiteral("en")});
    opener.opened.clear();
    setUrlOpener(&opener);
    window = std::make_unique<QWidget>();
    window->resize(1200, 900);
    window->show();
    // Geometry checks and synthetic clicks need a shown, laid-out window, so the case waits until
    // it is exposed.
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
  }

  void cleanup() {
    // The window goes first, taking any page with it; then the opener is detached, and remaining
    // posted events such as deferred deletions are run.
    window.reset();
    setUrlOpener(nullptr);
    settle();
  }

  // The table holds eight apps and ends with "mail". Comparing the id set's size with eight also
  // proves there are no duplicate ids.
  void tableEndsWithThisApp() {
    const QList<VelunApp> &apps = allApps();
    QCOMPARE(apps.size(), 8);
    const VelunApp &mail = apps.last();
    QCOMPARE(mail.id, QStringLiteral("mail"));
    QCOMPARE(mail.nameFr, QStringLiteral("VELUN MAIL"));
    QCOMPARE(mail.nameEn, QStringLiteral("VELUN MAIL"));
    QCOMPARE(mail.descEn, QStringLiteral("Modern email for all your accounts, tracker protection and mobile sync."));
    QCOMPARE(mail.descFr,
             QStringLiteral("Messagerie moderne pour tous vos comptes, protection anti-traqueurs et synchro mobile."));
    QSet<QString> ids;
    for (const VelunApp &app : apps) {
      QCOMPARE(app.id, app.id.toLower());
      ids.insert(app.id);
      // Every table entry has a twelve-character Store id, so no shipped entry takes the "Coming
      // soon" path tested below.
      QCOMPARE(app.storeId.size(), 12);
      // Each id must have a matching PNG under the assets' apps folder; the failing id is printed.
      QVERIFY2(QFileInfo(assetsDir() + QStringLiteral("/apps/") + app.id + QStringLiteral(".png")).isFile(),
               qPrintable(app.id));
    }
    QCOMPARE(ids.size(), 8);
  }

  // This app is installed even though it has a Store id; clicking its control opens nothing.
  void thisAppIsInstalled_data() {
    QTest::addColumn<bool>("english");
    QTest::addColumn<QString>("label");
    QTest::newRow("en") << true << "Installed";
    QTest::newRow("fr") << false << "Installé";
  }
  // The own app ("mail") shows the installed label and is disabled. A click on a disabled button
  // emits nothing, so the opener list stays empty.
  void thisAppIsInstalled() {
    QFETCH(bool, english);
    QFETCH(QString, label);
    AppsPage *page = open(english);
    QVERIFY(page);
    QPushButton *installed = actionOf(page, QStringLiteral("mail"));
    QVERIFY(installed);
    QCOMPARE(installed->text(), label);
    QVERIFY(!installed->isEnabled());
    QTest::mouseClick(installed, Qt::LeftButton);
    QVERIFY(opener.opened.isEmpty());
    // The other rows can be had from the Store.
    QPushButton *other = actionOf(page, allApps().first().id);
    // The first table row differs from the own app and has a Store id, so its button stays
    // enabled.
    QVERIFY(other && other->isEnabled());
  }

  void actionOfARow_data() {
    QTest::addColumn<bool>("english");
    QTest::addColumn<QString>("storeId");
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("no Store id, en") << true << "" << "Coming soon" << false;
    QTest::newRow("no Store id, fr") << false << "" << "Bientôt" << false;
    QTest::newRow("Store id, en") << true << "9NTEST000001" << "Download" << true;
    QTest::newRow("Store id, fr") << false << "9NTEST000001" << "Télécharger" << true;
  }
  // Builds a page directly with "mail" as the own app, then asks _action for a made-up "soon"
  // entry. The Store id alone picks the case: empty gives a disabled "Coming soon"/"Bientôt",
  // "9NTEST000001" gives an enabled "Download"/"Télécharger".
  void actionOfARow() {
    QFETCH(bool, english);
    QFETCH(QString, storeId);
    QFETCH(QString, label);
    QFETCH(bool, enabled);
    AppsPage page(window.get(), QStringLiteral("mail"), english);
    const VelunApp made{QStringLiteral("soon"), QStringLiteral("Bientôt"), QStringLiteral("Soon"), storeId,
                        QStringLiteral("Une appli."), QStringLiteral("An app.")};
    auto *action = qobject_cast<QPushButton *>(page._action(made));
    QVERIFY(action);
    QCOMPARE(action->text(), label);
    QCOMPARE(action->isEnabled(), enabled);
  }

  // Two clicks on the first row's download button in French open the Store twice. The same page
  // stays under the window, visible and not finished.
  void downloadTwiceOpensTheStoreTwiceAndStays() {
    AppsPage *page = open(false);
    const VelunApp &first = allApps().first();
    QPushButton *download = actionOf(page, first.id);
    QVERIFY(download);
    QCOMPARE(download->text(), QStringLiteral("Télécharger"));
    QTest::mouseClick(download, Qt::LeftButton);
    QTest::mouseClick(download, Qt::LeftButton);
    settle();
#ifdef _WIN32
    // On Windows the Store's own scheme is used, with the app's Store id as the product id.
    const QString store = QStringLiteral("ms-windows-store://pdp/?productid=") + first.storeId;
#else
    // Nothing handles the Store's own scheme here: its web page for the same product.
    const QString store = QStringLiteral("https://apps.microsoft.com/detail/") + first.storeId;
#endif
    // Both entries are equal; for a Store id S the list is exactly [base+S, base+S].
    QCOMPARE(opener.opened, (QStringList{store, store}));
    QCOMPARE(window->findChild<AppsPage *>(), page);
    QVERIFY(page->isVisible() && !page->finished());
  }

  // The language is fixed when the page opens. Switching the setting to French leaves English
  // texts and names ("VELUN CALENDAR") in place; only a page reopened in French shows "Nos
  // applications" and "VELUN AGENDA".
  void languageStaysWhileOpen() {
    AppsPage *page = open(true);
    QCOMPARE(textOf(page, QStringLiteral("appsTitle")), QStringLiteral("Our apps"));
    QWidget *agenda = page->findChild<QWidget *>(QStringLiteral("app:agenda"));
    QCOMPARE(textOf(agenda, QStringLiteral("appName")), QStringLiteral("VELUN CALENDAR"));
    Settings::instance().update({.lang = QStringLiteral("fr")});
    settle();
    QCOMPARE(textOf(page, QStringLiteral("appsTitle")), QStringLiteral("Our apps"));
    QCOMPARE(textOf(page, QStringLiteral("appsSubtitle")),
             QStringLiteral("The VELUN suite for Windows, free on the Microsoft Store"));
    QCOMPARE(textOf(agenda, QStringLiteral("appName")), QStringLiteral("VELUN CALENDAR"));
    QVERIFY(textOf(agenda, QStringLiteral("appDescription")).contains(QStringLiteral("clear calendar")));
    QCOMPARE(actionOf(page, QStringLiteral("mail"))->text(), QStringLiteral("Installed"));

    // The page disappears some time after the close click, so the check retries until no AppsPage
    // is left.
    QTest::mouseClick(page->findChild<QWidget *>(QStringLiteral("appsClose")), Qt::LeftButton);
    QTRY_VERIFY(!window->findChild<AppsPage *>());
    page = open(false);
    QCOMPARE(textOf(page, QStringLiteral("appsTitle")), QStringLiteral("Nos applications"));
    agenda = page->findChild<QWidget *>(QStringLiteral("app:agenda"));
    QCOMPARE(textOf(agenda, QStringLiteral("appName")), QStringLiteral("VELUN AGENDA"));
  }

  // The card keeps 32 from the window's edges and at most 820 wide; a low window scrolls the
  // list under a header that stays in view.
  void fitsTheWindow_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("scrolls");
    QTest::newRow("600 high") << QSize(1000, 600) << true;
    QTest::newRow("tall and wide") << QSize(1400, 1500) << false;
    QTest::newRow("narrow") << QSize(700, 1500) << false;
  }
  // The window is resized before the page opens so the page lays out for that size. The card width
  // is min(kMaxWidth, width - 2*kEdge); with the 32 and 820 given above, 1400 wide gives 820 and
  // 700 wide gives 636.
  void fitsTheWindow() {
    QFETCH(QSize, size);
    QFETCH(bool, scrolls);
    window->resize(size);
    settle();
    AppsPage *page = open(true);
    QVERIFY(page);
    const QRect card = page->card()->geometry();
    // adjusted() shrinks the window rectangle inward by kEdge on each side; on failure the card's
    // geometry is printed.
    QVERIFY2(window->rect().adjusted(AppsPage::kEdge, AppsPage::kEdge, -AppsPage::kEdge, -AppsPage::kEdge).contains(card),
             qPrintable(QStringLiteral("%1,%2 %3x%4").arg(card.x()).arg(card.y()).arg(card.width()).arg(card.height())));
    QCOMPARE(card.width(), std::min(AppsPage::kMaxWidth, size.width() - 2 * AppsPage::kEdge));
    QWidget *header = page->findChild<QWidget *>(QStringLiteral("appsHeader"));
    QVERIFY(header->isVisible());
    // The header sits at the top of its parent and stays visible while the list scrolls under it.
    QCOMPARE(header->y(), 0);
    QScrollBar *bar = page->list()->verticalScrollBar();
    // A positive scroll maximum means the list overflows; only the 600-high window expects that.
    QCOMPARE(bar->maximum() > 0, scrolls);
    // Every row can be brought into view.
    bar->setValue(bar->maximum());
    settle();
    QWidget *last = page->findChild<QWidget *>(QStringLiteral("app:mail"));
    // The last row's rectangle is mapped into the viewport's coordinates after scrolling to the
    // end, and must lie wholly inside it.
    const QRect shown = QRect(last->mapTo(page->list()->viewport(), QPoint(0, 0)), last->size());
    QVERIFY(page->list()->viewport()->rect().contains(shown));
    // All eight action buttons exist whatever the window size.
    QCOMPARE(page->findChildren<QPushButton *>(QStringLiteral("appAction")).size(), 8);
  }

  void clickBesideCloses() {
    AppsPage *page = open(true);
    // A click at the card's centre leaves the page open. (5,5) lies outside the card because the
    // card keeps at least kEdge from every edge.
    QTest::mouseClick(page, Qt::LeftButton, {}, page->card()->geometry().center());
    settle();
    QVERIFY(window->findChild<AppsPage *>());
    QTest::mouseClick(page, Qt::LeftButton, {}, QPoint(5, 5));
    QTRY_VERIFY(!window->findChild<AppsPage *>());
  }

  void buttonOpensThePageInItsLanguage_data() {
    QTest::addColumn<bool>("english");
    QTest::addColumn<QString>("tip");
    QTest::addColumn<QString>("title");
    QTest::newRow("en") << true << "All VELUN apps" << "Our apps";
    QTest::newRow("fr") << false << "Tous les logiciels VELUN" << "Nos applications";
  }
  // The button is built with the opposite language, then setEnglish switches it, so the page must
  // follow the latest setting. Its height comes from heightForWidth(240) and must lie strictly
  // between 20 and 240.
  void buttonOpensThePageInItsLanguage() {
    QFETCH(bool, english);
    QFETCH(QString, tip);
    QFETCH(QString, title);
    auto *button = new AppsButton(QStringLiteral("mail"), !english, window.get());
    button->setEnglish(english);
    button->setDialogHost(window.get());
    button->setGeometry(10, 10, 240, button->heightForWidth(240));
    button->show();
    // The tooltip is compared in the rich-text form convertFromPlainText produces, so the expected
    // plain tip is converted the same way.
    QCOMPARE(button->toolTip(), Qt::convertFromPlainText(tip));
    QVERIFY(button->height() > 20 && button->height() < 240);
    QVERIFY(!button->hover());
    // A synthetic enter event, with local, scene and global positions, sets hover without moving
    // the real cursor.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), button->mapToGlobal(QPointF(5, 5)));
    QCoreApplication::sendEvent(button, &enter);
    QVERIFY(button->hover());
    QTest::mouseClick(button, Qt::LeftButton);
    settle();
    auto *page = window->findChild<AppsPage *>();
    QVERIFY(page);
    // The page opens under the dialog host with the button's current language and its app id.
    QCOMPARE(page->english(), english);
    QCOMPARE(page->appId(), QStringLiteral("mail"));
    QCOMPARE(textOf(page, QStringLiteral("appsTitle")), title);
  }
};

// Generates main(), which creates the application object and runs every private slot as a test
// case.
QTEST_MAIN(TstAppsPage)
#include "tst_apps_page.moc"
