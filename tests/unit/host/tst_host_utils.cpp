// The host's pure pieces: the command line, the DPI rule, the module's location and the
// version block inside the built program.
#include "host/entry.h"
#include "host/utils.h"
#include "platform/engine/engine.h"
#include "platform/plugins/native_plugins.h"
#include "platform/plugins/web_view.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <sys/stat.h>

using ByteList = QList<QByteArray>;

class TstHostUtils : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Rows give raw argv bytes and the expected list: the program path never appears in the result,
  // empty and option-like arguments are kept, and each argument that is not valid UTF-8 becomes an
  // empty string in its own place instead of being dropped, so later arguments keep their
  // positions.
  void arguments_data() {
    QTest::addColumn<ByteList>("argv");  // program path first
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("none") << ByteList{"/p/velun_mail"} << QStringList{};
    QTest::newRow("one mailto") << ByteList{"/p/velun_mail", "mailto:a@b.c"} << QStringList{"mailto:a@b.c"};
    QTest::newRow("empty kept") << ByteList{"/p/velun_mail", "a", "", "b"} << QStringList{"a", "", "b"};
    QTest::newRow("qt options kept") << ByteList{"/p/velun_mail", "-style", "fusion", "-platform", "x"}
                                     << QStringList{"-style", "fusion", "-platform", "x"};
    QTest::newRow("non-ascii") << ByteList{"/p/velun_mail", "caf\xc3\xa9", "\xf0\x9f\x93\xa7"}
                               << QStringList{QStringLiteral("café"), QStringLiteral("📧")};
    QTest::newRow("invalid byte") << ByteList{"/p/velun_mail", "a", "x\xffy", "b"} << QStringList{"a", "", "b"};
    QTest::newRow("overlong") << ByteList{"/p/velun_mail", "\xc0\xaf", "ok"} << QStringList{"", "ok"};
    QTest::newRow("encoded surrogate") << ByteList{"/p/velun_mail", "\xed\xa0\x80"} << QStringList{""};
    QTest::newRow("cut sequence") << ByteList{"/p/velun_mail", "\xe2\x82", "z"} << QStringList{"", "z"};
    QTest::newRow("beyond U+10FFFF") << ByteList{"/p/velun_mail", "\xf4\x90\x80\x80"} << QStringList{""};
  }
  void arguments() {
    QFETCH(ByteList, argv);
    QFETCH(QStringList, expected);
    // Builds a C-style argv: the pointers borrow from the QByteArrays in argv, which outlive the
    // call, a trailing nullptr ends the array, and argc counts only the real entries.
    std::vector<const char *> raw;
    for (const QByteArray &a : argv) raw.push_back(a.constData());
    raw.push_back(nullptr);
    const std::vector<std::string> got = host::GetArgumentsUtf8(int(argv.size()), raw.data());
    QStringList asText;
    // fromStdString reads the bytes as UTF-8, so the non-ASCII row matches only if the conversion
    // produced valid UTF-8.
    for (const std::string &s : got) asText << QString::fromStdString(s);
    QCOMPARE(asText, expected);
  }

  // A null wide string gives an empty result instead of failing.
  void nullTextIsEmpty() { QCOMPARE(host::WideToUtf8(nullptr), std::string()); }

  // Each expected value is the input times dpi/96 with the fraction cut off: at 168, 10*168/96 =
  // 17.5 becomes 17 and 1280*168/96 = 2240; at 72, 10*72/96 = 7.5 becomes 7.
  void dpiScaling_data() {
    QTest::addColumn<unsigned>("dpi");
    QTest::addColumn<QRect>("expected");
    QTest::newRow("100%") << 96u << QRect(10, 10, 1280, 720);
    QTest::newRow("150%") << 144u << QRect(15, 15, 1920, 1080);
    QTest::newRow("125%") << 120u << QRect(12, 12, 1600, 900);
    QTest::newRow("175% truncates") << 168u << QRect(17, 17, 2240, 1260);
    QTest::newRow("75% truncates") << 72u << QRect(7, 7, 960, 540);
  }
  void dpiScaling() {
    QFETCH(unsigned, dpi);
    QFETCH(QRect, expected);
    const host::ScaledBounds b = host::ScaleForDpi(10, 10, 1280, 720, dpi);
    QCOMPARE(QRect(b.x, b.y, b.width, b.height), expected);
  }

  // Paths stay relative to the data folder, the entry point is left empty, and the entry arguments
  // pass through unchanged, the empty one included.
  void projectPathsStayRelative() {
    const auto project = host::MakeEngineProject(host::kDataFolder, {"x", ""});
    QCOMPARE(project.appModulePath, QStringLiteral("data/app.so"));
    QCOMPARE(project.icuDataPath, QStringLiteral("data/icudtl.dat"));
    QCOMPARE(project.assetsPath, QStringLiteral("data/assets"));
    QVERIFY(project.entrypoint.empty());
    QCOMPARE(project.entrypointArguments, (std::vector<std::string>{"x", ""}));
  }

  // Only a file writable by its owner alone, named by a relative path that stays inside the
  // program folder, is accepted; a folder is refused, and mode 0 means no file is created.
  void moduleLocation_data() {
    QTest::addColumn<QString>("relative");
    QTest::addColumn<int>("mode");  // of data/app.so; 0: not created
    QTest::addColumn<bool>("ok");
    QTest::newRow("owner-writable only") << "data/app.so" << 0644 << true;
    QTest::newRow("group-writable") << "data/app.so" << 0664 << false;
    QTest::newRow("world-writable") << "data/app.so" << 0646 << false;
    QTest::newRow("missing") << "data/app.so" << 0 << false;
    QTest::newRow("escapes the folder") << "../data/app.so" << 0644 << false;
    QTest::newRow("absolute") << "/data/app.so" << 0644 << false;
    QTest::newRow("a folder") << "data" << 0644 << false;
  }
  void moduleLocation() {
    QFETCH(QString, relative);
    QFETCH(int, mode);
    QFETCH(bool, ok);
    // A second copy sits beside the program folder, so the "../data/app.so" row names a file that
    // exists and must still be refused.
    const QString dir = testsupport::makeTempDir(QStringLiteral("module"));
    const QString prog = dir + QStringLiteral("/prog");
    QVERIFY(QDir().mkpath(prog + QStringLiteral("/data")));
    QVERIFY(QDir().mkpath(dir + QStringLiteral("/data")));
    if (mode) {
      for (const QString &p : {prog + QStringLiteral("/data/app.so"), dir + QStringLiteral("/data/app.so")}) {
        QFile f(p);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("x");
        f.close();
        // The mode is set after writing so the row's bits are exact whatever the umask; 0664, for
        // example, adds group write.
        QCOMPARE(::chmod(QFile::encodeName(p).constData(), mode_t(mode)), 0);
      }
    }
    const auto where = platform::engine::locateModule(prog, relative);
    QCOMPARE(where.ok(), ok);
    // On success the result is the full path inside the program folder, not the relative text that
    // was given.
    if (ok) QCOMPARE(where.path, prog + QStringLiteral("/data/app.so"));
  }

  // A module in the current folder is never taken for the program's own.
  void currentFolderIgnored() {
    // The module exists only under the current folder and prog is an empty folder, so success here
    // would mean the lookup fell back on the working directory.
    const QString dir = testsupport::makeTempDir(QStringLiteral("cwd"));
    const QString prog = testsupport::makeTempDir(QStringLiteral("prog"));
    QVERIFY(QDir().mkpath(dir + QStringLiteral("/data")));
    QFile f(dir + QStringLiteral("/data/app.so"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir));
    const auto where = platform::engine::locateModule(prog, QStringLiteral("data/app.so"));
    // The working directory is restored before any check, since a failing QVERIFY returns at once
    // and would leave later tests running in the wrong folder.
    QDir::setCurrent(before);
    QVERIFY(!where.ok());
    // A program folder given as a relative path is refused as well.
    QVERIFY(!platform::engine::locateModule(QStringLiteral("prog"), QStringLiteral("data/app.so")).ok());
  }

  // An accepted URL becomes the single argument of xdg-open, unchanged, so spaces, ';' and '$('
  // stay inside that one argument; text starting with '-', holding a line break, or empty gives no
  // command.
  void urlCommand_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QStringList>("arguments");  // empty: refused
    QTest::newRow("web address") << "https://example.org/a?b=c&d" << QStringList{"https://example.org/a?b=c&d"};
    QTest::newRow("file with spaces") << "/tmp/a b;$(x).pdf" << QStringList{"/tmp/a b;$(x).pdf"};
    QTest::newRow("option-like") << "--help" << QStringList{};
    QTest::newRow("line break") << "https://x\nrm" << QStringList{};
    QTest::newRow("empty") << "" << QStringList{};
  }
  void urlCommand() {
    QFETCH(QString, url);
    QFETCH(QStringList, arguments);
    const auto command = platform::plugins::urlLaunchCommand(url);
    QCOMPARE(command.has_value(), !arguments.isEmpty());
    if (command) {
      QCOMPARE(command->program, QStringLiteral("xdg-open"));
      QCOMPARE(command->arguments, arguments);
    }
  }

  // The scan the app runs over its own program file: "ProductVersion" and a NUL in UTF-16LE
  // at an even offset, NUL units skipped, then units up to a NUL.
  void versionBlockInProgram_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::newRow("ProductVersion") << "ProductVersion" << "1.0.3+2026110501";
    QTest::newRow("FileVersion") << "FileVersion" << "1.0.3+2026110501";
    QTest::newRow("ProductName") << "ProductName" << "velun_mail";
  }
  // Reads the built program named by VELUN_PROGRAM and repeats the app's scan over its bytes.
  void versionBlockInProgram() {
    QFETCH(QString, key);
    QFETCH(QString, value);
    const QByteArray bytes = testsupport::readFile(QStringLiteral(VELUN_PROGRAM));
    QVERIFY(!bytes.isEmpty());
    QByteArray pattern;
    // Each QChar of the key and its terminating NUL is written low byte first, giving the UTF-16LE
    // pattern.
    for (QChar c : key + QChar(0)) {
      pattern.append(char(c.unicode() & 0xff));
      pattern.append(char(c.unicode() >> 8));
    }
    qsizetype at = -1;
    // Stepping by two means only even offsets can match; the strict '<' also needs at least one
    // byte after the pattern.
    for (qsizetype i = 0; i + pattern.size() < bytes.size(); i += 2) {
      if (memcmp(bytes.constData() + i, pattern.constData(), size_t(pattern.size())) == 0) {
        at = i;
        break;
      }
    }
    QVERIFY2(at >= 0, "key not found at an even offset");
    qsizetype q = at + pattern.size();
    while (q + 1 < bytes.size() && bytes[q] == 0 && bytes[q + 1] == 0) q += 2;
    QString text;
    // Each unit is rebuilt as high byte times 256 plus low byte, until a NUL unit or the end of
    // the data.
    while (q + 1 < bytes.size() && (bytes[q] != 0 || bytes[q + 1] != 0)) {
      text.append(QChar(ushort(uchar(bytes[q + 1]) * 256 + uchar(bytes[q]))));
      q += 2;
    }
    QCOMPARE(text, value);
    // For ProductVersion the part before '+', trimmed, must also equal the bare version number.
    if (key == QLatin1String("ProductVersion")) QCOMPARE(text.section(QLatin1Char('+'), 0, 0).trimmed(), "1.0.3");
  }
};

int main(int argc, char **argv) {
  host::PrepareProcess();
  QCoreApplication app(argc, argv);
  TstHostUtils test;
  return QTest::qExec(&test, argc, argv);
}
#include "tst_host_utils.moc"
