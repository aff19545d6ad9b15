// The Material colour port against the reference library, role by role, for every accent.
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include "app/settings.h"
#include "app/ui/material/hct.h"
#include "app/ui/material/scheme.h"

using namespace velun::ui::material;

namespace {

// Pairs each role's name in the reference output with a pointer to the matching Scheme member, so
// one loop can both look up the expected value and read the computed one.
struct RoleField {
  const char *name;  // the reference library's name of the role
  // Read through a Scheme with scheme.*field.
  QColor Scheme::*field;
};

// The order of this table is the order of the role list sent to the reference script and the order
// in which mismatches are reported.
const RoleField kRoles[] = {
    {"primary", &Scheme::primary},
    {"onPrimary", &Scheme::onPrimary},
    {"primaryContainer", &Scheme::primaryContainer},
    {"onPrimaryContainer", &Scheme::onPrimaryContainer},
    {"secondary", &Scheme::secondary},
    {"onSecondary", &Scheme::onSecondary},
    {"secondaryContainer", &Scheme::secondaryContainer},
    {"onSecondaryContainer", &Scheme::onSecondaryContainer},
    {"tertiary", &Scheme::tertiary},
    {"onTertiary", &Scheme::onTertiary},
    {"tertiaryContainer", &Scheme::tertiaryContainer},
    {"onTertiaryContainer", &Scheme::onTertiaryContainer},
    {"error", &Scheme::error},
    {"onError", &Scheme::onError},
    {"errorContainer", &Scheme::errorContainer},
    {"onErrorContainer", &Scheme::onErrorContainer},
    {"background", &Scheme::background},
    {"onBackground", &Scheme::onBackground},
    {"surface", &Scheme::surface},
    {"onSurface", &Scheme::onSurface},
    {"surfaceVariant", &Scheme::surfaceVariant},
    {"onSurfaceVariant", &Scheme::onSurfaceVariant},
    {"outline", &Scheme::outline},
    {"outlineVariant", &Scheme::outlineVariant},
    {"shadow", &Scheme::shadow},
    {"scrim", &Scheme::scrim},
    {"inverseSurface", &Scheme::inverseSurface},
    {"inverseOnSurface", &Scheme::inverseOnSurface},
    {"inversePrimary", &Scheme::inversePrimary},
    {"surfaceTint", &Scheme::surfaceTint},
    {"surfaceDim", &Scheme::surfaceDim},
    {"surfaceBright", &Scheme::surfaceBright},
    {"surfaceContainerLowest", &Scheme::surfaceContainerLowest},
    {"surfaceContainerLow", &Scheme::surfaceContainerLow},
    {"surfaceContainer", &Scheme::surfaceContainer},
    {"surfaceContainerHigh", &Scheme::surfaceContainerHigh},
    {"surfaceContainerHighest", &Scheme::surfaceContainerHighest},
};

// Formats ARGB as eight upper-case, zero-padded hex digits, so 0xFF0000FF gives "FF0000FF";
// comparing these strings makes a failure print both colours readably.
QString hex(QRgb argb) { return QStringLiteral("%1").arg(argb, 8, 16, QLatin1Char('0')).toUpper(); }

}  // namespace

class TstMaterial : public QObject {
  Q_OBJECT
  QJsonObject reference_;  // seed -> mode -> role -> ARGB
  // When this is non-empty, matchesReference skips instead of failing; hctRoundTrip does not read
  // it and always runs.
  QByteArray missing_;     // why the reference cannot run here

 private Q_SLOTS:
  void initTestCase();
  void matchesReference_data();
  void matchesReference();
  void hctRoundTrip_data();
  void hctRoundTrip();
};

// The reference library runs under node from the npm folder that the set-up script fills.
void TstMaterial::initTestCase() {
  const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
  const QString package = QStringLiteral(VELUN_NPM_DIR "/node_modules/@material/material-color-utilities");
  // A missing tool only records a reason and returns, so the run does not fail on machines without
  // node.
  if (node.isEmpty()) {
    missing_ = "node is not installed: the reference comparison needs it (./velun.sh test installs it)";
    return;
  }
  if (!QFile::exists(package + QStringLiteral("/index.js"))) {
    missing_ = "the npm package @material/material-color-utilities is not in " VELUN_NPM_DIR
               " (./velun.sh test installs it)";
    return;
  }

  QJsonArray seeds, roles;
  // Seeds go out as qint64 because an opaque ARGB such as 0xFF1B3F8B is larger than a signed
  // 32-bit int.
  for (const auto &[key, argb] : velun::accentColors()) seeds.append(qint64(argb));
  for (const RoleField &r : kRoles) roles.append(QLatin1String(r.name));
  QProcess p;
  // The script is given the package folder as an argument and reads the seeds and roles as JSON on
  // standard input.
  p.start(node, {QStringLiteral(VELUN_TESTS_DIR "/unit/material/reference.mjs"), package});
  QVERIFY(p.waitForStarted());
  p.write(QJsonDocument(QJsonObject{{"seeds", seeds}, {"roles", roles}}).toJson());
  // Closing standard input lets the script see the end of the request.
  p.closeWriteChannel();
  QVERIFY(p.waitForFinished(30000));
  // A crash or non-zero exit fails setup and shows the script's standard error as the message.
  QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0, p.readAllStandardError().constData());
  QJsonParseError error;
  // The reply is expected to be a single JSON object, seed, then mode, then role.
  reference_ = QJsonDocument::fromJson(p.readAllStandardOutput(), &error).object();
  QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
}

void TstMaterial::matchesReference_data() {
  QTest::addColumn<QRgb>("seed");
  QTest::addColumn<bool>("dark");
  for (const auto &[key, argb] : velun::accentColors()) {
    QTest::addRow("%s light", qPrintable(key)) << argb << false;
    QTest::addRow("%s dark", qPrintable(key)) << argb << true;
  }
}

void TstMaterial::matchesReference() {
  if (!missing_.isEmpty()) QSKIP(missing_.constData());
  QFETCH(QRgb, seed);
  QFETCH(bool, dark);
  // A seed or mode absent from the reply gives an empty object, so the isDouble check below fails
  // rather than letting the row pass.
  const QJsonObject expected =
      reference_.value(QString::number(seed)).toObject().value(QLatin1String(dark ? "dark" : "light")).toObject();
  const Scheme scheme = tonalSpot(seed, dark);
  // Every mismatching role is collected before failing, so one row reports all wrong roles at once
  // instead of only the first.
  QStringList wrong;
  for (const RoleField &r : kRoles) {
    const QJsonValue want = expected.value(QLatin1String(r.name));
    QVERIFY2(want.isDouble(), r.name);
    // rgba() keeps the alpha byte, so a difference in alpha alone also counts as wrong.
    const QRgb got = (scheme.*r.field).rgba();
    // toInteger() returns a 64-bit value, which the cast cuts back to the 32-bit ARGB.
    if (got != QRgb(want.toInteger()))
      wrong << QStringLiteral("%1 %2 (reference %3)").arg(QLatin1String(r.name), hex(got), hex(QRgb(want.toInteger())));
  }
  QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QStringLiteral(", "))));
}

// Solving the hue, chroma and tone of an sRGB colour gives that colour back.
void TstMaterial::hctRoundTrip_data() {
  QTest::addColumn<QRgb>("argb");
  // Fixed colours: black, white, mid grey, the primaries and secondaries, three mid-range colours,
  // and near-black and near-white extremes.
  for (QRgb c : {0xFF000000u, 0xFFFFFFFFu, 0xFF808080u, 0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0xFFFFFF00u,
                 0xFF00FFFFu, 0xFFFF00FFu, 0xFF1B3F8Bu, 0xFF0097C4u, 0xFF087A55u, 0xFF010203u, 0xFFFEFDFCu})
    QTest::addRow("%s", qPrintable(hex(c))) << c;
  for (const auto &[key, argb] : velun::accentColors()) QTest::addRow("%s", qPrintable(key)) << argb;
}

void TstMaterial::hctRoundTrip() {
  QFETCH(QRgb, argb);
  const Hct hct = hctOf(argb);
  // Comparing hex strings rather than numbers makes a failure print both colours as ARGB.
  QCOMPARE(hex(hctToArgb(hct.hue, hct.chroma, hct.tone)), hex(argb));
}

QTEST_GUILESS_MAIN(TstMaterial)
#include "tst_material.moc"
