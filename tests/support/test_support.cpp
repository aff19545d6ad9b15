/*
 * Gives tests their temp directories, under VELUN_TEST_TMP when set or else the system temp path.
 * Deletion is allowed only inside that VELUN_TEST_TMP root, after links are resolved. It also
 * supplies the test CA and fixture paths set at build time. readFile() returns empty on any open
 * error. randomPortBase() probes every port offset the mail servers use.
 */
#include "tests/support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTcpServer>

namespace testsupport {

QString testTmpDir() {
  const QByteArray t = qgetenv("VELUN_TEST_TMP");
  return t.isEmpty() ? QDir::tempPath() : QString::fromLocal8Bit(t);
}

QString makeTempDir(const QString &prefix) {
  QTemporaryDir dir(testTmpDir() + "/" + prefix + "-XXXXXX");
  // The directory outlives this object; callers remove it with removeTestDataDir.
  dir.setAutoRemove(false);
  // Mode rwxr-xr-x, so processes running as other users can read and enter it.
  QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                        QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                        QFileDevice::ExeOther);
  return dir.path();
}

// `path` with its links resolved, also when its last parts do not exist yet; "" when unknown.
static QString resolvedPath(const QString &path) {
  // For "/tmp/x/a/b" where only /tmp/x exists, the loop stops at /tmp/x. It returns the canonical
  // form of /tmp/x followed by "/a/b".
  QString existing = QDir::cleanPath(QDir::current().absoluteFilePath(path));
  QString rest;
  while (!QFileInfo::exists(existing)) {
    const qsizetype slash = existing.lastIndexOf(u'/');
    // Reaching the root or a path with no slash ends the search with "unknown".
    if (slash <= 0) return {};
    rest.prepend(existing.mid(slash));
    existing.truncate(slash);
  }
  const QString canonical = QFileInfo(existing).canonicalFilePath();
  return canonical.isEmpty() ? QString() : canonical + rest;
}

bool removeTestDataDir(const QString &dir) {
  const QString tmp = qEnvironmentVariable("VELUN_TEST_TMP");
  const QString root = tmp.isEmpty() ? QString() : QFileInfo(tmp).canonicalFilePath();
  const QString target = resolvedPath(dir);
  // Refuses when VELUN_TEST_TMP is unset or resolves to "/", or when the target cannot be
  // resolved. It also refuses a target not strictly below the root, which includes the root
  // itself.
  if (root.isEmpty() || root == u"/" || target.isEmpty() || !target.startsWith(root + u'/')) {
    qWarning("refusing to delete %s: not inside the test's own folder (VELUN_TEST_TMP)", qPrintable(dir));
    return false;
  }
  QDir(target).removeRecursively();  // a background write may still be racing it: best effort
  return true;
}

QString caDir() { return QStringLiteral(VELUN_TEST_CA_DIR); }
QList<QSslCertificate> caCertificates() { return QSslCertificate::fromPath(caDir() + "/ca.pem"); }
QString serverCertPath() { return caDir() + "/cert.pem"; }
QString serverKeyPath() { return caDir() + "/key.pem"; }
QString untrustedCertPath() { return caDir() + "/untrusted-cert.pem"; }
QString untrustedKeyPath() { return caDir() + "/untrusted-key.pem"; }
QString fixturesDir() { return QStringLiteral(VELUN_TEST_FIXTURES_DIR); }

QByteArray readFile(const QString &path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

static bool portFree(int port) {
  QTcpServer probe;
  // The probe's listener closes when it goes out of scope, so the port is free again on return.
  return probe.listen(QHostAddress::LocalHost, quint16(port));
}

int randomPortBase() {
  // Bases from 20000 to 59000 in steps of 1000; the highest port used is base+995.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // bounded(40) yields 0..39, so bases run from 20000 to 59000 and the highest port is 59995.
    const int base = 20000 + 1000 * int(QRandomGenerator::global()->bounded(40));
    if (portFree(base + 24) && portFree(base + 25) && portFree(base + 26) && portFree(base + 143) && portFree(base + 993) && portFree(base + 110) &&
        portFree(base + 995) && portFree(base + 465) && portFree(base + 587))
      return base;
  }
  // After 50 bases with some port taken, an unprobed base is returned; a clash then shows up when
  // the server starts.
  return 20000 + 1000 * int(QRandomGenerator::global()->bounded(40));
}

}  // namespace testsupport
