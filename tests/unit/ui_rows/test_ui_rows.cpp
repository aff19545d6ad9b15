// Row texts and avatars: dates and captions (in a zone with clock changes), sender colours and
// initials, text from mail made safe to draw, and which account pictures may be loaded.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <QTimeZone>
#include <sys/stat.h>
#include <unistd.h>

#include "app/mail/account.h"
#include "app/mail/mail_hub.h"
#include "app/settings.h"
#include "app/ui/account_avatar.h"
#include "app/ui/common/elided_label.h"
#include "app/ui/message_rows.h"

using namespace velun::ui;

namespace {

// Local wall-clock time in the test's zone (Europe/Paris).
QDateTime local(int y, int mo, int d, int h = 12, int mi = 0) {
  // Qt::LocalTime ties these times to the zone that main puts in TZ, so the clock-change rows fall
  // on that zone's 23- and 25-hour days.
  return QDateTime(QDate(y, mo, d), QTime(h, mi), Qt::LocalTime);
}

// Settings is a singleton, so the language stays set until cleanup puts English back.
void setLang(const QString &lang) { velun::Settings::instance().update({.lang = lang}); }

QString avatarsDir() { return velun::AccountStore::instance().avatarsDir(); }

// A solid 40x40 picture; its colour is what pictures looks for in the drawn avatar.
bool writePng(const QString &path, QColor color) {
  QImage img(40, 40, QImage::Format_ARGB32);
  img.fill(color);
  return img.save(path, "PNG");
}

// A listed message of `date`, with a preview when one is given.
velun::MsgPtr message(int uid, const QDateTime &date, const QString &preview = {}) {
  // The account and the mailbox are static, so every test message shares them and only the uid,
  // date, subject and preview differ.
  static const auto account = std::make_shared<velun::Account>();
  static const auto box = [] {
    auto b = std::make_shared<platform::mail::MailboxRecord>();
    b->path = b->name = QStringLiteral("INBOX");
    return b;
  }();
  platform::mail::MessageMeta meta;
  meta.uid = quint32(uid);
  platform::mail::Envelope env;
  env.date = date;
  env.subject = QStringLiteral("Message %1").arg(uid);
  auto m = std::make_shared<velun::Msg>(account, box, platform::mail::MimeMessage::fromEnvelope(meta, env));
  m->previewText = preview;
  return m;
}

}  // namespace

Q_DECLARE_METATYPE(QList<QDateTime>)

class TestUiRows : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  // Fails early if the zone set in main did not take, since every date row assumes it. The avatars
  // folder is made once for the picture tests.
  void initTestCase() {
    QCOMPARE(QTimeZone::systemTimeZoneId(), QByteArray("Europe/Paris"));
    QVERIFY(QDir().mkpath(avatarsDir()));
  }
  // Each row sets its own language; English is restored after every row.
  void cleanup() { setLang(QStringLiteral("en")); }

  // Months run from 1 to 12, and 13 gives an empty name. French names come in lower case with
  // their accents.
  void months_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<int>("month");
    QTest::addColumn<QString>("name");
    QTest::newRow("fr 2") << "fr" << 2 << QString::fromUtf8("février");
    QTest::newRow("fr 8") << "fr" << 8 << QString::fromUtf8("août");
    QTest::newRow("fr 12") << "fr" << 12 << QString::fromUtf8("décembre");
    QTest::newRow("en 1") << "en" << 1 << "January";
    QTest::newRow("en 9") << "en" << 9 << "September";
    QTest::newRow("out of range") << "en" << 13 << "";
  }
  void months() {
    QFETCH(QString, lang);
    QFETCH(int, month);
    setLang(lang);
    QTEST(monthName(month), "name");
  }

  // Groups count calendar days back from today in local time. The same day or later is today, one
  // day back is yesterday, and two to six days back is this week. Seven or more days within the
  // same month is this month, and an earlier month gets its name in capitals with the year,
  // accents kept.
  void captions_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QDateTime>("date");
    QTest::addColumn<QDate>("today");
    QTest::addColumn<QString>("caption");
    const QDate today(2026, 12, 16);
    QTest::newRow("just after midnight") << "en" << local(2026, 12, 16, 0, 0) << today << "TODAY";
    QTest::newRow("just before midnight") << "en" << local(2026, 12, 15, 23, 59) << today << "YESTERDAY";
    QTest::newRow("future") << "fr" << local(2027, 3, 1) << today << "AUJOURD'HUI";
    QTest::newRow("two days") << "fr" << local(2026, 12, 14, 0, 1) << today << "CETTE SEMAINE";
    QTest::newRow("six days") << "en" << local(2026, 12, 10) << today << "THIS WEEK";
    QTest::newRow("seven days") << "en" << local(2026, 12, 9) << today << "THIS MONTH";
    QTest::newRow("last month") << "fr" << local(2026, 11, 30) << today << QString::fromUtf8("NOVEMBRE 2026");
    QTest::newRow("february accented") << "fr" << local(2024, 2, 10) << today << QString::fromUtf8("FÉVRIER 2024");
    QTest::newRow("february en") << "en" << local(2024, 2, 10) << today << "FEBRUARY 2024";
    // An instant given in UTC is grouped by its local day.
    QTest::newRow("utc late evening")
        << "en" << QDateTime(QDate(2026, 12, 15), QTime(23, 30), Qt::UTC) << today << "TODAY";
    // Time zero falls one hour after midnight local time in this zone, so a message without a date
    // header is grouped under January 1970.
    QTest::newRow("no date header") << "en" << QDateTime::fromSecsSinceEpoch(0, Qt::UTC).toLocalTime() << today
                                    << "JANUARY 1970";
    // Clock changes: 29 March 2026 has 23 hours, 25 October 2026 has 25.
    QTest::newRow("day after spring forward, yesterday")
        << "en" << local(2026, 3, 29, 0, 30) << QDate(2026, 3, 30) << "YESTERDAY";
    // This is two calendar days back, so it is this week, although it is only 0.5 + 23 = 23.5
    // hours before the start of today.
    QTest::newRow("day after spring forward, day before")
        << "fr" << local(2026, 3, 28, 23, 30) << QDate(2026, 3, 30) << "CETTE SEMAINE";
    // 23:59 on the 25-hour day is one calendar day back, so yesterday.
    QTest::newRow("day after fall back, yesterday")
        << "fr" << local(2026, 10, 25, 23, 59) << QDate(2026, 10, 26) << "HIER";
    // From here to the start of today is 1 minute + 25 hours. A count of whole 24-hour spans would
    // give one day, yet it is two calendar days back, so this week.
    QTest::newRow("day after fall back, day before")
        << "en" << local(2026, 10, 24, 23, 59) << QDate(2026, 10, 26) << "THIS WEEK";
  }
  void captions() {
    QFETCH(QString, lang);
    QFETCH(QDateTime, date);
    QFETCH(QDate, today);
    setLang(lang);
    QTEST(dayGroup(date, today), "caption");
  }

  // Rows come out in the order given, newest first. A row carries a caption only when its group
  // differs from the row above, so several days in one group share a single caption.
  void builtRows_data() {
    QTest::addColumn<QList<QDateTime>>("dates");  // newest first
    QTest::addColumn<QStringList>("captions");    // "" where no group starts
    QTest::newRow("one caption per group, not per day")
        << QList<QDateTime>{local(2026, 12, 16, 10), local(2026, 12, 16, 8), local(2026, 12, 15),
                            local(2026, 12, 13), local(2026, 12, 12), local(2026, 11, 3), local(2026, 11, 2)}
        << QStringList{"TODAY", "", "YESTERDAY", "THIS WEEK", "", "NOVEMBER 2026", ""};
    QTest::newRow("midnight parts two days")
        << QList<QDateTime>{local(2026, 12, 16, 0, 0), local(2026, 12, 15, 23, 59)} << QStringList{"TODAY", "YESTERDAY"};
    QTest::newRow("across the spring clock change")
        << QList<QDateTime>{local(2026, 3, 30, 1), local(2026, 3, 29, 3, 30), local(2026, 3, 29, 1, 30),
                            local(2026, 3, 28, 23)}
        << QStringList{"TODAY", "YESTERDAY", "", "THIS WEEK"};
  }
  void builtRows() {
    QFETCH(QList<QDateTime>, dates);
    QFETCH(QStringList, captions);
    // Today is taken from the newest date, so each row's groups are relative to its first message.
    const QDate today = dates.first().date();
    QList<velun::MsgPtr> messages;
    // The uids fall from 100 so that each message has its own key. Every odd message gets a
    // preview text, and every even one none.
    for (int i = 0; i < dates.size(); ++i) messages << message(100 - i, dates[i], i % 2 ? QStringLiteral("hello") : QString());
    RowBuilder builder;
    // A second build over the same messages (what it kept of them) gives the same rows.
    for (int pass = 0; pass < 2; ++pass) {
      const QList<ListRow> rows = builder.build(messages, today);
      QCOMPARE(rows.size(), messages.size());
      QStringList got;
      for (int i = 0; i < rows.size(); ++i) {
        got << rows[i].caption;
        QCOMPARE(rows[i].msg, messages[i]);
        QCOMPARE(rows[i].key, messages[i]->key());
        QCOMPARE(rows[i].preview, i % 2 == 1);
      }
      QCOMPARE(got, captions);
    }
  }
  // Today's date shows the time, the previous calendar day "yesterday", the current year month and
  // day (future days included), and any other year day/month/two-digit year.
  void shortDates_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QDateTime>("date");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QString>("text");
    const QDateTime now = local(2026, 12, 16, 10, 0);
    QTest::newRow("today") << "en" << local(2026, 12, 16, 9, 5) << now << "09:05";
    QTest::newRow("just after midnight") << "en" << local(2026, 12, 16, 0, 0) << local(2026, 12, 16, 0, 1) << "00:00";
    QTest::newRow("yesterday late") << "en" << local(2026, 12, 15, 23, 59) << local(2026, 12, 16, 0, 1)
                                    << "yesterday";
    QTest::newRow("yesterday fr") << "fr" << local(2026, 12, 15, 0, 1) << local(2026, 12, 16, 23, 59) << "hier";
    QTest::newRow("this year en") << "en" << local(2026, 3, 5) << now << "Mar 5";
    // French abbreviations keep at most four letters and add a dot when cut: janvier gives janv.
    // and décembre gives déce., while mai and août stay whole.
    QTest::newRow("this year fr long") << "fr" << local(2026, 1, 5) << now << "5 janv.";
    QTest::newRow("this year fr short") << "fr" << local(2026, 5, 5) << now << "5 mai";
    QTest::newRow("this year fr august") << "fr" << local(2026, 8, 31) << now << QString::fromUtf8("31 août");
    QTest::newRow("this year fr december") << "fr" << local(2026, 12, 1) << now << QString::fromUtf8("1 déce.");
    QTest::newRow("future this year") << "en" << local(2026, 12, 24) << now << "Dec 24";
    QTest::newRow("other year") << "fr" << local(2009, 3, 5) << now << "05/03/09";
    QTest::newRow("year 2000") << "en" << local(2000, 1, 1) << now << "01/01/00";
    QTest::newRow("no date header") << "en" << QDateTime::fromSecsSinceEpoch(0, Qt::UTC).toLocalTime() << now
                                    << "01/01/70";
    // 24 hours before 00:30 on 30 March is still the 28th: the calendar decides.
    QTest::newRow("after spring forward") << "en" << local(2026, 3, 29, 0, 10) << local(2026, 3, 30, 0, 30)
                                          << "yesterday";
    QTest::newRow("after fall back") << "en" << local(2026, 10, 25, 23, 50) << local(2026, 10, 26, 23, 30)
                                     << "yesterday";
    // From 23:50 on the 24th to 00:10 today is 10 minutes + 25 hours + 10 minutes = 25 h 20 min.
    // The calendar puts it two days back, so it shows month and day.
    QTest::newRow("two days after fall back") << "en" << local(2026, 10, 24, 23, 50) << local(2026, 10, 26, 0, 10)
                                              << "Oct 24";
  }
  void shortDates() {
    QFETCH(QString, lang);
    QFETCH(QDateTime, date);
    QFETCH(QDateTime, now);
    setLang(lang);
    QTEST(shortDate(date, now), "text");
  }

  // The two fixed colours pin the formula. The question-mark row only checks that its colour is
  // opaque and the same on a second call.
  void colours_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QColor>("colour");
    QTest::newRow("abc") << "abc" << QColor(57, 71, 198);
    QTest::newRow("empty") << "" << QColor(198, 57, 57);
    QTest::newRow("question mark") << "?" << senderColor(QStringLiteral("?"));
  }
  void colours() {
    QFETCH(QString, text);
    QFETCH(QColor, colour);
    const QColor c = senderColor(text);
    QCOMPARE(c.rgba(), colour.rgba());
    QCOMPARE(c.alpha(), 255);
  }

  void colourOfLongText() {
    // The hash wraps at 2^31: a long text still gives a colour of the formula's range.
    const QColor c = senderColor(QString(5000, QChar(u'\xFFFF')));
    QCOMPARE(c.alpha(), 255);
    // In both fixed colours one channel is 57 and one is 198, so a wrapped hash must still produce
    // both extremes.
    const int low = qMin(c.red(), qMin(c.green(), c.blue()));
    const int high = qMax(c.red(), qMax(c.green(), c.blue()));
    QCOMPARE(low, 57);
    QCOMPARE(high, 198);
  }

  // Initials are the first characters of the first two words, upper-cased. A blank name falls back
  // to the address, where '@' and '.' split words. With nothing usable the result is "?".
  void initials_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("initials");
    QTest::newRow("two words") << QString::fromUtf8("marie évrard") << "m@x.org" << QString::fromUtf8("MÉ");
    QTest::newRow("one word") << "Support" << "s@x.org" << "S";
    QTest::newRow("three words") << "Jean Paul Sartre" << "j@x.org" << "JP";
    QTest::newRow("blank name takes address") << "   " << "info@shop.example" << "IS";
    QTest::newRow("separators only") << "-" << "x@y.z" << "?";
    QTest::newRow("no sender") << "?" << "?" << "?";
    // Dots and underscores split words too.
    QTest::newRow("dots and underscores") << "a_b.c" << "" << "AB";
    QTest::newRow("emoji first") << QString::fromUtf8("😀 Smile") << "" << QString::fromUtf8("😀S");
    // A letter outside the BMP is taken as its whole pair of UTF-16 units.
    QTest::newRow("non-BMP letter") << QString::fromUtf8("𝐀lpha 𝐁eta") << "" << QString::fromUtf8("𝐀𝐁");
    // Bidi control characters are skipped and never become an initial.
    QTest::newRow("bidi override first") << QString::fromUtf8("\u202Eevil twin") << "" << "ET";
    QTest::newRow("bidi only name") << QString::fromUtf8("\u2066\u2069") << "bob@x.org" << "BX";
  }
  void initials() {
    QFETCH(QString, name);
    QFETCH(QString, address);
    // QTEST reads the expected value straight from the row. The QFETCH after it is only for the
    // second check, which requires the avatar widget to show the same initials.
    QTEST(senderInitials(name, address), "initials");
    QFETCH(QString, initials);
    QCOMPARE(SenderAvatar(name, address, 38).initials(), initials);
  }

  // displayText turns each tab, CR and LF into a space and drops bidi embedding, override and
  // isolate controls. It keeps directional marks, and markup stays literal text. menuText drops
  // the same controls, removes tabs and line breaks entirely, and doubles '&' so a menu does not
  // read it as a mnemonic.
  void displayAndMenuTexts_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("menu");
    QTest::newRow("plain") << "Hello" << "Hello" << "Hello";
    QTest::newRow("markup stays text") << "<b>hi</b>" << "<b>hi</b>" << "<b>hi</b>";
    QTest::newRow("ampersand") << "Tom & Jerry" << "Tom & Jerry" << "Tom && Jerry";
    QTest::newRow("tab") << "Name\tCtrl+Q" << "Name Ctrl+Q" << "NameCtrl+Q";
    // Each of CR and LF becomes its own space, hence two spaces.
    QTest::newRow("newline") << "a\r\nb" << "a  b" << "ab";
    QTest::newRow("bidi embedding and override")
        << QString::fromUtf8("invoice\u202Efdp.exe") << "invoicefdp.exe" << "invoicefdp.exe";
    QTest::newRow("bidi isolates") << QString::fromUtf8("\u2066a\u2067b\u2068c\u2069") << "abc" << "abc";
    QTest::newRow("marks stay") << QString::fromUtf8("a\u200Fb") << QString::fromUtf8("a\u200Fb")
                                << QString::fromUtf8("a\u200Fb");
  }
  void displayAndMenuTexts() {
    QFETCH(QString, text);
    QTEST(displayText(text), "line");
    QTEST(menuText(text), "menu");
  }

  // A picture loads only when its path, after resolving '..' and links, is a decodable regular
  // file inside the avatars folder itself. A sibling folder whose path merely starts with the
  // avatars path does not count.
  void pictures_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("shown");
    QTest::newRow("picture in avatars") << "inside" << true;
    QTest::newRow("picture elsewhere") << "outside" << false;
    QTest::newRow("climbing out of avatars") << "dotdot" << false;
    QTest::newRow("link out of avatars") << "symlink" << false;
    QTest::newRow("link within avatars") << "innerlink" << true;
    QTest::newRow("fifo") << "fifo" << false;
    QTest::newRow("folder") << "folder" << false;
    QTest::newRow("undecodable") << "garbage" << false;
    QTest::newRow("missing") << "missing" << false;
    QTest::newRow("prefix of avatars") << "prefix" << false;
  }
  void pictures() {
    QFETCH(QString, kind);
    QFETCH(bool, shown);
    const QString dir = avatarsDir();
    // The outside folder sits next to the avatars folder, so '..' from avatars reaches it.
    const QString outsideDir = QDir(dir).absoluteFilePath(QStringLiteral("../outside"));
    QVERIFY(QDir().mkpath(outsideDir));
    const QString inside = dir + QStringLiteral("/a-1.png");
    const QString outside = outsideDir + QStringLiteral("/b.png");
    // The avatars folder is kept between rows, so both pictures are rewritten each time, and links
    // and the pipe are removed before being made again.
    QVERIFY(writePng(inside, Qt::red));
    QVERIFY(writePng(outside, Qt::red));
    QString path;
    if (kind == "inside") path = inside;
    if (kind == "outside") path = outside;
    if (kind == "dotdot") path = dir + QStringLiteral("/../outside/b.png");
    if (kind == "symlink") {
      path = dir + QStringLiteral("/link.png");
      QFile::remove(path);
      QVERIFY(QFile::link(outside, path));
    }
    if (kind == "innerlink") {
      path = dir + QStringLiteral("/inner.png");
      QFile::remove(path);
      QVERIFY(QFile::link(inside, path));
    }
    if (kind == "fifo") {
      path = dir + QStringLiteral("/pipe.png");
      QFile::remove(path);
      QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    }
    if (kind == "folder") {
      path = dir + QStringLiteral("/dir.png");
      QVERIFY(QDir().mkpath(path));
    }
    if (kind == "garbage") {
      path = dir + QStringLiteral("/bad.png");
      QFile f(path);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("not a picture at all");
    }
    if (kind == "missing") path = dir + QStringLiteral("/gone.png");
    if (kind == "prefix") {
      const QString sibling = dir + QStringLiteral("-evil");
      QVERIFY(QDir().mkpath(sibling));
      path = sibling + QStringLiteral("/c.png");
      QVERIFY(writePng(path, Qt::red));
    }
    velun::Account account;
    account.name = QStringLiteral("Support Team");
    // When no picture is shown, the account's colour is the background behind its initials.
    account.color = 0xFF00B8E6u;
    account.avatar = path;
    // The picture is asked for at 24 pixels and scale 1.0, the size it is drawn at below.
    QCOMPARE(!accountPicture(account, 24, 1.0).isNull(), shown);

    // Drawn: the red picture, or the initials on the account's cyan.
    QImage canvas(24, 24, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    {
      QPainter p(&canvas);
      paintAccountAvatar(p, QRectF(0, 0, 24, 24), account);
    }
    const QColor corner = canvas.pixelColor(6, 6);  // inside the circle, off the letters
    if (shown) {
      QVERIFY2(corner.red() > 200 && corner.blue() < 60, qPrintable(corner.name()));
    } else {
      QVERIFY2(corner.blue() > 200 && corner.red() < 120, qPrintable(corner.name()));
    }
  }

  // A 1-bit palette PNG: blue above, red below, drawn in those colours at every size it is shown.
  void onePixelDeepPicture_data() {
    QTest::addColumn<int>("size");
    QTest::newRow("unified row") << 14;
    QTest::newRow("folders pane") << 24;
    QTest::newRow("settings header") << 40;
    QTest::newRow("profile") << 96;
  }
  void onePixelDeepPicture() {
    QFETCH(int, size);
    // Colour index 0 is red and index 1 is blue. The image is filled red, then its top 32 rows are
    // set to blue.
    QImage mono(64, 64, QImage::Format_Mono);
    mono.setColorTable({qRgb(220, 0, 0), qRgb(0, 0, 220)});
    mono.fill(0);
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 64; ++x) mono.setPixel(x, y, 1);
    const QString path = avatarsDir() + QStringLiteral("/mono-1.png");
    QVERIFY(mono.save(path, "PNG"));
    velun::Account account;
    account.avatar = path;
    QImage canvas(size, size, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    {
      QPainter p(&canvas);
      paintAccountAvatar(p, QRectF(0, 0, size, size), account);
    }
    // Every pixel well inside each half, not only one: dithering leaves dots of black and white.
    const int c = size / 2;
    for (int y = c - size / 4; y <= c + size / 4; ++y) {
      if (qAbs(y - c) < 2) continue;  // the smoothed edge between the halves
      for (int x = c - size / 6; x <= c + size / 6; ++x) {
        const QColor got = canvas.pixelColor(x, y);
        const QColor want = y < c ? QColor(0, 0, 220) : QColor(220, 0, 0);
        QVERIFY2(qAbs(got.red() - want.red()) < 40 && got.green() < 40 && qAbs(got.blue() - want.blue()) < 40,
                 qPrintable(QStringLiteral("(%1, %2) is %3").arg(x).arg(y).arg(got.name())));
      }
    }
  }
};

int main(int argc, char **argv) {
  // TZ is set and tzset called before QApplication exists, so every local time in the tests uses
  // this zone; initTestCase checks that it took.
  qputenv("TZ", "Europe/Paris");
  tzset();
  QApplication app(argc, argv);
  TestUiRows t;
  return QTest::qExec(&t, argc, argv);
}

#include "test_ui_rows.moc"
