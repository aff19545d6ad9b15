// Attachment files: hostile names never choose a path or hide their type, the private folder
// is ours alone, and "save all" never replaces a file that was there before.
#include "app/ui/attachments.h"
#include "tests/support/test_support.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

using velun::ui::attachmentFileName;

namespace {

// Blocks on the `writeAttachment` coroutine with `QCoro::waitFor`, so each test can check the
// write's success flag as a plain bool before looking at the file.
bool writeNow(const QString &path, const QByteArray &bytes) {
  return QCoro::waitFor(velun::ui::writeAttachment(path, bytes));
}

// Reads the mode with `lstat`, so a symbolic link's own mode is returned rather than its target's.
// `st` starts zeroed, so a path that cannot be read gives 0.
mode_t modeOf(const QString &path) {
  struct stat st {};
  ::lstat(QFile::encodeName(path).constData(), &st);
  // The 07777 mask drops the file-type bits and keeps the permission, setuid, setgid and sticky
  // bits. A regular file stored as 0100600 therefore compares equal to `mode_t(0600)`.
  return st.st_mode & 07777;
}

}  // namespace

// Tests the attachment helpers on their own, with no reader: name cleaning and cutting,
// `SaveAllTargets` naming, `writeAttachment` modes and failures, the private folder's checks and
// `openRisk`.
class TstAttachments : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // The name column is a QVariant so that two cases stay apart. An invalid variant stands for no
  // name at all and becomes `std::nullopt`, while `QVariant(QString())` is an empty name. Both
  // must give "piece-jointe".
  void names_data() {
    QTest::addColumn<QVariant>("name");  // a QString, or nothing for no name
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << QVariant(QStringLiteral("report.pdf")) << "report.pdf";
    QTest::newRow("no name") << QVariant() << "piece-jointe";
    QTest::newRow("empty") << QVariant(QString()) << "piece-jointe";
    // Backslash separators and drive prefixes count as path parts, so only the last part is kept.
    // "C:report.pdf" has no separator but still loses its drive prefix.
    QTest::newRow("windows parents") << QVariant(QStringLiteral("..\\..\\report.pdf")) << "report.pdf";
    QTest::newRow("drive") << QVariant(QStringLiteral("C:\\temp\\report.pdf")) << "report.pdf";
    QTest::newRow("bare drive") << QVariant(QStringLiteral("C:report.pdf")) << "report.pdf";
    // Only the last path part is kept. A leading dot then gets a "_" prefix so the saved file is
    // not hidden: "../../.bashrc" becomes ".bashrc" and then "_.bashrc".
    QTest::newRow("unix parents") << QVariant(QStringLiteral("../../.bashrc")) << "_.bashrc";
    QTest::newRow("absolute") << QVariant(QStringLiteral("/etc/passwd")) << "passwd";
    // When the last part is empty, "." or "..", nothing usable is left, so the default name is
    // used.
    QTest::newRow("trailing slash") << QVariant(QStringLiteral("dir/")) << "piece-jointe";
    QTest::newRow("dot dot") << QVariant(QStringLiteral("..")) << "piece-jointe";
    QTest::newRow("dot") << QVariant(QStringLiteral("a/.")) << "piece-jointe";
    QTest::newRow("hidden") << QVariant(QStringLiteral(".profile")) << "_.profile";
    // The explicit length 13 keeps the embedded NUL in the string. The bytes are a, NUL, b, 01,
    // 1f, 7f, the two-byte U+0085, and "c.txt". All C0 controls, DEL and the C1 control are
    // dropped, leaving "abc.txt".
    QTest::newRow("nul and controls") << QVariant(QString::fromUtf8("a\0b\x01\x1f\x7f\u0085c.txt", 13)) << "abc.txt";
    QTest::newRow("line breaks") << QVariant(QStringLiteral("a\r\nb.txt")) << "ab.txt";
    // Dropping the right-to-left override stops the shown name from reversing its tail. The true
    // ".exe" ending stays visible, and typesThatAskFirst checks that this cleaned name counts as a
    // program.
    QTest::newRow("bidi override") << QVariant(QStringLiteral("invoice\u202Efdp.exe")) << "invoicefdp.exe";
    QTest::newRow("bidi isolates and marks") << QVariant(QStringLiteral("\u2066a\u2069\u200E\u200Fb\u061C.pdf"))
                                            << "ab.pdf";
    // A reserved device name gets a "_" prefix when its stem before the extension matches, in any
    // letter case ("lpt1.txt" is caught). "console.txt" is kept because its whole stem is not a
    // reserved name.
    QTest::newRow("reserved") << QVariant(QStringLiteral("CON")) << "_CON";
    QTest::newRow("reserved with extension") << QVariant(QStringLiteral("lpt1.txt")) << "_lpt1.txt";
    QTest::newRow("not reserved") << QVariant(QStringLiteral("console.txt")) << "console.txt";
    // Only the outer spaces are trimmed. The inner space and accented letters pass through
    // unchanged.
    QTest::newRow("spaces") << QVariant(QStringLiteral("  a b.txt  ")) << "a b.txt";
    QTest::newRow("accents kept") << QVariant(QStringLiteral("résumé été.pdf")) << "résumé été.pdf";
  }
  void names() {
    QFETCH(QVariant, name);
    QFETCH(QString, expected);
    // Turns the QVariant back into the `std::optional<QString>` that `attachmentFileName` takes:
    // an invalid variant becomes nullopt, and anything else becomes its string.
    const std::optional<QString> given = name.isValid() ? std::optional(name.toString()) : std::nullopt;
    QCOMPARE(attachmentFileName(given), expected);
  }

  // Each row is longer than 255 UTF-8 bytes: 304 ASCII bytes, 200 two-byte characters (400 bytes),
  // 100 four-byte emoji (400 bytes, 200 UTF-16 units) and 400 bytes with no extension. In the last
  // row the suffix "b" only checks that the name ends in one of its own letters.
  void longNamesFitIn255BytesWithTheirExtension_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("suffix");
    QTest::newRow("ascii") << QString(300, QLatin1Char('a')) + QStringLiteral(".pdf") << ".pdf";
    QTest::newRow("two-byte") << QString(200, QChar(0xE9)) + QStringLiteral(".docx") << ".docx";
    QTest::newRow("four-byte") << QStringLiteral("😀").repeated(100) + QStringLiteral(".png") << ".png";
    QTest::newRow("no extension") << QString(400, QLatin1Char('b')) << "b";
  }
  // The cut must fit in 255 bytes without giving up much more than needed, hence the lower bound
  // above 240. For the four-byte row, 62 emoji (248 bytes) plus ".png" make 252 bytes; 63 would
  // make 256. For the two-byte row, 125 characters (250 bytes) plus ".docx" make exactly 255.
  void longNamesFitIn255BytesWithTheirExtension() {
    QFETCH(QString, name);
    QFETCH(QString, suffix);
    const QString cut = attachmentFileName(name);
    QVERIFY(cut.toUtf8().size() <= 255);
    QVERIFY(cut.toUtf8().size() > 240);
    QVERIFY(cut.endsWith(suffix));
    // A trailing high surrogate would mean a four-byte character was split between its two UTF-16
    // halves.
    QVERIFY(!cut.isEmpty() && !cut.back().isHighSurrogate());
    // A lone surrogate does not survive a UTF-8 round trip unchanged. Equality therefore shows
    // that every character was kept whole.
    QVERIFY(QString::fromUtf8(cut.toUtf8()) == cut);
  }

  // Every hostile name is written inside the chosen folder, as a file of its own.
  void hostileNamesStayInTheFolder_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("parents") << "../../escape.txt";
    QTest::newRow("windows") << "..\\..\\escape.txt";
    QTest::newRow("absolute") << "/tmp/escape.txt";
    // The length 22 keeps the NUL in the string, so a NUL cannot end the name early and leave a
    // path that climbs out of the folder.
    QTest::newRow("nul") << QString::fromUtf8("../x\0/../../escape.txt", 22);
    // The 1000 'x' characters force the length cut on top of the parent-path stripping.
    QTest::newRow("long") << QStringLiteral("../") + QString(1000, QLatin1Char('x'));
  }
  void hostileNamesStayInTheFolder() {
    QFETCH(QString, name);
    const QString root = testsupport::makeTempDir(QStringLiteral("save"));
    const QString folder = root + QStringLiteral("/chosen");
    QVERIFY(QDir().mkpath(folder));
    velun::ui::SaveAllTargets targets(folder);
    // `pathFor` is given the cleaned name, as the reader does, and must return a path directly
    // inside the folder.
    const QString path = targets.pathFor(attachmentFileName(name));
    // The parent of the returned path must be the chosen folder itself, not a subfolder or an
    // outer folder.
    QCOMPARE(QFileInfo(path).absolutePath(), QFileInfo(folder).absoluteFilePath());
    QVERIFY(writeNow(path, "x"));
    // `QDir::Hidden` is included so that a name turned into a dot-file would still be counted.
    // Exactly one file must exist.
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 1);
    // The root must list only "chosen", so nothing was created beside the folder.
    QCOMPARE(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{"chosen"});
  }

  void saveAllNeverReplacesWhatWasThere() {
    const QString folder = testsupport::makeTempDir(QStringLiteral("saveall"));
    QFile old(folder + QStringLiteral("/report.pdf"));
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("old");
    old.close();
    QVERIFY(QFile::link(folder + QStringLiteral("/nowhere"), folder + QStringLiteral("/dangling.txt")));
    velun::ui::SaveAllTargets targets(folder);
    const QString first = targets.pathFor(QStringLiteral("report.pdf"));
    // The existing "report.pdf" is taken, so " (1)" is inserted before the extension.
    QCOMPARE(first, folder + QStringLiteral("/report (1).pdf"));
    QVERIFY(writeNow(first, "first"));
    // The same name again in the same run: the later attachment wins.
    QCOMPARE(targets.pathFor(QStringLiteral("report.pdf")), first);
    // Writing again to a path this run chose replaces this run's own file. Only files that were
    // present before the run are protected.
    QVERIFY(writeNow(first, "second"));
    QCOMPARE(targets.pathFor(QStringLiteral("dangling.txt")), folder + QStringLiteral("/dangling (1).txt"));
    // A free name is returned unchanged, with no number added.
    QCOMPARE(targets.pathFor(QStringLiteral("new.txt")), folder + QStringLiteral("/new.txt"));
    QCOMPARE(testsupport::readFile(folder + QStringLiteral("/report.pdf")), QByteArray("old"));
    QCOMPARE(testsupport::readFile(first), QByteArray("second"));
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/nowhere")));
    // Another run starts afresh: what this one wrote is now there before.
    velun::ui::SaveAllTargets later(folder);
    // A fresh `SaveAllTargets` sees both "report.pdf" and "report (1).pdf" on disk, so the next
    // free name is "report (2).pdf".
    QCOMPARE(later.pathFor(QStringLiteral("report.pdf")), folder + QStringLiteral("/report (2).pdf"));
  }

  // A shell script with a ".sh" name is still written as 0600: readable and writable by the owner
  // only, with no execute bit.
  void filesAreWrittenPrivateAndNotExecutable() {
    const QString folder = testsupport::makeTempDir(QStringLiteral("mode"));
    const QString path = folder + QStringLiteral("/run.sh");
    QVERIFY(writeNow(path, "#!/bin/sh\necho hi\n"));
    QCOMPARE(modeOf(path), mode_t(0600));
    // Replacing keeps the file closed to others and not executable.
    QVERIFY(::chmod(QFile::encodeName(path).constData(), 0755) == 0);
    // The 0755 set just before must not carry over when the file is rewritten.
    QVERIFY(writeNow(path, "again"));
    QCOMPARE(modeOf(path), mode_t(0600));
    QCOMPARE(testsupport::readFile(path), QByteArray("again"));
  }

  void writeFailureIsReported() {
    // Nothing can be created under /proc at this path, so the write fails. It must report false
    // rather than raise an error or create the missing folders.
    QVERIFY(!writeNow(QStringLiteral("/proc/velun-no-such/dir/file"), "x"));
  }

  // The folder is "VELUN MAIL" under the cleaned XDG_RUNTIME_DIR, so a trailing slash in the
  // variable still gives one separator. The folder must be 0700, and the test needs the variable
  // set.
  void privateFolderUnderTheRuntimeFolder() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    QVERIFY(!runtime.isEmpty());
    const QString dir = velun::ui::attachmentFolder();
    QCOMPARE(dir, QDir::cleanPath(runtime) + QStringLiteral("/VELUN MAIL"));
    QCOMPARE(modeOf(dir), mode_t(0700));
  }

  // A runtime folder others may enter, or a planted link, is not used.
  void untrustedRuntimeFolderIsRefused_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("open to others") << "open";
    QTest::newRow("link planted inside") << "link";
    QTest::newRow("runtime folder is a link") << "runtime-link";
    QTest::newRow("relative") << "relative";
  }
  // Each row builds a bad runtime folder under `base`. `attachmentFolder` must then return a
  // folder outside `base` that is non-empty and 0700, and it must put nothing into `elsewhere`.
  void untrustedRuntimeFolderIsRefused() {
    QFETCH(QString, how);
    const QString saved = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QString base = testsupport::makeTempDir(QStringLiteral("runtime"));
    const QString elsewhere = base + QStringLiteral("/elsewhere");
    QVERIFY(QDir().mkpath(elsewhere));
    QString runtime = base + QStringLiteral("/run");
    QVERIFY(QDir().mkpath(runtime));
    ::chmod(QFile::encodeName(runtime).constData(), how == QLatin1String("open") ? 0777 : 0700);
    // The private folder's name already exists as a link into `elsewhere`.
    if (how == QLatin1String("link")) QVERIFY(QFile::link(elsewhere, runtime + QStringLiteral("/VELUN MAIL")));
    // `elsewhere` is made 0700, so the only fault left is that XDG_RUNTIME_DIR points at a link.
    if (how == QLatin1String("runtime-link")) {
      ::chmod(QFile::encodeName(elsewhere).constData(), 0700);
      runtime = base + QStringLiteral("/run-link");
      QVERIFY(QFile::link(elsewhere, runtime));
    }
    // A relative value must be refused, whatever the current directory holds.
    if (how == QLatin1String("relative")) runtime = QStringLiteral("run");
    qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
    const QString dir = velun::ui::attachmentFolder();
    qputenv("XDG_RUNTIME_DIR", saved.toUtf8());
    // QVERIFY2 prints the returned folder when the check fails.
    QVERIFY2(!dir.startsWith(base), qPrintable(dir));
    QVERIFY(!dir.isEmpty());
    QCOMPARE(modeOf(dir), mode_t(0700));
    // An empty `elsewhere` shows that no write followed a link into it.
    QVERIFY(QDir(elsewhere).isEmpty());
  }

  // The first call empties the folder but keeps it with mode 0700. The second call does nothing,
  // so a file opened after start-up survives.
  void folderIsCleanedOnceAtStart() {
    const QString dir = velun::ui::attachmentFolder();
    QVERIFY(writeNow(dir + QStringLiteral("/left-over.pdf"), "old"));
    velun::ui::cleanAttachmentFolderOnce();
    QVERIFY(QDir(dir).exists());
    QVERIFY(QDir(dir).isEmpty());
    QCOMPARE(modeOf(dir), mode_t(0700));
    QVERIFY(writeNow(dir + QStringLiteral("/opened.pdf"), "new"));
    velun::ui::cleanAttachmentFolderOnce();
    QVERIFY(QFileInfo::exists(dir + QStringLiteral("/opened.pdf")));
  }

  // Extensions match in any letter case. A risky MIME type raises the risk on its own, in any
  // case. A web-page extension outweighs a harmless type, and a web-page type outweighs a harmless
  // name, as in "facture.pdf" sent as text/html.
  void typesThatAskFirst_data() {
    using velun::ui::OpenRisk;
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("type");
    QTest::addColumn<OpenRisk>("risk");
    QTest::newRow("pdf") << "a.pdf" << "application/pdf" << OpenRisk::None;
    QTest::newRow("image") << "a.PNG" << "image/png" << OpenRisk::None;
    QTest::newRow("text") << "notes.txt" << "text/plain" << OpenRisk::None;
    QTest::newRow("forwarded mail") << "fwd.eml" << "message/rfc822" << OpenRisk::None;
    QTest::newRow("launcher") << "a.desktop" << "application/octet-stream" << OpenRisk::Program;
    QTest::newRow("script upper case") << "a.SH" << "text/plain" << OpenRisk::Program;
    QTest::newRow("appimage") << "App.AppImage" << "application/octet-stream" << OpenRisk::Program;
    QTest::newRow("jar") << "a.jar" << "application/octet-stream" << OpenRisk::Program;
    QTest::newRow("exe") << "a.exe" << "application/octet-stream" << OpenRisk::Program;
    QTest::newRow("type only") << "setup" << "application/x-executable" << OpenRisk::Program;
    // The cleaned name ends in ".exe", so it counts as a program even though its type says PDF.
    QTest::newRow("bidi trick after cleaning") << attachmentFileName(QStringLiteral("invoice\u202Efdp.exe"))
                                               << "application/pdf" << OpenRisk::Program;
    QTest::newRow("html") << "invoice.html" << "text/html" << OpenRisk::WebPage;
    QTest::newRow("htm upper case, any type") << "PAGE.HTM" << "application/octet-stream" << OpenRisk::WebPage;
    QTest::newRow("xhtml") << "a.xhtml" << "application/octet-stream" << OpenRisk::WebPage;
    QTest::newRow("shtml") << "a.shtml" << "application/octet-stream" << OpenRisk::WebPage;
    QTest::newRow("svg") << "logo.svg" << "image/svg+xml" << OpenRisk::WebPage;
    QTest::newRow("mht as a message") << "page.mht" << "message/rfc822" << OpenRisk::WebPage;
    QTest::newRow("mhtml") << "page.mhtml" << "application/octet-stream" << OpenRisk::WebPage;
    QTest::newRow("html type, no extension") << "facture" << "TEXT/HTML" << OpenRisk::WebPage;
    QTest::newRow("html type behind a pdf name") << "facture.pdf" << "text/html" << OpenRisk::WebPage;
    QTest::newRow("xhtml type") << "page" << "application/xhtml+xml" << OpenRisk::WebPage;
    QTest::newRow("svg type behind a png name") << "logo.png" << "image/svg+xml" << OpenRisk::WebPage;
    QTest::newRow("web archive type") << "archive" << "multipart/related" << OpenRisk::WebPage;
  }
  void typesThatAskFirst() {
    QFETCH(QString, name);
    QFETCH(QString, type);
    QFETCH(velun::ui::OpenRisk, risk);
    // `openRisk` takes the name and the MIME type and returns None, Program or WebPage.
    QCOMPARE(velun::ui::openRisk(name, type), risk);
  }

  // Nothing caps an attachment's size: it is no settings file.
  void largeFilesAreWrittenWhole() {
    const QString folder = testsupport::makeTempDir(QStringLiteral("large"));
    const QString path = folder + QStringLiteral("/video.mp4");
    // 20 MiB of one byte with a single marked byte at 12345. A shifted, repeated or lost chunk
    // would move or drop the mark and make the compare fail.
    QByteArray big(20 * 1024 * 1024, 'v');
    big[12345] = 'x';
    QVERIFY(writeNow(path, big));
    QCOMPARE(testsupport::readFile(path), big);
    // A large file there is replaced too.
    QVERIFY(writeNow(path, "small"));
    QCOMPARE(testsupport::readFile(path), QByteArray("small"));
  }
};

// No widgets are used, so the test runs under a GUI-less application.
QTEST_GUILESS_MAIN(TstAttachments)
#include "tst_attachments.moc"
