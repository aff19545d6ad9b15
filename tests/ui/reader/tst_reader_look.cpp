// The reader with the real web view: an HTML mail on white, a plain mail on the panel of the
// dark theme, a mail whose remote images are blocked under its banner. With
// VELUN_SCREENSHOT_DIR set, each case is also saved there as a PNG to look at.
#include "app/mail/account.h"
#include "app/mail/mail_hub.h"
#include "app/settings.h"
#include "app/ui/common/style.h"
#include "app/ui/reader.h"
#include "app/ui/shell_state.h"
#include "app/ui/theme.h"
#include "platform/plugins/native_plugins.h"
#include "platform/plugins/testing/fake_plugins.h"
#include "tests/support/shots.h"
#include "tests/ui/reader/reader_fakes.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedLayout>
#include <QTest>
#include <QWebEngineView>

using namespace velun;
using namespace velun::ui;

namespace {

// The content type goes into the Content-Type header as given and the body follows the blank line
// unchanged, so a body must already be in the charset it names; the date is fixed in UTC.
QByteArray mail(const QByteArray &subject, const QByteArray &type, const QByteArray &body) {
  return "From: Alice Martin <alice@example.net>\r\nTo: Test <test@example.org>\r\nSubject: " + subject +
         "\r\nDate: Thu, 05 Mar 2026 09:07:00 +0000\r\nMIME-Version: 1.0\r\nContent-Type: " + type + "\r\n\r\n" + body;
}


}  // namespace

// Each case gets a fresh 900×760 window and reader from init(), and cleanup() removes both, so the
// theme, language or page of one case does not carry into the next.
class TstReaderLook : public QObject {
  Q_OBJECT

  platform::plugins::testing::FakeRegistrar registrar_;
  std::unique_ptr<QWidget> window_;
  std::unique_ptr<ShellState> state_;
  // Owned by window_ through Qt parenting, so resetting window_ deletes it; a new one is built in
  // every init().
  Reader *reader_ = nullptr;

  // Builds the Msg directly with a fresh account and INBOX, opens it, and waits up to 20 s for
  // pageLoaded and then for the view to be visible. It returns a null QImage on a timeout, which
  // every caller checks with isNull().
  QImage show(const QByteArray &raw, const QString &name) {
    auto account = std::make_shared<Account>();
    account->id = QStringLiteral("look");
    auto box = std::make_shared<platform::mail::MailboxRecord>();
    box->path = box->name = QStringLiteral("INBOX");
    auto mime = platform::mail::MimeMessage::parse(raw);
    static quint32 uid = 0;
    // The counter is static, so it runs across all cases of the process: the first shown mail gets
    // uid 1, the next 2. Two switches in one case therefore never reuse a uid.
    mime->meta().uid = ++uid;  // each shown mail is another message
    auto m = std::make_shared<Msg>(account, box, std::move(mime));
    m->full = true;
    // The spy exists before openMsg() and sync(), so a load signal sent during either is still
    // counted.
    QSignalSpy loaded(reader_->htmlView(), &HtmlView::pageLoaded);
    state_->openMsg(m);
    QTest::qWait(0);
    reader_->sync();
    // The || short-circuits: after a load timeout the visibility wait is not tried.
    if (!loaded.wait(20000) || !QTest::qWaitFor([&] { return reader_->htmlView()->isVisible(); })) return {};
    QTest::qWait(300);  // the first frame of the page
    QImage shot = window_->grab().toImage();
    const QString dir = qEnvironmentVariable("VELUN_SCREENSHOT_DIR");
    // The result of save() is not checked, so a directory that does not exist only loses the
    // picture and leaves the case unaffected.
    if (!dir.isEmpty()) shot.save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
    return shot;
  }

 private Q_SLOTS:
  void initTestCase() {
    registerFonts();
    // The web view is registered with the fake registrar, and its plugins become the defaults that
    // the plugin-less Reader constructor in init() relies on.
    platform::plugins::registerWebView(&registrar_);
    Reader::setDefaultPlugins(ReaderPlugins::lookUp(&registrar_));
  }

  void init() {
    Settings::resetForTesting();
    // blockImages is on, which the banner case needs; markRead is off.
    Settings::instance().update({.lang = QStringLiteral("fr"), .dark = true, .blockImages = true, .markRead = false});
    window_ = std::make_unique<QWidget>();
    window_->resize(900, 760);
    window_->setObjectName(QStringLiteral("lookWindow"));
    // theme() is read after the settings update, so the window takes the dark page colour.
    window_->setStyleSheet(QStringLiteral("#lookWindow{background:%1}").arg(theme().page.name()));
    state_ = std::make_unique<ShellState>(MailHub::instance(), AccountStore::instance());
    state_->setHost(window_.get(), window_.get());
    reader_ = new Reader(*state_, window_.get());
    // The 8 px margin leaves the window's own background showing around the reader in each shot.
    reader_->setGeometry(8, 8, 884, 744);
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
  }
  void cleanup() {
    // useTheme() sets a sheet on qApp, which outlives the window, so it is cleared here.
    qApp->setStyleSheet(QString());
    // The window goes before the state, so the reader, built on *state_, is destroyed before the
    // state it was given.
    window_.reset();
    state_.reset();
  }

  void htmlMailOnWhite() {
    const QImage shot = show(mail("Votre relevé de mars", "text/html; charset=utf-8",
                                  "<h2 style='color:#0a3d62'>Relevé de mars</h2><p>Bonjour Alice,</p>"
                                  "<p>Votre relevé est disponible. <a href='https://example.com/r'>Le consulter</a>.</p>"
                                  "<blockquote>Message précédent cité ici.</blockquote>"
                                  "<table border=1 cellpadding=6><tr><td>Solde</td><td>1 204,50 €</td></tr></table>"),
                             QStringLiteral("reader-html"));
    QVERIFY(!shot.isNull());
    const QRect page = reader_->htmlView()->geometry().translated(reader_->htmlView()->mapTo(window_.get(), QPoint()));
    // The pixel sits 20 px inside the view's bottom-right corner, away from the mail's text, and
    // must be pure white.
    QCOMPARE(shot.pixelColor(page.right() - 20, page.bottom() - 20), QColor(Qt::white));
    // The mail itself is drawn on that white, even as the first page of the view.
    const HtmlView *view = reader_->htmlView();
    // Its first frame comes once the view is shown, after the load.
    QTRY_VERIFY(testsupport::hasDarkInk(window_->grab().toImage(), QRect(view->mapTo(window_.get(), QPoint()), view->size())));
  }

  void plainMailOnThePanel() {
    const QImage shot = show(mail("Café demain ?", "text/plain; charset=utf-8",
                                  "Salut,\r\n\r\nOn se voit demain à 10 h ? Le plan : https://example.com/plan\r\n\r\n"
                                  "> Tu es libre cette semaine ?\r\n\r\nAlice\r\n"),
                             QStringLiteral("reader-plain"));
    QVERIFY(!shot.isNull());
    const QRect page = reader_->htmlView()->geometry().translated(reader_->htmlView()->mapTo(window_.get(), QPoint()));
    // The same pixel must not be white: a plain mail is drawn on the theme's panel instead.
    QVERIFY(shot.pixelColor(page.right() - 20, page.bottom() - 20) != QColor(Qt::white));
  }

  void blockedImagesUnderTheBanner() {
    const QImage shot = show(mail("Nos offres de printemps", "text/html; charset=utf-8",
                                  "<p>Découvrez nos offres.</p><img src='https://cdn.example/hero.jpg' width=600>"
                                  "<img src='https://cdn.example/b.png'><img src='https://t.example/open.gif' width=1 height=1>"),
                             QStringLiteral("reader-blocked"));
    QVERIFY(!shot.isNull());
    QVERIFY(reader_->findChild<QWidget *>(QStringLiteral("imagesBanner"))->isVisible());
    // The expected text counts all three <img> elements as images and one as a tracker; only the
    // third is 1×1.
    QCOMPARE(reader_->findChild<QLabel *>(QStringLiteral("imagesBannerText"))->text(),
             QStringLiteral("1 traqueur(s) et 3 image(s) bloqués"));
  }

  // Dark and light, French and English: the rows of each look below.
  static void themesAndLanguages() {
    // Two columns and four rows, shared as the _data of both tenAttachments and longSubject.
    QTest::addColumn<QString>("lang");
    QTest::addColumn<bool>("dark");
    QTest::newRow("fr-dark") << "fr" << true;
    QTest::newRow("fr-light") << "fr" << false;
    QTest::newRow("en-dark") << "en" << true;
    QTest::newRow("en-light") << "en" << false;
  }
  // As the program has it: the window's colour and the application's style sheet.
  void useTheme(const QString &lang, bool dark) {
    Settings::instance().update({.lang = lang, .dark = dark});
    window_->setStyleSheet(QStringLiteral("#lookWindow{background:%1}").arg(theme().page.name()));
    // The same sheet the program uses, so the shots show real button sizes; cleanup() clears it.
    qApp->setStyleSheet(appStyleSheet(theme()));
  }
  static QString shotName(const char *what) {
    // For example, shotName("attachments") in row "en-light" gives "reader-attachments-en-light".
    return QStringLiteral("reader-%1-%2").arg(QLatin1String(what), QString::fromLatin1(QTest::currentDataTag()));
  }

  // Ten attachments wrap into rows; each name and "save all" stay whole.
  void tenAttachments_data() { themesAndLanguages(); }
  void tenAttachments() {
    QFETCH(QString, lang);
    QFETCH(bool, dark);
    useTheme(lang, dark);
    // Sizes run from 700 bytes to 5,200,000 so the chips show sizes in several units; some names
    // hold non-ASCII characters written as UTF-8 bytes.
    const QList<readerfakes::Attached> files{
        {"Facture-2026-03.pdf", "application/pdf", QByteArray(48000, 'x')},
        {"Relev\xc3\xa9 de compte mars.pdf", "application/pdf", QByteArray(120000, 'x')},
        {"photo-chantier-01.jpg", "image/jpeg", QByteArray(2400000, 'x')},
        {"Contrat sign\xc3\xa9.docx", "application/octet-stream", QByteArray(61000, 'x')},
        {"Annexe A - conditions g\xc3\xa9n\xc3\xa9rales de vente 2026.pdf", "application/pdf", QByteArray(300000, 'x')},
        {"plan.png", "image/png", QByteArray(700, 'x')},
        {"tableau-budget-2026.xlsx", "application/octet-stream", QByteArray(35000, 'x')},
        {"notes r\xc3\xa9union.txt", "text/plain", QByteArray(2100, 'x')},
        {"pr\xc3\xa9sentation client.pptx", "application/octet-stream", QByteArray(1800000, 'x')},
        {"archive-projets.zip", "application/zip", QByteArray(5200000, 'x')}};
    const QImage shot = show(readerfakes::mailWith("Dossier complet", files), shotName("attachments"));
    QVERIFY(!shot.isNull());
    auto *row = reader_->findChild<QWidget *>(QStringLiteral("attachments"));
    QVERIFY(row && row->isVisible());
    for (QPushButton *b : row->findChildren<QPushButton *>())
      if (b->isVisible()) QVERIFY2(b->width() >= b->sizeHint().width(), qPrintable(b->text()));
    QVERIFY(reader_->htmlView()->height() > 300);
  }

  // A subject of 1,100 characters takes three lines and leaves the page its room.
  void longSubject_data() { themesAndLanguages(); }
  void longSubject() {
    QFETCH(QString, lang);
    QFETCH(bool, dark);
    useTheme(lang, dark);
    QByteArray subject;
    while (subject.size() < 1100) subject += "Relance concernant le dossier de facturation du trimestre et les pieces attendues ";
    const QImage shot = show(mail(subject.left(1100), "text/plain; charset=utf-8",
                                  "Bonjour,\r\n\r\nVoici le point sur le dossier.\r\n\r\nAlice\r\n"),
                             shotName("long-subject"));
    QVERIFY(!shot.isNull());
    auto *label = reader_->findChild<QLabel *>(QStringLiteral("subject"));
    // Three line spacings plus 4 px of slack, the same bound as the header test.
    QVERIFY(label->height() <= 3 * label->fontMetrics().lineSpacing() + 4);
    // The bound here is 400 px, above the 300 px of the attachments case.
    QVERIFY(reader_->htmlView()->height() > 400);
  }

  // Switching to a large message: the previous page is neither shown nor clickable under the
  // new header; the loading state stays until the new page has loaded.
  void previousPageHiddenUntilTheNextLoads() {
    // The first page is red, with a link around a 3000 px block, so most of the view is clickable
    // red.
    const QImage first = show(mail("Rouge", "text/html; charset=utf-8",
                                   "<div style='background:#ff0000;height:3000px'><a href='https://example.com/old'>"
                                   "<div style='height:3000px'></div></a></div>"),
                              QStringLiteral("reader-switch-first"));
    QVERIFY(!first.isNull());
    HtmlView *view = reader_->htmlView();
    // The page area switches by a QStackedLayout; after the first load the view must be its
    // current widget.
    auto *stack = qobject_cast<QStackedLayout *>(reader_->findChild<QWidget *>(QStringLiteral("pageArea"))->layout());
    QVERIFY(stack && stack->currentWidget() == view);
    bool shownEarly = false;
    // Records whether the stack brings the view back while pagePending() is still true, before the
    // new page has loaded.
    connect(stack, &QStackedLayout::currentChanged, this, [&] {
      if (stack->currentWidget() == view && view->pagePending()) shownEarly = true;
    });
    QByteArray large = "<div style='background:#00ff00;height:3000px'>";
    // 20,000 paragraphs make the load long enough for an early switch to be seen.
    for (int i = 0; i < 20000; ++i) large += "<p>Ligne " + QByteArray::number(i) + " du relev\xc3\xa9.</p>";
    large += "</div>";
    const QImage second = show(mail("Vert", "text/html; charset=utf-8", large), QStringLiteral("reader-switch-second"));
    QVERIFY(!second.isNull());
    QVERIFY(!shownEarly);
    QTRY_COMPARE(stack->currentWidget(), view);
    const QPoint centre = view->mapTo(window_.get(), view->rect().center());
    QList<QColor> seen;
    // The centre pixel of each grab is kept until one is green; afterwards none of them may be the
    // old red.
    QTRY_VERIFY((seen << window_->grab().toImage().pixelColor(centre)).last() == QColor(0, 255, 0));
    QVERIFY(!seen.contains(QColor(255, 0, 0)));
  }
};

int main(int argc, char **argv) {
  // Qt WebEngine needs this attribute set before the application object is created.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  platform::plugins::registerPageScheme();
  // No look-up leaves the machine.
  int appArgc = 3;
  // Every host maps to ~NOTFOUND, so example.com and cdn.example lookups fail at once;
  // --webEngineArgs passes the rule to the engine.
  char program[] = "tst_reader_look", engineArgs[] = "--webEngineArgs", rules[] = "--host-resolver-rules=MAP * ~NOTFOUND";
  char *appArgv[] = {program, engineArgs, rules, nullptr};
  // The engine options go to QApplication only, while qExec() gets the real argc and argv, so test
  // options reach QTest. appArgc counts three arguments, not the nullptr.
  QApplication app(appArgc, appArgv);
  TstReaderLook test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_reader_look.moc"
