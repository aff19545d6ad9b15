// The Windows command builders and the version scan are plain functions: checked here on Linux,
// and under wine by tests/windows with the same cases.
#include <QFile>
#include <QtTest>

#include "platform/os/version_scan.h"
#include "platform/os/windows_commands.h"
#include "tests/windows/windows_commands_cases.h"

using namespace platform::os;

namespace {
// Builds the QString from the unit pointer and an explicit length, so NUL units inside the string
// are kept, and QCOMPARE prints both values as text when they differ.
QString q(const std::u16string &s) { return QString::fromUtf16(s.data(), qsizetype(s.size())); }
}  // namespace

class TstWindowsCommands : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  // Each path from hostilePaths must yield exactly three arguments, with the script carried only
  // as base64 inside the outer single-quoted literal; since the payload may hold only the base64
  // alphabet, no character of the path reaches the outer command line unencoded.
  void firewallScriptKeepsPathInItsLiterals() {
    for (const std::u16string &path : wincases::hostilePaths()) {
      const std::vector<std::u16string> args = firewallCommandArguments(path);
      QCOMPARE(args.size(), size_t(3));
      QCOMPARE(q(args[0]), QStringLiteral("-NoProfile"));
      QCOMPARE(q(args[1]), QStringLiteral("-Command"));
      const QString outer = q(args[2]);
      const QString prefix = QStringLiteral(
          "Start-Process powershell -Verb RunAs -Wait -WindowStyle Hidden -ArgumentList "
          "'-NoProfile','-EncodedCommand','");
      QVERIFY(outer.startsWith(prefix));
      QVERIFY(outer.endsWith(QLatin1Char('\'')));
      // The payload runs from the end of the fixed prefix up to, but not including, the closing
      // quote, hence the length minus the prefix minus one.
      const QByteArray encoded = outer.mid(prefix.size(), outer.size() - prefix.size() - 1).toLatin1();
      QVERIFY(QRegularExpression(QStringLiteral("^[A-Za-z0-9+/]+=*$")).match(QString::fromLatin1(encoded)).hasMatch());
      const std::u16string script = wincases::decodeBase64Utf16Le(encoded.toStdString());
      QCOMPARE(q(script), q(firewallScript(path)));

      // splitLiterals separates the script's quoted literals from the rest, which, per the
      // expected text, keeps an @ where each literal stood; the path must come back intact as the
      // first and third literal and never in the command text.
      std::vector<std::u16string> literals;
      std::u16string outside;
      QVERIFY2(wincases::splitLiterals(script, literals, outside), qPrintable(q(path)));
      QCOMPARE(literals.size(), size_t(3));
      QCOMPARE(q(literals[0]), q(path));
      QCOMPARE(q(literals[1]), QStringLiteral("VELUN MAIL (synchro)"));
      QCOMPARE(q(literals[2]), q(path));
      QCOMPARE(q(outside), QStringLiteral("Get-NetFirewallApplicationFilter | Where-Object { $_.Program -eq @ } | "
                                          "Get-NetFirewallRule | Remove-NetFirewallRule; New-NetFirewallRule "
                                          "-DisplayName @ -Direction Inbound -Action Allow -Program @ -Profile Any | "
                                          "Out-Null"));
    }
  }

  // Rows cover base64 padding: one unit is two bytes and gives four characters ending in one '=',
  // two units are four bytes ending in '==', three units are six bytes with no padding; the last
  // row covers units above 0x7F.
  void base64OfUtf16Le_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("empty") << QString() << QByteArray();
    QTest::newRow("one unit") << QStringLiteral("a") << QByteArray("YQA=");
    QTest::newRow("two units") << QStringLiteral("ab") << QByteArray("YQBiAA==");
    QTest::newRow("three units") << QStringLiteral("abc") << QByteArray("YQBiAGMA");
    QTest::newRow("non-ASCII") << QStringLiteral("é€") << QByteArray("6QCsIA==");
  }
  void base64OfUtf16Le() {
    QFETCH(QString, text);
    QFETCH(QByteArray, expected);
    // utf16() and char16_t share the 16-bit unit layout, and size() counts units, so the string
    // holds exactly the QString's units.
    const std::u16string units(reinterpret_cast<const char16_t *>(text.utf16()), size_t(text.size()));
    QCOMPARE(QByteArray::fromStdString(base64Utf16Le(units)), expected);
  }

  void storeInstallFolder() {
    for (const auto &c : wincases::storePaths()) QCOMPARE(isStoreInstallPath(c.path), c.store);
  }

  // The URL goes in as one element, unchanged and unquoted, with its space kept inside it.
  void openUrlArgumentsForRundll32() {
    const auto args = openUrlArguments(u"https://example.org/a b");
    QCOMPARE(args.size(), size_t(2));
    QCOMPARE(q(args[0]), QStringLiteral("url.dll,FileProtocolHandler"));
    QCOMPARE(q(args[1]), QStringLiteral("https://example.org/a b"));
  }

  // The whole file named by VELUN_PROGRAM is scanned; a key absent from it must give an empty
  // optional.
  void versionStringOfTheLinuxProgram() {
    QFile program(QStringLiteral(VELUN_PROGRAM));
    QVERIFY(program.open(QIODevice::ReadOnly));
    const QByteArray bytes = program.readAll();
    const auto product = findVersionString(std::string_view(bytes.constData(), size_t(bytes.size())), u"ProductVersion");
    QVERIFY(product.has_value());
    QCOMPARE(q(*product), QStringLiteral("1.0.3+2026110501"));
    QVERIFY(!findVersionString(std::string_view(bytes.constData(), size_t(bytes.size())), u"NoSuchKeyAnywhere"));
  }

  void versionScanOnOddBytes() {
    // A key at an odd offset is not a UTF-16 string of the block; the even one after it is.
    std::string bytes = "x";
    // The explicit length 19 keeps the two NUL units after the 14 key units, followed by the 3
    // value units; each unit goes in low byte first, after the leading x that puts every unit at
    // an odd offset.
    for (char16_t c : std::u16string(u"ProductVersion\0\0" u"9.9", 19)) {
      bytes.push_back(char(c & 0xff));
      bytes.push_back(char(c >> 8));
    }
    bytes.push_back('\0');
    QVERIFY(!findVersionString(bytes, u"ProductVersion"));
    // Dropping the leading byte moves the key to offset 0, so the same bytes now yield the value.
    bytes.erase(0, 1);
    QCOMPARE(q(findVersionString(bytes, u"ProductVersion").value()), QStringLiteral("9.9"));
  }
};

QTEST_GUILESS_MAIN(TstWindowsCommands)
#include "tst_windows_commands.moc"
