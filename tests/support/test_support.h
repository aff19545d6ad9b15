#pragma once
// Helpers shared by the tests: temporary folders, the test CA, waiting on tasks.
#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>

namespace testsupport {

// The folder every test runs in (made by run-isolated.sh), else the system temp folder.
QString testTmpDir();
// A new empty folder below testTmpDir(), mode 0755 (servers running as other users read it).
QString makeTempDir(const QString &prefix);
// Deletes a data folder, but only one inside the folder run-isolated.sh made for this run
// (VELUN_TEST_TMP), links resolved: a test started by hand would otherwise delete the user's
// own mail folder. False, and nothing deleted, when it refuses; else true, the deletion being
// best effort.
bool removeTestDataDir(const QString &dir);

// The test CA that signed the localhost certificate of every test server.
QString caDir();
QList<QSslCertificate> caCertificates();
QString serverCertPath();  // localhost + 127.0.0.1, signed by the CA
QString serverKeyPath();
QString untrustedCertPath();  // self-signed localhost certificate nobody trusts
QString untrustedKeyPath();

QString fixturesDir();  // tests/fixtures
QByteArray readFile(const QString &path);

// A free-looking base for a group of ports base+25 .. base+995 on 127.0.0.1.
int randomPortBase();

}  // namespace testsupport
