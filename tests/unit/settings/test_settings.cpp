// Settings: what a file may hold, how it is written, when it is written; the text picker, the
// data folder and the palette.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>
#include <QCoro/QCoroTask>

#include "app/settings.h"
#include "platform/os/files.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using velun::Settings;
using velun::SettingsValues;

namespace {

// Maps a field name to that field's value so data rows can name the field they check. An unknown
// name gives an invalid QVariant, which matches no expected value in the rows.
QVariant fieldOf(const SettingsValues &v, const QString &name) {
  if (name == "lang") return v.lang;
  if (name == "accent") return v.accent;
  if (name == "dark") return v.dark;
  if (name == "compact") return v.compact;
  if (name == "blockImages") return v.blockImages;
  if (name == "markRead") return v.markRead;
  if (name == "confirmDelete") return v.confirmDelete;
  if (name == "undoSend") return v.undoSend;
  if (name == "pollMinutes") return v.pollMinutes;
  if (name == "composeHtml") return v.composeHtml;
  if (name == "notify") return v.notify;
  if (name == "foldersWidth") return v.foldersWidth;
  if (name == "listWidth") return v.listWidth;
  return {};
}

// The exact bytes that serializing the defaults must produce: no spaces, a fixed key order, and
// widths written with ".0" even when they are whole numbers.
const QByteArray kDefaultFile =
    R"({"lang":"en","accent":"night","dark":true,"compact":false,"blockImages":true,"markRead":true,)"
    R"("confirmDelete":false,"undoSend":5,"pollMinutes":2,"composeHtml":true,"notify":true,)"
    R"("foldersWidth":236.0,"listWidth":420.0})";

// QVERIFY returns only from this helper, so a failed write is recorded while the calling test
// keeps running.
void writeFile(const QString &path, const QByteArray &bytes) {
  QVERIFY(QCoro::waitFor(platform::os::writeFileWhole(path, bytes)));
}

// QString::number in base 16 gives lowercase ARGB without padding. An opaque colour therefore
// reads as "ff" followed by six digits, which is the form the expected strings use.
QString rgba(const QColor &c) { return QString::number(c.rgba(), 16); }

}  // namespace

class TestSettings : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Each test starts from a fresh singleton with no data folder. The one-hour save delay keeps the
  // timed write from firing unless a test flushes or shortens the delay.
  void init() {
    Settings::resetForTesting();
    Settings::setSaveDelayForTesting(1h);
    QVERIFY(testsupport::removeTestDataDir(velun::dataDir()));
  }
  void cleanup() { Settings::resetForTesting(); }

  // Each row: a file, one field, the value it must end with (every other field at its default).
  void acceptanceAndClamps_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QVariant>("expected");
    QTest::newRow("lang en") << QByteArray(R"({"lang":"en"})") << "lang" << QVariant("en");
    QTest::newRow("lang fr") << QByteArray(R"({"lang":"fr"})") << "lang" << QVariant("fr");
    QTest::newRow("lang other keeps default") << QByteArray(R"({"lang":"de"})") << "lang" << QVariant("en");
    QTest::newRow("lang FR keeps default") << QByteArray(R"({"lang":"FR"})") << "lang" << QVariant("en");
    QTest::newRow("accent violet") << QByteArray(R"({"accent":"violet"})") << "accent" << QVariant("violet");
    QTest::newRow("accent unknown") << QByteArray(R"({"accent":"teal"})") << "accent" << QVariant("night");
    QTest::newRow("dark false") << QByteArray(R"({"dark":false})") << "dark" << QVariant(false);
    QTest::newRow("dark string") << QByteArray(R"({"dark":"false"})") << "dark" << QVariant(true);
    QTest::newRow("dark number") << QByteArray(R"({"dark":0})") << "dark" << QVariant(true);
    QTest::newRow("compact true") << QByteArray(R"({"compact":true})") << "compact" << QVariant(true);
    QTest::newRow("notify null") << QByteArray(R"({"notify":null})") << "notify" << QVariant(true);
    QTest::newRow("undoSend 12") << QByteArray(R"({"undoSend":12})") << "undoSend" << QVariant(12);
    QTest::newRow("undoSend 99 clamps") << QByteArray(R"({"undoSend":99})") << "undoSend" << QVariant(30);
    QTest::newRow("undoSend -3 clamps") << QByteArray(R"({"undoSend":-3})") << "undoSend" << QVariant(0);
    QTest::newRow("undoSend string") << QByteArray(R"({"undoSend":"5"})") << "undoSend" << QVariant(5);
    QTest::newRow("undoSend 5.0 refused") << QByteArray(R"({"undoSend":7.0})") << "undoSend" << QVariant(5);
    QTest::newRow("undoSend exponent refused") << QByteArray(R"({"undoSend":1e1})") << "undoSend" << QVariant(5);
    QTest::newRow("undoSend beyond 64 bits") << QByteArray(R"({"undoSend":100000000000000000000})") << "undoSend"
                                             << QVariant(30);
    QTest::newRow("undoSend below 64 bits") << QByteArray(R"({"undoSend":-100000000000000000000})") << "undoSend"
                                            << QVariant(0);
    QTest::newRow("undoSend unsigned 64") << QByteArray(R"({"undoSend":18446744073709551615})") << "undoSend"
                                          << QVariant(30);
    QTest::newRow("pollMinutes 0") << QByteArray(R"({"pollMinutes":0})") << "pollMinutes" << QVariant(1);
    QTest::newRow("pollMinutes 600") << QByteArray(R"({"pollMinutes":600})") << "pollMinutes" << QVariant(60);
    QTest::newRow("foldersWidth 100") << QByteArray(R"({"foldersWidth":100})") << "foldersWidth" << QVariant(180.0);
    QTest::newRow("foldersWidth 250.5") << QByteArray(R"({"foldersWidth":250.5})") << "foldersWidth"
                                        << QVariant(250.5);
    QTest::newRow("listWidth 1000.5") << QByteArray(R"({"listWidth":1000.5})") << "listWidth" << QVariant(700.0);
    QTest::newRow("listWidth 350 integer") << QByteArray(R"({"listWidth":350})") << "listWidth" << QVariant(350.0);
    QTest::newRow("listWidth 3.5e2") << QByteArray(R"({"listWidth":3.5e2})") << "listWidth" << QVariant(350.0);
    QTest::newRow("listWidth huge integer") << QByteArray(R"({"listWidth":100000000000000000000})") << "listWidth"
                                            << QVariant(700.0);
    QTest::newRow("listWidth string") << QByteArray(R"({"listWidth":"350"})") << "listWidth" << QVariant(420.0);
    QTest::newRow("nested object ignored") << QByteArray(R"({"pollMinutes":{"pollMinutes":9}})") << "pollMinutes"
                                           << QVariant(2);
    QTest::newRow("last duplicate wins") << QByteArray(R"({"pollMinutes":9,"pollMinutes":10})") << "pollMinutes"
                                         << QVariant(10);
    QTest::newRow("array file") << QByteArray(R"([{"undoSend":9}])") << "undoSend" << QVariant(5);
    QTest::newRow("not JSON") << QByteArray("undoSend=9") << "undoSend" << QVariant(5);
    QTest::newRow("truncated") << QByteArray(R"({"undoSend":9,"dark":fal)") << "undoSend" << QVariant(5);
    QTest::newRow("trailing garbage") << QByteArray(R"({"undoSend":9} x)") << "undoSend" << QVariant(5);
    QTest::newRow("invalid UTF-8") << QByteArray("{\"lang\":\"fr\",\"accent\":\"\xff\"}") << "lang" << QVariant("en");
  }
  // Parses each row's file over the defaults. Row "undoSend 99 clamps" must give 30, "pollMinutes
  // 0" must give 1, and "listWidth string" must keep 420.0 because a string is not accepted for a
  // width.
  void acceptanceAndClamps() {
    QFETCH(QByteArray, json);
    QFETCH(QString, field);
    QFETCH(QVariant, expected);
    const SettingsValues got = velun::parseSettings(json, SettingsValues{});
    QCOMPARE(fieldOf(got, field), expected);
    // Nothing else moves.
    SettingsValues expectedAll;
    // Puts the checked field back to its default in a copy, so equality with a default
    // SettingsValues proves that parsing touched nothing else. For "undoSend 99", the value 30 is
    // reset to 5 before the comparison.
    SettingsValues gotOthers = got;
    if (field == "lang") gotOthers.lang = expectedAll.lang;
    if (field == "accent") gotOthers.accent = expectedAll.accent;
    if (field == "dark") gotOthers.dark = expectedAll.dark;
    if (field == "compact") gotOthers.compact = expectedAll.compact;
    if (field == "notify") gotOthers.notify = expectedAll.notify;
    if (field == "undoSend") gotOthers.undoSend = expectedAll.undoSend;
    if (field == "pollMinutes") gotOthers.pollMinutes = expectedAll.pollMinutes;
    if (field == "foldersWidth") gotOthers.foldersWidth = expectedAll.foldersWidth;
    if (field == "listWidth") gotOthers.listWidth = expectedAll.listWidth;
    QVERIFY(gotOthers == expectedAll);
  }

  void writesTheCompactForm() {
    // Defaults serialize byte for byte to kDefaultFile, which pins both the key order and the
    // number format.
    QCOMPARE(velun::serializeSettings(SettingsValues{}), kDefaultFile);
    SettingsValues v;
    v.lang = "fr";
    v.undoSend = 45;
    v.foldersWidth = 250.25;
    v.listWidth = 700;
    const QByteArray text = velun::serializeSettings(v);
    QVERIFY(text.startsWith(R"({"lang":"fr",)"));
    QVERIFY(text.contains(R"("undoSend":45,)"));
    // The list width of 700 is written as "700.0" and the folders width keeps its two decimals, so
    // whole-number doubles still carry a decimal point.
    QVERIFY(text.endsWith(R"("foldersWidth":250.25,"listWidth":700.0})"));
    // What is written reads back as it was.
    QVERIFY(velun::parseSettings(velun::serializeSettings(SettingsValues{}), v) == SettingsValues{});
  }

  void defaultLanguageFollowsTheLocale_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("lang");
    QTest::newRow("fr_FR") << "fr_FR" << "fr";
    QTest::newRow("fr_CA") << "fr_CA" << "fr";
    QTest::newRow("fr") << "fr" << "fr";
    QTest::newRow("en_US") << "en_US" << "en";
    QTest::newRow("de_DE") << "de_DE" << "en";
    QTest::newRow("C") << "C" << "en";
    QTest::newRow("empty") << "" << "en";
  }
  // Per the rows, any locale beginning with "fr" picks French. Every other locale picks English,
  // including "C" and the empty string.
  void defaultLanguageFollowsTheLocale() {
    QFETCH(QString, locale);
    QFETCH(QString, lang);
    QCOMPARE(velun::defaultLangFor(locale), lang);
  }

  // With no file on disk, load keeps the defaults, and a flush with nothing changed writes no file
  // and does not even create the data folder.
  void noFileGivesDefaultsAndWritesNothing() {
    Settings &s = Settings::instance();
    QCoro::waitFor(s.load());
    QCOMPARE(s.undoSend(), 5);
    QCOMPARE(s.foldersWidth(), 236.0);
    QCoro::waitFor(s.flush());
    QVERIFY(!QFile::exists(s.file()));
    QVERIFY(!QDir(velun::dataDir()).exists());
  }

  // The file is planted before load, and load clamps what it reads: undoSend 99 becomes 30.
  void loadReadsTheFileAndDoesNotNotify() {
    writeFile(Settings::instance().file(), R"({"lang":"fr","accent":"graphite","undoSend":99,"listWidth":350})");
    Settings &s = Settings::instance();
    QSignalSpy spy(&s, &Settings::changed);
    QCoro::waitFor(s.load());
    QCOMPARE(s.lang(), QString("fr"));
    QCOMPARE(s.accent(), QString("graphite"));
    QCOMPARE(s.undoSend(), 30);
    QCOMPARE(s.listWidth(), 350.0);
    // Loading replaces values without emitting changed, so listeners hear only of user updates.
    QCOMPARE(spy.count(), 0);
  }

  // update stores the value as given; only the next load clamps it.
  void updateStoresUnclampedAndNotifiesAtOnce() {
    Settings &s = Settings::instance();
    QCoro::waitFor(s.load());
    QSignalSpy spy(&s, &Settings::changed);
    // The designated initializer sets only undoSend. The update emits at once and keeps 45 even
    // though it lies above the load clamp of 30.
    s.update({.undoSend = 45});
    QCOMPARE(spy.count(), 1);
    QCOMPARE(s.undoSend(), 45);
    QCoro::waitFor(s.flush());
    QVERIFY(testsupport::readFile(s.file()).contains(R"("undoSend":45,)"));
    // A fresh instance reading the same file clamps the stored 45 to 30, showing that clamping
    // happens on read and not on update.
    Settings::resetForTesting();
    QCoro::waitFor(Settings::instance().load());
    QCOMPARE(Settings::instance().undoSend(), 30);
  }

  // A burst of changes notifies each time, shares one delayed write, and ends with the latest.
  void quickUpdatesEndWithTheLatestOnDisk() {
    Settings &s = Settings::instance();
    QCoro::waitFor(s.load());
    QSignalSpy spy(&s, &Settings::changed);
    // Widths 200 to 300 inclusive make 101 updates; the dark update below makes 102, one signal
    // each.
    for (int w = 200; w <= 300; ++w) s.update({.foldersWidth = double(w)});
    s.update({.dark = false});
    QCOMPARE(spy.count(), 102);
    // Under the one-hour delay set in init, no write has happened yet, so the file does not exist.
    QVERIFY(!QFile::exists(s.file()));  // the write waits for the delay
    QCoro::waitFor(s.flush());
    // The single flushed write must hold the last width, 300, and the later dark change together.
    const SettingsValues onDisk = velun::parseSettings(testsupport::readFile(s.file()), SettingsValues{});
    QCOMPARE(onDisk.foldersWidth, 300.0);
    QCOMPARE(onDisk.dark, false);
  }

  void aPendingChangeIsWrittenAtQuit() {
    Settings &s = Settings::instance();
    QCoro::waitFor(s.load());
    s.update({.listWidth = 512.0});
    // The file is checked straight after this call with no wait, so the pending write must finish
    // inside the call.
    s.saveBeforeQuit();  // what quitting runs: no event loop turn after it
    QVERIFY(testsupport::readFile(s.file()).contains(R"("listWidth":512.0})"));
  }

  void theDelayedWriteHappensByItself() {
    // A one-millisecond delay lets the timer fire while QTRY_VERIFY spins the event loop.
    Settings::setSaveDelayForTesting(1ms);
    Settings &s = Settings::instance();
    QCoro::waitFor(s.load());
    s.update({.pollMinutes = 7});
    s.update({.pollMinutes = 8});
    // 7 is replaced by 8 before the delay runs out, so the file is expected to show 8.
    QTRY_VERIFY(testsupport::readFile(s.file()).contains(R"("pollMinutes":8,)"));
    // Another change after the write starts another one.
    s.update({.pollMinutes = 9});
    QTRY_VERIFY(testsupport::readFile(s.file()).contains(R"("pollMinutes":9,)"));
    QCoro::waitFor(s.flush());
  }

  // A settings file far larger than settings ever are is not read, and not replaced by the
  // next change either.
  void oversizedFileIsNeitherReadNorReplaced() {
    // The JSON followed by kDataFileMaxBytes spaces exceeds the limit by the JSON's length.
    // kNoSizeLimit is passed for this planting write only.
    const QByteArray planted = R"({"dark":false,"lang":"fr"})" + QByteArray(platform::os::kDataFileMaxBytes, ' ');
    QVERIFY(QCoro::waitFor(platform::os::writeFileWhole(Settings::instance().file(), planted, platform::os::kNoSizeLimit)));
    Settings &s = Settings::instance();
    QCoro::waitFor(s.load());
    // dark staying at its default of true shows the oversized content was not parsed.
    QCOMPARE(s.dark(), true);
    s.update({.compact = true});
    QCoro::waitFor(s.flush());
    s.saveBeforeQuit();
    // An unchanged size after both flush and saveBeforeQuit shows that neither write path replaced
    // the planted file.
    QCOMPARE(QFileInfo(s.file()).size(), planted.size());
  }

  // An existing data folder that others may enter is closed to them once the program opens it.
  void looseDataFolderIsTightened() {
    const QString dir = velun::dataDir();
    QVERIFY(QDir().mkpath(dir));
    // The folder is made readable and enterable by group and others before the program opens it.
    QVERIFY(QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                           QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                           QFileDevice::ExeOther));
    // Resetting the cached folder makes the next dataDir call open the folder again, which is when
    // the tightening is expected.
    velun::resetDataDirForTesting();
    QCOMPARE(velun::dataDir(), dir);
    // Masking with the group and other bits must leave no permission at all.
    QCOMPARE(QFileInfo(dir).permissions() & (QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                             QFileDevice::ExeOther),
             QFileDevice::Permissions());
  }

  // The text picker follows update at once, with no load or flush in between; tr returns its first
  // argument under French and its second under English.
  void textPicker() {
    Settings &s = Settings::instance();
    s.update({.lang = QStringLiteral("fr")});
    QVERIFY(velun::isFr());
    QCOMPARE(velun::tr("Envoyer", "Send"), QString("Envoyer"));
    s.update({.lang = QStringLiteral("en")});
    QVERIFY(!velun::isFr());
    QCOMPARE(velun::tr("Envoyer", "Send"), QString("Send"));
    QCoro::waitFor(s.flush());
  }

  void dataDirFollowsAppData() {
    const QByteArray appData = qgetenv("APPDATA");
    QVERIFY(!appData.isEmpty());
    // With APPDATA set, the folder is APPDATA followed by "/VELUN MAIL".
    QCOMPARE(velun::dataDir(), QString::fromUtf8(appData) + "/VELUN MAIL");
    // APPDATA is removed only long enough to read the fallback path, then restored and the cache
    // reset before the comparison, so later tests get the original folder even if the comparison
    // fails.
    qunsetenv("APPDATA");
    velun::resetDataDirForTesting();
    const QString withoutAppData = velun::dataDir();
    qputenv("APPDATA", appData);
    velun::resetDataDirForTesting();
    // Without APPDATA the folder falls under XDG_DATA_HOME.
    QCOMPARE(withoutAppData, qEnvironmentVariable("XDG_DATA_HOME") + "/VELUN MAIL");
  }

  void accentColour_data() {
    QTest::addColumn<QString>("accent");
    QTest::addColumn<QString>("color");
    QTest::newRow("night") << "night" << "ff1b3f8b";
    QTest::newRow("graphite") << "graphite" << "ff7a7f8c";
    QTest::newRow("violet") << "violet" << "ff8a3ffc";
    QTest::newRow("unknown falls back to night") << "teal" << "ff1b3f8b";
  }
  void accentColour() {
    QFETCH(QString, accent);
    QFETCH(QString, color);
    Settings::instance().update({.accent = accent});
    QCOMPARE(rgba(Settings::instance().color()), color);
    // accentSoft follows the accent just set, so it is checked in each row right after the update.
    const QColor soft = velun::Accent::accentSoft();
    QCOMPARE(soft.rgb(), Settings::instance().color().rgb());
    QCOMPARE(soft.alpha(), 61);
  }

  void accentTables() {
    const auto &colors = velun::accentColors();
    const auto &names = velun::accentNames();
    QStringList keys;
    for (const auto &[k, c] : colors) keys << k;
    // The accent key order is fixed, and the names table must follow it index by index.
    QCOMPARE(keys, QStringList({"night", "cyan", "emerald", "red", "orange", "pink", "violet", "graphite"}));
    QCOMPARE(names.size(), colors.size());
    for (int i = 0; i < names.size(); ++i) QCOMPARE(names[i].first, colors[i].first);
    // accentName returns a pointer-like value: set for known keys with fr and en texts, empty for
    // an unknown key such as "teal".
    QCOMPARE(velun::accentName("emerald")->fr, QString::fromUtf8("Émeraude"));
    QCOMPARE(velun::accentName("violet")->en, QString("Purple"));
    QVERIFY(!velun::accentName("teal"));
  }

  void themeGetters() {
    // The getters read from the ThemeColors passed in, not from Settings: text and panel come back
    // unchanged, and line keeps text's RGB at a lower alpha.
    const velun::ThemeColors theme{QColor::fromRgba(0xFF102030), QColor::fromRgba(0xFF445566), QColor()};
    QCOMPARE(velun::Accent::text(theme).rgba(), 0xFF102030u);
    QCOMPARE(velun::Accent::panel(theme).rgba(), 0xFF445566u);
    QCOMPARE(velun::Accent::muted(theme).alpha(), 158);
    QCOMPARE(velun::Accent::faint(theme).alpha(), 97);
    QCOMPARE(velun::Accent::line(theme).alpha(), 26);
    QCOMPARE(velun::Accent::line(theme).rgb(), theme.text.rgb());
  }

  void mixedColours() {
    Settings &s = Settings::instance();
    // One update sets both accent and mode, and the mixed colours read the current Settings at
    // each call.
    s.update({.accent = QStringLiteral("night"), .dark = false});
    // 0xFFF0F2F7 moved 6 % towards 0xFF1B3F8B, rounded to nearest.
    QCOMPARE(rgba(velun::Accent::tile()), QString("ffe3e7f1"));
    QCOMPARE(rgba(velun::Accent::cyan()), QString("ff0088b0"));
    s.update({.dark = true});
    // cyan depends on dark mode alone here; the accent stays night across both checks.
    QCOMPARE(rgba(velun::Accent::cyan()), QString("ff00d4ff"));
    // 0xFF1E2230 moved 10 % towards night.
    QCOMPARE(rgba(velun::Accent::tile()), QString("ff1e2539"));
    // The title gradient is read after switching to red, with three stops at 0, 0.5 and 1.
    s.update({.accent = QStringLiteral("red")});
    const QGradientStops stops = velun::Accent::titleGradient().stops();
    QCOMPARE(stops.size(), 3);
    QCOMPARE(stops[0].first, 0.0);
    QCOMPARE(stops[1].first, 0.5);
    QCOMPARE(stops[2].first, 1.0);
    QCOMPARE(rgba(stops[0].second), QString("ff952522"));
    QCOMPARE(rgba(stops[1].second), QString("ffe53935"));
    QCOMPARE(rgba(stops[2].second), QString("ffac6068"));
    // ObjectBoundingMode places the stops relative to the bounds of whatever is painted, not in
    // fixed pixels.
    QCOMPARE(velun::Accent::titleGradient().coordinateMode(), QGradient::ObjectBoundingMode);
    QCoro::waitFor(s.flush());
  }
};

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication with no GUI.
QTEST_GUILESS_MAIN(TestSettings)
#include "test_settings.moc"
