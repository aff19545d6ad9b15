// The reader's page made from a parsed message: template, policies, inline images, plain
// text, remote images and trackers, and the texts around the page.
#include "app/settings.h"
#include "app/ui/reader_page.h"
#include "tests/support/test_support.h"

#include <QTest>

using platform::mail::MimeMessage;
using platform::mail::MimeMessagePtr;
namespace ui = velun::ui;

namespace {

// Builds a one-part message: fixed From, Subject and MIME-Version headers, then the given content
// type, a blank CRLF line, and the body bytes exactly as given.
MimeMessagePtr mail(const QByteArray &contentType, const QByteArray &body) {
  return MimeMessage::parse("From: a@example.com\r\nSubject: t\r\nMIME-Version: 1.0\r\nContent-Type: " + contentType +
                            "\r\n\r\n" + body);
}

// A multipart/related message: an HTML body and one image part.
MimeMessagePtr related(const QByteArray &html, const QByteArray &imageType, const QByteArray &cid,
                       const QByteArray &imageBase64 = "iVBORw0KGgo=") {
  // Assembles a multipart/related message with boundary B: the HTML part first, then one base64
  // image part. The Content-ID is written as given, with or without angle brackets, so rows can
  // test how cid references are matched. The default image data is the same text the expected
  // data: URLs in inlineImages_data carry.
  return MimeMessage::parse(
      "From: a@example.com\r\nMIME-Version: 1.0\r\nContent-Type: multipart/related; boundary=B\r\n\r\n"
      "--B\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html + "\r\n"
      "--B\r\nContent-Type: " + imageType + "\r\nContent-Transfer-Encoding: base64\r\nContent-ID: " + cid +
      "\r\n\r\n" + imageBase64 + "\r\n--B--\r\n");
}

// Returns the text between the first "<body>" and the last "</body>"; the +6 skips the six
// characters of "<body>". Using lastIndexOf keeps a message body that itself contains "</body>"
// whole.
QString bodyOf(const QString &page) {
  const qsizetype start = page.indexOf(QLatin1String("<body>")) + 6;
  return page.mid(start, page.lastIndexOf(QLatin1String("</body>")) - start);
}

}  // namespace

// Each foo_data slot fills the table that the slot foo reads with QFETCH, and foo then runs once
// per row.
class TstReaderPage : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Loads the shared settings once, before any test. makePage, bannerText, _size and _fullDate
  // read them, and later tests change only the language through update().
  void initTestCase() { QCoro::waitFor(velun::Settings::instance().load()); }

  // Passes one-letter markers so the whole page pins pageTemplate's argument order: policy,
  // background, text colour, link colour, then body HTML. Any change to the meta tags or the
  // stylesheet must be mirrored in the expected string.
  void templateIsExact() {
    const QString page = ui::pageTemplate(QStringLiteral("P"), QStringLiteral("BG"), QStringLiteral("T"),
                                          QStringLiteral("L"), QStringLiteral("<b>x</b>"));
    // The body string is inserted unchanged between <body> and </body>, which is what bodyOf
    // depends on.
    const QString expected = QStringLiteral(
        "<!doctype html><html><head><meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"P\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<style>\n"
        "html,body{margin:0;background:BG;color:T;font:14.5px/1.55 \"Segoe UI\",system-ui,sans-serif;"
        "word-wrap:break-word}\n"
        "body{padding:22px 26px}\n"
        ".plain{white-space:pre-wrap}\n"
        "a{color:L}\n"
        "img{max-width:100%;height:auto}\n"
        "blockquote{margin:8px 0;padding-left:12px;border-left:3px solid #00b8e6;color:#667}\n"
        "::-webkit-scrollbar{width:10px}::-webkit-scrollbar-thumb{background:#8885;border-radius:5px}\n"
        "</style></head><body><b>x</b></body></html>");
    QCOMPARE(page, expected);
  }

  // The panel colour passed to makePage is #123456. Only the plain dark row uses it as background,
  // with light text and a cyan link. Every HTML row stays on white with dark text, even when dark
  // is on.
  void policyAndColours_data() {
    QTest::addColumn<bool>("html");
    QTest::addColumn<bool>("dark");
    QTest::addColumn<bool>("allowRemote");
    QTest::addColumn<QString>("policy");
    QTest::addColumn<QString>("colours");  // background;text;link, on a panel of #123456
    // The strict policy is expected whenever allowRemote is false; only the HTML row with remote
    // content allowed expects the permissive one.
    QTest::newRow("plain dark strict") << false << true << false << ui::kStrictPolicy
                                       << "#123456;#E6EAF2;#4FDFFF";
    QTest::newRow("plain light") << false << false << false << ui::kStrictPolicy << "#ffffff;#1b1f27;#0a66c2";
    QTest::newRow("html dark stays on white") << true << true << true << ui::kPermissivePolicy
                                              << "#ffffff;#1b1f27;#0a66c2";
    QTest::newRow("html light strict") << true << false << false << ui::kStrictPolicy << "#ffffff;#1b1f27;#0a66c2";
  }
  // Rebuilds the expected page with pageTemplate from the row's policy and colours. This checks
  // makePage's choice of policy and palette without restating the template. Plain text is expected
  // inside a div of class plain, HTML as it is.
  void policyAndColours() {
    QFETCH(bool, html);
    QFETCH(bool, dark);
    QFETCH(bool, allowRemote);
    QFETCH(QString, policy);
    QFETCH(QString, colours);
    const auto m = html ? mail("text/html", "<p>hi</p>") : mail("text/plain", "hi");
    // The arguments are message, dark flag, remote flag and panel colour; other tests leave the
    // colour out.
    const ui::ReaderPage page = ui::makePage(m.get(), dark, allowRemote, QColor(0x12, 0x34, 0x56));
    const QStringList c = colours.split(QLatin1Char(';'));
    QCOMPARE(page.html, ui::pageTemplate(policy, c[0], c[1], c[2], html ? QStringLiteral("<p>hi</p>")
                                                                         : QStringLiteral("<div class=\"plain\">hi</div>")));
    // Besides picking the policy, the page keeps the remote flag it was built with.
    QCOMPARE(page.allowRemote, allowRemote);
  }

  void bodies_data() {
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("body");
    // An HTML alternative holding only whitespace counts as empty, so the plain part is shown
    // instead.
    QTest::newRow("blank html falls back to plain") << QByteArray(
        "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=B\r\n\r\n"
        "--B\r\nContent-Type: text/plain\r\n\r\nthe text\r\n--B\r\nContent-Type: text/html\r\n\r\n  \r\n \r\n--B--\r\n")
        << "<div class=\"plain\">the text</div>";
    // A message with no text part still gives an empty plain div.
    QTest::newRow("neither body") << QByteArray("Subject: x\r\nContent-Type: image/png\r\n\r\nxx")
                                  << "<div class=\"plain\"></div>";
    QTest::newRow("html preferred") << QByteArray(
        "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=B\r\n\r\n"
        "--B\r\nContent-Type: text/plain\r\n\r\nplain\r\n--B\r\nContent-Type: text/html\r\n\r\n<i>rich</i>\r\n--B--\r\n")
        << "<i>rich</i>";
    // Plain text escapes &, <, >, the double quote and the single quote (as &#39;); the slash is
    // left as it is.
    QTest::newRow("escaped") << QByteArray("Content-Type: text/plain\r\n\r\n<b>&\"'/x</b>")
                             << "<div class=\"plain\">&lt;b&gt;&amp;&quot;&#39;/x&lt;/b&gt;</div>";
    QTest::newRow("links") << QByteArray("Content-Type: text/plain\r\n\r\nsee https://a.example/p?q=1&r=2 and http://b.example.")
                           << "<div class=\"plain\">see <a href=\"https://a.example/p?q=1&amp;r=2\">"
                              "https://a.example/p?q=1&amp;r=2</a> and <a href=\"http://b.example.\">http://b.example.</a>"
                              "</div>";
    // Escaping happens before linking. The closing > has already become &gt; and, having no
    // whitespace before it, is taken into the URL. The &lt; before the scheme stays outside.
    QTest::newRow("link takes the escaped bracket") << QByteArray("Content-Type: text/plain\r\n\r\n<https://a.example/x>")
                                                    << "<div class=\"plain\">&lt;<a href=\"https://a.example/x&gt;\">"
                                                       "https://a.example/x&gt;</a></div>";
    // Without a scheme, or with a scheme other than http or https, no link is made.
    QTest::newRow("no link without scheme") << QByteArray("Content-Type: text/plain\r\n\r\nwww.a.example ftp://x")
                                            << "<div class=\"plain\">www.a.example ftp://x</div>";
    // The double quote becomes &quot; before it is placed in href, so it cannot close the
    // attribute and open a new one.
    QTest::newRow("quote cannot leave the link") << QByteArray("Content-Type: text/plain\r\n\r\nhttps://a.example/\"onclick=x")
                                                 << "<div class=\"plain\"><a href=\"https://a.example/&quot;onclick=x\">"
                                                    "https://a.example/&quot;onclick=x</a></div>";
  }
  // Pages are built light and without remote content, and only the text inside body is compared,
  // so template changes leave these rows alone.
  void bodies() {
    QFETCH(QByteArray, raw);
    QFETCH(QString, body);
    const auto m = MimeMessage::parse(raw);
    QCOMPARE(bodyOf(ui::makePage(m.get(), false, false).html), body);
  }

  // What the page's policy cannot stop: a refresh to another address, resource hints that
  // connect to a host, a switch that turns prefetching on. The tokenizer's own view of a tag
  // name decides; inside words or other names nothing changes.
  void metaAndLinkElementsAreInert_data() {
    QTest::addColumn<QByteArray>("html");
    QTest::addColumn<bool>("allowRemote");
    QTest::addColumn<QString>("body");
    // A neutralized tag gets x- before its name, keeping the name's case and every attribute; the
    // browser then sees an unknown element.
    QTest::newRow("refresh") << QByteArray("<meta http-equiv=\"refresh\" content=\"0;url=http://x.example/\">") << false
                             << "<x-meta http-equiv=\"refresh\" content=\"0;url=http://x.example/\">";
    // A newline, tab or slash can end the tag name, and any letter case matches. Allowing remote
    // content does not exempt a refresh.
    QTest::newRow("refresh, remote allowed") << QByteArray("<META\nhttp-equiv=refresh content=0;http://x.example/>")
                                             << true << "<x-META\nhttp-equiv=refresh content=0;http://x.example/>";
    QTest::newRow("prefetch switch") << QByteArray("<meta/http-equiv=\"x-dns-prefetch-control\" content=\"on\">")
                                     << false << "<x-meta/http-equiv=\"x-dns-prefetch-control\" content=\"on\">";
    QTest::newRow("resource hints") << QByteArray("<link rel=preconnect href=https://t.example><LiNk\trel=dns-prefetch>")
                                    << false << "<x-link rel=preconnect href=https://t.example><x-LiNk\trel=dns-prefetch>";
    // A stylesheet link passes through unchanged when remote content is allowed; only the hinting
    // kinds of link are renamed.
    QTest::newRow("style sheet, remote allowed") << QByteArray("<link rel=\"stylesheet\" href=\"https://s.example/a.css\">")
                                                 << true << "<link rel=\"stylesheet\" href=\"https://s.example/a.css\">";
    // Tag names that merely begin with meta or link, and those words in text, stay untouched.
    QTest::newRow("other names") << QByteArray("<metadata>x</metadata><linked> <p>meta link</p>") << false
                                 << "<metadata>x</metadata><linked> <p>meta link</p>";
  }
  void metaAndLinkElementsAreInert() {
    QFETCH(QByteArray, html);
    QFETCH(bool, allowRemote);
    QFETCH(QString, body);
    // The charset parameter makes the HTML part decode as UTF-8.
    const ui::ReaderPage page = ui::makePage(mail("text/html; charset=utf-8", html).get(), false, allowRemote);
    QCOMPARE(bodyOf(page.html), body);
  }

  void noMessageGivesAnEmptyPlainPage() {
    // A null message is accepted: makePage gives the empty plain page, and hasHtmlBody reports
    // false.
    QCOMPARE(bodyOf(ui::makePage(nullptr, true, false).html), QStringLiteral("<div class=\"plain\"></div>"));
    QVERIFY(!ui::hasHtmlBody(nullptr));
  }

  void inlineImages_data() {
    QTest::addColumn<QByteArray>("html");
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QByteArray>("cid");
    QTest::addColumn<QString>("expected");
    // The cid: URL is replaced in place by a data: URL built from the part's type and its base64
    // text, keeping the quotes and spacing around it.
    QTest::newRow("double quotes") << QByteArray("<img src=\"cid:logo@x\">") << QByteArray("image/png")
                                   << QByteArray("<logo@x>") << "<img src=\"data:image/png;base64,iVBORw0KGgo=\">";
    // Matching ignores the case of the tag and attribute, spaces around =, and missing quotes.
    QTest::newRow("no quotes, upper case") << QByteArray("<IMG SRC = cid:logo@x>") << QByteArray("image/png")
                                           << QByteArray("<logo@x>") << "<IMG SRC = data:image/png;base64,iVBORw0KGgo=>";
    // The Content-ID without angle brackets still matches, and the part's own type goes into the
    // data: URL.
    QTest::newRow("single quotes, no brackets") << QByteArray("<img src='cid:logo'>") << QByteArray("image/gif")
                                                << QByteArray("logo") << "<img src='data:image/gif;base64,iVBORw0KGgo='>";
    // A cid with no matching part, or a part whose type is not an image, keeps its src unchanged.
    QTest::newRow("unmatched stays") << QByteArray("<img src=\"cid:other\">") << QByteArray("image/png")
                                     << QByteArray("<logo>") << "<img src=\"cid:other\">";
    QTest::newRow("not an image stays") << QByteArray("<img src=\"cid:logo\">") << QByteArray("text/html")
                                        << QByteArray("<logo>") << "<img src=\"cid:logo\">";
    // The empty expected string sends this row to the separate checks in inlineImages, because
    // more than one outcome is accepted there.
    QTest::newRow("crafted type cannot end the attribute")
        << QByteArray("<img src=\"cid:logo\">") << QByteArray("image/png\" onerror=\"alert(1)")
        << QByteArray("<logo>") << "";
  }
  void inlineImages() {
    QFETCH(QByteArray, html);
    QFETCH(QByteArray, type);
    QFETCH(QByteArray, cid);
    QFETCH(QString, expected);
    const auto m = related(html, type, cid);
    const QString body = bodyOf(ui::makePage(m.get(), false, false).html).trimmed();
    // Either the src stays as the cid, or it is replaced without any onerror. In both cases the
    // body must hold exactly two double quotes, those of src, so the quote inside the part's type
    // never reached the page.
    if (expected.isEmpty()) {
      QVERIFY2(!body.contains(QLatin1String("onerror")) || body == QLatin1String("<img src=\"cid:logo\">"),
               qPrintable(body));
      QVERIFY(body.count(QLatin1Char('"')) == 2);
    } else {
      QCOMPARE(body, expected);
    }
  }

  void inlineImageIsNotRemote() {
    // An image resolved from the message's own parts counts neither as remote nor as a tracker,
    // even at 1×1.
    const auto m = related("<img src=\"cid:logo\" width=1 height=1>", "image/png", "<logo>");
    const ui::ReaderPage page = ui::makePage(m.get(), false, false);
    QCOMPARE(page.remoteImages, 0);
    QCOMPARE(page.trackers, 0);
  }

  // An img counts as remote when its src is an http or https URL. It also counts as a tracker when
  // it is sized 0 or 1 (px optional) or its URL matches one of the tracking patterns the rows use.
  void remoteImagesAndTrackers_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("images");
    QTest::addColumn<int>("trackers");
    QTest::newRow("none") << "<p>x</p><img src=\"data:image/png;base64,AA\">" << 0 << 0;
    QTest::newRow("three plain") << "<img src=\"https://a/1.png\"><img src='http://a/2.png'><IMG alt=x SRC=https://a/3>"
                                 << 3 << 0;
    QTest::newRow("height 1") << "<img src=\"https://a/x.png\" height=\"1\">" << 1 << 1;
    QTest::newRow("width 0 unquoted") << "<img width=0 src=https://a/x.png>" << 1 << 1;
    QTest::newRow("1px") << "<img src=https://a/x.png width=1px>" << 1 << 1;
    QTest::newRow("width 10 is no tracker") << "<img src=https://a/x.png width=10 height=12>" << 1 << 0;
    // An image that is both pixel-sized and has a tracking-looking URL is still one tracker, not
    // two.
    QTest::newRow("keyword and size count once") << "<img src=\"https://t/open.gif\" width=\"1\" height=\"1\">" << 1 << 1;
    // Seven remote images, of which all but plain.png count as trackers, giving 7 and 6.
    QTest::newRow("keywords") << "<img src=https://x/track/a><img src=https://x/b?pixel><img src=https://x/o/c>"
                                 "<img src=https://x.list-manage.com/track/open><img src=https://sendgrid.net/x>"
                                 "<img src=https://x/beacon><img src=https://x/plain.png>"
                              << 7 << 6;
    // Only img tags count; links and iframes pointing at remote URLs do not.
    QTest::newRow("not an image") << "<a href=\"https://track.example/\">x</a><iframe src=https://a/></iframe>" << 0 << 0;
    QTest::newRow("data src") << "<img src=\"data:image/png;base64,https://\">" << 0 << 0;
    // A tag that never reaches its closing > is not counted.
    QTest::newRow("unclosed tag") << "<img src=https://a/x.png" << 0 << 0;
    // A stray "<img " with no > is skipped, and the next "<img" starts the tag that counts.
    QTest::newRow("img inside an unclosed tag") << "<img <img src=https://a/x.png>" << 1 << 0;
  }
  void remoteImagesAndTrackers() {
    QFETCH(QString, body);
    QFETCH(int, images);
    QFETCH(int, trackers);
    // Calls countRemoteImages directly on body HTML, with no page built.
    const ui::RemoteCount count = ui::countRemoteImages(body);
    QCOMPARE(count.images, images);
    QCOMPARE(count.trackers, trackers);
  }

  void escapedTagsInPlainTextNeverCount() {
    // The plain-text body is escaped before counting, so the tag is text rather than an element
    // and no image is counted.
    const auto m = mail("text/plain", "<img src=\"https://a/x.png\" height=1>");
    const ui::ReaderPage page = ui::makePage(m.get(), false, false);
    QCOMPARE(page.remoteImages, 0);
  }

  // A body built to make a backtracking scan quadratic is counted in linear time.
  void hostileBodyIsCountedQuickly() {
    // 200000 unclosed "<img " openings, one complete tag, then 200000 "<img src" that never close.
    // Only the tag reaching > counts. A scan that looked ahead from each opening to the end would
    // take on the order of 200000 × 200000 steps.
    const QString body = QStringLiteral("<img ").repeated(200000) + QStringLiteral("src=https://a/x.png>") +
                         QStringLiteral("<img src").repeated(200000);
    const ui::RemoteCount count = ui::countRemoteImages(body);
    QCOMPARE(count.images, 1);
  }

  void bannerTexts_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<int>("images");
    QTest::addColumn<int>("trackers");
    QTest::addColumn<QString>("text");
    // With no trackers only images are named; otherwise trackers come first, then images.
    QTest::newRow("fr") << "fr" << 3 << 0 << "3 image(s) distante(s) bloquée(s)";
    QTest::newRow("en") << "en" << 3 << 0 << "3 remote image(s) blocked";
    QTest::newRow("fr trackers") << "fr" << 4 << 1 << "1 traqueur(s) et 4 image(s) bloqués";
    QTest::newRow("en trackers") << "en" << 4 << 2 << "2 tracker(s) and 4 image(s) blocked";
  }
  void bannerTexts() {
    QFETCH(QString, lang);
    QFETCH(int, images);
    QFETCH(int, trackers);
    QFETCH(QString, text);
    // bannerText reads the language from the shared settings, so each row sets it first. The
    // change stays for the tests after this one.
    velun::Settings::instance().update({.lang = lang});
    QCOMPARE(ui::bannerText(images, trackers), text);
  }

  // Below 1024 bytes the size is shown in bytes, then in rounded kibibytes, and from 1048576 in
  // mebibytes with one decimal. The units stay o, Ko and Mo even in English. Example: 3000/1024 ≈
  // 2.93 shows as 3 Ko, and 1048575/1024 ≈ 1023.999 shows as 1024 Ko rather than switching unit.
  void sizes_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << qint64(0) << "0 o";
    QTest::newRow("512") << qint64(512) << "512 o";
    QTest::newRow("1023") << qint64(1023) << "1023 o";
    QTest::newRow("1024") << qint64(1024) << "1 Ko";
    QTest::newRow("3000") << qint64(3000) << "3 Ko";
    QTest::newRow("1048575") << qint64(1048575) << "1024 Ko";
    QTest::newRow("1048576") << qint64(1048576) << "1.0 Mo";
    QTest::newRow("1572864") << qint64(1572864) << "1.5 Mo";
  }
  void sizes() {
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    velun::Settings::instance().update({.lang = QStringLiteral("en")});
    QCOMPARE(ui::_size(bytes), text);
  }

  // French puts the day before a lowercase month name, English puts the capitalised month first.
  // Both then add a comma and a 24-hour time with zero-padded hours and minutes.
  void fullDates_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QDateTime>("date");
    QTest::addColumn<QString>("text");
    const QDateTime march(QDate(2026, 3, 5), QTime(9, 7));
    QTest::newRow("fr") << "fr" << march << "5 mars 2026, 09:07";
    QTest::newRow("en") << "en" << march << "March 5, 2026, 09:07";
    QTest::newRow("fr december evening") << "fr" << QDateTime(QDate(2025, 12, 31), QTime(23, 59)) << "31 décembre 2025, 23:59";
  }
  void fullDates() {
    QFETCH(QString, lang);
    QFETCH(QDateTime, date);
    QFETCH(QString, text);
    velun::Settings::instance().update({.lang = lang});
    QCOMPARE(ui::_fullDate(date), text);
  }
};

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, with no widgets.
QTEST_GUILESS_MAIN(TstReaderPage)
#include "tst_reader_page.moc"
