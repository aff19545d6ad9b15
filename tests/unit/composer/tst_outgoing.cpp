// The outgoing message: reply rules, inline images, and whole messages built from drafts,
// checked by parsing what was built.
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>
#include <ctime>

#include "app/mail/mail_hub.h"
#include "app/settings.h"
#include "app/ui/composer/address.h"
#include "app/ui/composer/outgoing.h"
#include "platform/mail/mime/mime_part.h"
#include "tests/support/test_support.h"
#include "tests/unit/hub_fake/hub_fixture.h"
#include "tests/unit/net/task_wait.h"

using namespace velun;
using namespace velun::composer;
using platform::mail::BodyPart;
using platform::mail::MimePart;
namespace rt = platform::richtext;

namespace {

// The fixed local instant is given to freshHub in init, so the hub runs against this clock rather
// than the wall clock.
const QDateTime kNow(QDate(2026, 12, 14), QTime(10, 0), Qt::LocalTime);

// Reads a stored message from the compose folder of the test fixtures and parses it as received
// mail.
MimeMessagePtr fixture(const QString &name) {
  return MimeMessage::parse(testsupport::readFile(testsupport::fixturesDir() + QStringLiteral("/compose/") + name));
}

// A blank line and a body end the header block, so headers-only input parses as a full message.
MimeMessagePtr headersOnly(const QByteArray &headers) { return MimeMessage::parse(headers + "\r\nbody\r\n"); }

// Each address is written with fmtAddr and the results are joined with ", ", so whole lists
// compare as one string; an empty list gives "".
QString addresses(const QList<MailAddress> &list) {
  QStringList out;
  for (const MailAddress &a : list) out << fmtAddr(a);
  return out.join(QStringLiteral(", "));
}

// "multipart/mixed(multipart/alternative(text/plain,text/html),image/png)"
QString shape(const BodyPart &p) {
  QString s = p.type + u'/' + p.subtype;
  // A leaf ends the recursion; parents list their children in order inside parentheses.
  if (p.children.isEmpty()) return s;
  QStringList kids;
  for (const BodyPart &c : p.children) kids << shape(c);
  return s + u'(' + kids.join(u',') + u')';
}

// Content ids carry the time: "img2.1765700000000000@velun" reads "img2@velun".
QString withoutTimes(QString html) {
  // The capture keeps "imgN" and drops the dot and the digits before "@velun"; the pattern is
  // static, so it is compiled only once.
  static const QRegularExpression times(QStringLiteral("(img\\d+)\\.\\d+@velun"));
  return html.replace(times, QStringLiteral("\\1@velun"));
}

template <typename T>
T val(const std::optional<T> &o) {
  // A missing value becomes a default-constructed T (empty string, empty array or 0), so absent
  // headers or parts compare as empty instead of throwing.
  return o.value_or(T());
}

QString writeFile(const QString &dir, const QString &name, const QByteArray &bytes) {
  const QString path = dir + u'/' + name;
  QFile f(path);
  // A failed open or a short write stops the whole run with qFatal, because every later check
  // would depend on that file.
  if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) qFatal("cannot write %s", qPrintable(path));
  return path;
}

}  // namespace

// init and cleanup wrap every slot and every data row, so server, account and dir are fresh for
// each case.
class TestOutgoing : public QObject {
  Q_OBJECT

  std::shared_ptr<hubfake::FakeMailServer> server;
  AccountPtr account;
  // A temporary folder for this test, holding the files that drafts attach or embed.
  QString dir;

  // The smallest sendable draft: this account and one To address; each test changes only the
  // fields it checks.
  Draft draft() {
    Draft d;
    d.accountId = account->id;
    d.to = QStringLiteral("Bob <bob@example.org>");
    return d;
  }
  // The built message, rendered and read back as a receiver would.
  MimeMessagePtr build(const Draft &d) {
    // buildMessage returns a task that is awaited here. The result is rendered to bytes and parsed
    // again, so the checks see what a receiver would get rather than the builder's objects.
    const MimeMessagePtr built = tasktest::await(buildMessage(d));
    return MimeMessage::parse(built->render());
  }
  // Wraps a parsed message as a listed message of this account; the middle argument is null.
  MsgPtr msgOf(MimeMessagePtr mime) { return std::make_shared<Msg>(account, nullptr, std::move(mime)); }

 private Q_SLOTS:
  void init() {
    server = std::make_shared<hubfake::FakeMailServer>();
    // The factory ignores both of its arguments and returns the server created just above. Every
    // connection the hub opens therefore reaches this one fake, and the lambda reads the member
    // when it is called.
    hubfake::freshHub(kNow, [this](const auto &, const auto &) { return server; });
    account = hubfake::addFakeAccount(QStringLiteral("a"));
    account->name = QStringLiteral("Me");
    // The signature is cleared so built messages contain none unless a test sets one.
    account->signature.clear();
    dir = testsupport::makeTempDir(QStringLiteral("outgoing"));
  }
  void cleanup() { hubfake::resetMailState(); }

  void subject_data() {
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("reply");
    // A known prefix is kept exactly as written, with its own case.
    QTest::newRow("known prefix kept") << "RE: plans" << "RE: plans";
    QTest::newRow("non-latin prefix kept") << QString::fromUtf8("回复: x") << QString::fromUtf8("回复: x");
    // A leading [tag] is dropped when a known prefix follows it.
    QTest::newRow("tag before a prefix dropped") << "[team] AW: plans" << "AW: plans";
    QTest::newRow("tag and prefix without blanks") << "[a]Re:x" << "Re:x";
    // When the word after the tag is not a known prefix, the whole subject, tag included, gets
    // "Re: " in front.
    QTest::newRow("tag before an unknown word") << "[team] Note: x" << "Re: [team] Note: x";
    QTest::newRow("unknown prefix") << "Fwd: plans" << "Re: Fwd: plans";
    // The prefix must touch the colon: "Re :" is not recognised, so it gets another "Re: ".
    QTest::newRow("prefix is not trimmed") << "Re : plans" << "Re: Re : plans";
    QTest::newRow("no colon") << "plans" << "Re: plans";
    // An empty subject still becomes "Re: ".
    QTest::newRow("empty") << "" << "Re: ";
  }
  void subject() {
    QFETCH(QString, subject);
    QFETCH(QString, reply);
    QCOMPARE(replySubject(subject), reply);
  }

  void reply_data() {
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<bool>("all");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("cc");
    QTest::addColumn<QString>("from");
    // The own address appears in To with a name and in a different letter case.
    const QByteArray usual = "From: Ann <ann@example.org>\r\nTo: Me <ME@Example.org>, bob@example.org\r\n"
                             "Cc: cy@example.org\r\nSubject: x\r\n";
    QTest::newRow("to the sender") << usual << false << "Ann <ann@example.org>" << "" << "Me <ME@Example.org>";
    // Reply-all adds the other To recipients to the sender, leaves out the own address, and keeps
    // Cc.
    QTest::newRow("to all") << usual << true << "Ann <ann@example.org>, bob@example.org" << "cy@example.org"
                            << "Me <ME@Example.org>";
    // Reply-To replaces From as the target, and Sender plays no part.
    QTest::newRow("reply-to wins") << QByteArray("Reply-To: list@example.org\r\nSender: s@example.org\r\n") + usual
                                   << false << "list@example.org" << "" << "Me <ME@Example.org>";
    QTest::newRow("sender is never a reply target")
        << QByteArray("Sender: list-bounces@example.org\r\n") + usual << false << "Ann <ann@example.org>" << ""
        << "Me <ME@Example.org>";
    const QByteArray mine = "From: Me <me@example.org>\r\nTo: bob@example.org\r\nCc: cy@example.org\r\n";
    // For one's own message, the reply goes to that message's To instead of back to oneself.
    QTest::newRow("own message") << mine << false << "bob@example.org" << "" << "Me <me@example.org>";
    QTest::newRow("own message, to all") << mine << true << "bob@example.org" << "cy@example.org"
                                         << "Me <me@example.org>";
    // Every form of the own address is removed from To and Cc, whatever its case; all three Cc
    // forms are dropped here.
    QTest::newRow("own addresses out of To and Cc")
        << QByteArray("From: ann@example.org\r\nTo: bob@example.org, Me <me@example.org>\r\n"
                      "Cc: me@example.org, ME@example.org, cy@example.org\r\n")
        << true << "ann@example.org, bob@example.org" << "cy@example.org" << "Me <me@example.org>";
    QTest::newRow("own address in Cc only") << QByteArray("From: ann@example.org\r\nCc: ME@example.org\r\n") << true
                                            << "ann@example.org" << "" << "ME@example.org";
    // When the source went only to oneself, the reply goes back to oneself rather than to nobody.
    QTest::newRow("to oneself only, to all") << QByteArray("From: Me <me@example.org>\r\nTo: me@example.org\r\n")
                                             << true << "Me <me@example.org>" << "" << "Me <me@example.org>";
    QTest::newRow("to oneself only") << QByteArray("From: me@example.org\r\nTo: Me <me@example.org>\r\n") << false
                                     << "me@example.org" << "" << "me@example.org";
    // When the own address appears nowhere in the source, From is the identity passed in.
    QTest::newRow("own address nowhere") << QByteArray("From: ann@example.org\r\n") << false << "ann@example.org" << ""
                                         << "Me <me@example.org>";
  }
  void reply() {
    QFETCH(QByteArray, headers);
    QFETCH(bool, all);
    QFETCH(QString, to);
    QFETCH(QString, cc);
    QFETCH(QString, from);
    const ReplyStart r = prepareReply(*headersOnly(headers), {QStringLiteral("Me"), QStringLiteral("me@example.org")}, all);
    QCOMPARE(addresses(r.to), to);
    QCOMPARE(addresses(r.cc), cc);
    QCOMPARE(fmtAddr(r.from), from);
  }

  void replySubjectAndReferences_data() {
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QString>("subject");  // "none" when absent
    QTest::addColumn<QString>("inReplyTo");
    QTest::addColumn<QString>("references");
    QTest::newRow("id and references")
        << QByteArray("From: a@x.org\r\nSubject: plans\r\nMessage-ID: <m@x>\r\nReferences: <r1@x> <r2@x>\r\n")
        << "Re: plans" << "<m@x>" << "<r1@x> <r2@x> <m@x>";
    QTest::newRow("id alone") << QByteArray("From: a@x.org\r\nSubject: RE: plans\r\nMessage-ID: <m@x>\r\n")
                              << "RE: plans" << "<m@x>" << "<m@x>";
    // Without a Subject the optional stays empty, shown here as "none". Without a Message-ID,
    // In-Reply-To is empty and References is copied unchanged.
    QTest::newRow("no id, no subject") << QByteArray("From: a@x.org\r\nReferences: <r1@x>\r\n") << "none" << ""
                                       << "<r1@x>";
  }
  void replySubjectAndReferences() {
    QFETCH(QByteArray, headers);
    QFETCH(QString, subject);
    QFETCH(QString, inReplyTo);
    QFETCH(QString, references);
    const ReplyStart r = prepareReply(*headersOnly(headers), {QString(), QStringLiteral("me@example.org")}, false);
    QCOMPARE(r.subject.value_or(QStringLiteral("none")), subject);
    QCOMPARE(r.references.inReplyTo, inReplyTo);
    QCOMPARE(r.references.references, references);
  }

  // Only <, > and & are escaped; double quotes and apostrophes pass through unchanged.
  void escaping() { QCOMPARE(escape(QStringLiteral("a<b>&\"c'")), QStringLiteral("a&lt;b&gt;&amp;\"c'")); }

  void images() {
    const QString png = writeFile(dir, QStringLiteral("pic.PNG"), "png-bytes");
    const QString jpg = writeFile(dir, QStringLiteral("photo.jpg"), "jpg-bytes");
    const QString quoted = writeFile(dir, QStringLiteral("quoted.png"), "never read");
    const QString other = writeFile(dir, QStringLiteral("other.png"), "not a picture of the editor");
    // Arguments map %1 to png, %2 to jpg, %3 to dir, %4 to quoted and %5 to other. Sources that
    // are not inlined include an https link, a cid reference, a data URL that is not an image, a
    // listed file that does not exist, and an existing file that is not listed.
    const QString html = QStringLiteral("<img src=\"data:image/gif;base64,R0lG\">"
                                        "<img SRC = 'file://%1'>"
                                        "<img src=\"%2\">"
                                        "<img src=\"https://x.org/a.png\"><img src=\"cid:abc@x\">"
                                        "<img src=\"%3/missing.png\"><img src=\"data:text/plain,plain\">"
                                        "<img src=\"%5\">"
                                        "|<img src=\"%4\"><img src=\"data:image/png;base64,cG5n\">")
                             .arg(png, jpg, dir, quoted, other);
    // Only paths in this set may be read: other.png exists but stays as written, and missing.png
    // is listed but absent, so its tag is left unchanged without an error.
    const QSet<QString> pictures{png, jpg, dir + QStringLiteral("/missing.png"), quoted};
    // The second argument is the index of '|'. A listed file after it (quoted.png) is neither
    // inlined nor read, yet the image data URL after it still becomes img4.
    const InlinedHtml out = tasktest::await(inlineImages(html, html.indexOf(u'|'), pictures));
    // Content ids are numbered in document order across the whole string, and the SRC written in
    // upper case with blanks and single quotes is still rewritten.
    QCOMPARE(withoutTimes(out.html),
             QStringLiteral("<img src=\"cid:img1@velun\"><img src=\"cid:img2@velun\"><img src=\"cid:img3@velun\">"
                            "<img src=\"https://x.org/a.png\"><img src=\"cid:abc@x\">"
                            "<img src=\"%1/missing.png\"><img src=\"data:text/plain,plain\">"
                            "<img src=\"%3\">"
                            "|<img src=\"%2\"><img src=\"cid:img4@velun\">")
                 .arg(dir, quoted, other));
    QCOMPARE(out.images.size(), 4);
    const QList<QPair<QByteArray, QString>> expected = {
        {"GIF", "image/gif"}, {"png-bytes", "image/png"}, {"jpg-bytes", "image/jpeg"}, {"png", "image/png"}};
    for (int i = 0; i < 4; ++i) {
      QCOMPARE(out.images[i].data, expected[i].first);
      QCOMPARE(out.images[i].mediaType, expected[i].second);
      // Every collected image is referenced by its cid in the rewritten HTML.
      QVERIFY(out.html.contains(QStringLiteral("cid:") + out.images[i].contentId));
    }
  }

  void imageFailures_data() {
    QTest::addColumn<QString>("src");
    QTest::newRow("invalid base64") << "data:image/png;base64,@@@";
    QTest::newRow("file that cannot be read") << "/proc/self/mem";
  }
  void imageFailures() {
    QFETCH(QString, src);
    const QString html = QStringLiteral("<img src=\"%1\">").arg(src);
    // The path is listed in the allowed set and the boundary is the end of the string, so the
    // throw can only come from decoding or reading the source.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, tasktest::await(inlineImages(html, html.size(), {src})));
  }

  // Script, style and head elements leave the quote as the pattern
  // "<(script|style|head)[^>]*>[\s\S]*?</\1>" (any case) would remove them.
  void quoteCleaning_data() {
    QTest::addColumn<QString>("body");
    QTest::newRow("each kind, any case") << "<HEAD><title>t</title></head>a<Script x>1</SCRIPT>b<style>p{}</style>c";
    QTest::newRow("shortest match") << "<script>1</script>keep<script>2</script>";
    // An opener needs only the name followed by anything up to '>', so "<header>" opens a head
    // element closed by "</head>", and "<scripts>" pairs with "</script>".
    QTest::newRow("a longer name still opens") << "<header>x</head>y<scripts>z</script>";
    QTest::newRow("closing tag must match") << "<style>a</script>b</style>c";
    // "<script" has no closer of its own and stays in place, while the complete style element
    // after it is still removed, leaving "<script b".
    QTest::newRow("unclosed opener, later element") << "<script <style>a</style>b";
    QTest::newRow("unclosed only") << "<style>never closed<head>";
    QTest::newRow("no > at all") << "x<script";
    // The lazy match runs from "<head>" to the first "</head>", taking the inner style element
    // with it and leaving "rest".
    QTest::newRow("nested") << "<head><style>a</style></head>rest";
  }
  void quoteCleaning() {
    QFETCH(QString, body);
    static const QRegularExpression pattern(QStringLiteral("<(script|style|head)[^>]*>[\\s\\S]*?</\\1>"),
                                            QRegularExpression::CaseInsensitiveOption);
    // The expected text is produced by the very pattern stated above, so each row checks the
    // builder against that rule.
    const QString expected = QString(body).remove(pattern);
    Draft d = draft();
    // The source has only an HTML part, so its body is what ends up inside the blockquote.
    d.orig = msgOf(MimeMessage::parse("From: ann@example.org\r\nContent-Type: text/html\r\n\r\n" + body.toUtf8()));
    const QString html = val(build(d)->textHtml());
    const QString open = QStringLiteral("padding-left:1ex\">");
    const qsizetype start = html.indexOf(open) + open.size();
    // The quote is the text between the end of the blockquote's opening tag and the last
    // "</blockquote>".
    QCOMPARE(html.mid(start, html.lastIndexOf(QStringLiteral("</blockquote>")) - start), expected);
  }

  // Unclosed script, style and head openers in quoted mail: a backtracking pattern would scan
  // to the end from each of them.
  void hostileQuote() {
    // Three openers without closers, repeated 100000 times.
    const QByteArray body = QByteArray("<style><head><script ").repeated(100000);
    Draft d = draft();
    d.orig = msgOf(MimeMessage::parse("From: ann@example.org\r\nContent-Type: text/html\r\n\r\n" + body));
    const MimeMessagePtr m = build(d);
    // The end of the body must survive in the quote, which shows that the build finishes and keeps
    // openers that have no closers.
    QVERIFY(val(m->textHtml()).contains(QString::fromLatin1(body.right(100))));
  }

  void emptyHtmlDraft() {
    Draft d = draft();
    d.html = true;
    d.bcc = QStringLiteral("hidden@example.org");
    // A Cc made only of separators and blanks yields no Cc header at all.
    d.cc = QStringLiteral(" ; ");
    const MimeMessagePtr m = build(d);
    QCOMPARE(shape(*m->bodyStructure()), QStringLiteral("multipart/alternative(text/plain,text/html)"));
    // An empty HTML draft still has a plain part, which holds one line break.
    QCOMPARE(val(m->textPlain()), QStringLiteral("\n"));
    QCOMPARE(val(m->textHtml()), QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\"></head><body "
                                           "style=\"font-family:Segoe UI,Arial,sans-serif;font-size:14px\">"
                                           "<p><br></p></body></html>"));
    QCOMPARE(addresses(m->from()), QStringLiteral("Me <a@example.org>"));
    QCOMPARE(addresses(m->to()), QStringLiteral("Bob <bob@example.org>"));
    // Bcc is written into the built message.
    QCOMPARE(addresses(m->bcc()), QStringLiteral("hidden@example.org"));
    QVERIFY(!m->header("Cc"));
    QCOMPARE(val(m->subject()), QString());
    QVERIFY(!m->header("In-Reply-To"));
    // The Message-ID ends with the domain of the account's address.
    QVERIFY(m->messageId().endsWith(QStringLiteral("@example.org>")));
  }

  void plainDraft() {
    Draft d = draft();
    d.text = QStringLiteral("1 < 2 & \"so\"\nbye");
    const MimeMessagePtr m = build(d);
    QCOMPARE(val(m->textPlain()), d.text);
    // A plain draft also gets an HTML part: the text is escaped and wrapped in a pre-wrap div,
    // while the plain part keeps it unchanged.
    QVERIFY(val(m->textHtml()).contains(
        QStringLiteral("<div style=\"white-space:pre-wrap;font-family:Segoe UI,Arial,sans-serif\">"
                       "1 &lt; 2 &amp; \"so\"\nbye</div>")));
  }

  void signature_data() {
    QTest::addColumn<QString>("signature");
    QTest::addColumn<bool>("isHtml");
    QTest::addColumn<bool>("wanted");
    QTest::addColumn<QString>("htmlPart");  // "" : no signature in the message
    QTest::addColumn<QString>("plainPart");
    // An HTML signature goes in unescaped after "-- <br>". Its plain form turns each <br> variant
    // into a line break and strips tags, but leaves entities such as &amp; unchanged.
    QTest::newRow("html") << "<b>Ann</b><br/>ACME &amp; co<BR >" << true << true
                          << "<br><div class=\"velun-signature\">-- <br><b>Ann</b><br/>ACME &amp; co<BR ></div>"
                          << "hi\n\n-- \nAnn\nACME &amp; co";
    // A text signature is escaped for HTML, and its line breaks are kept by the pre-wrap style.
    QTest::newRow("text") << "Ann <ann@x.org>" << false << true
                          << "<br><div style=\"white-space:pre-wrap\">-- \nAnn &lt;ann@x.org&gt;</div>"
                          << "hi\n\n-- \nAnn <ann@x.org>";
    // A signature of blanks only adds nothing, even when it is wanted.
    QTest::newRow("only blanks") << " \n\t" << true << true << "" << "hi";
    QTest::newRow("not wanted") << "Ann" << false << false << "" << "hi";
  }
  void signature() {
    QFETCH(QString, signature);
    QFETCH(bool, isHtml);
    QFETCH(bool, wanted);
    QFETCH(QString, htmlPart);
    QFETCH(QString, plainPart);
    account->signature = signature;
    account->signatureHtml = isHtml;
    Draft d = draft();
    d.text = QStringLiteral("hi");
    d.withSignature = wanted;
    const MimeMessagePtr m = build(d);
    QCOMPARE(val(m->textPlain()), plainPart);
    const QString html = val(m->textHtml());
    // With no signature, the HTML must not contain the "-- " separator anywhere.
    if (htmlPart.isEmpty())
      QVERIFY(!html.contains(QStringLiteral("-- ")));
    else
      QVERIFY2(html.contains(htmlPart + QStringLiteral("</body>")), qPrintable(html));
  }

  // The plain form of an HTML signature is what the patterns "<br\s*/?>" (to a line break, any
  // case) and then "<[^>]+>" (removed) leave, trimmed.
  void plainSignatureForms_data() {
    QTest::addColumn<QString>("signature");
    QTest::newRow("break forms") << "a<br>b<BR/>c<br \t/>d<Br\n>e";
    // Blanks are allowed only before the slash, so "<br / >" is not a break and is removed as a
    // tag. "<brx>" is removed the same way, and the trailing "<br" has no '>' and stays.
    QTest::newRow("not a break") << "a<br / >b<brx>c<br";
    // "< 2 >" matches "<[^>]+>" and is removed, so "1 < 2 > 0" becomes "1  0".
    QTest::newRow("angle brackets in text") << "1 < 2 > 0, x <<b>y, a<>b";
    // Once tags are removed and the result is trimmed, nothing is left, so the plain part ends at
    // "-- \n".
    QTest::newRow("only tags and blanks") << " <p> </p> ";
    QTest::newRow("unclosed tag") << "Ann<i";
  }
  void plainSignatureForms() {
    QFETCH(QString, signature);
    static const QRegularExpression br(QStringLiteral("<br\\s*/?>"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression tag(QStringLiteral("<[^>]+>"));
    const QString expected = QString(signature).replace(br, QStringLiteral("\n")).remove(tag).trimmed();
    account->signature = signature;
    account->signatureHtml = true;
    Draft d = draft();
    const QString plain = val(build(d)->textPlain());
    // The draft text is empty, so the two line breaks and the separator start the plain part.
    QCOMPARE(plain, QStringLiteral("\n\n-- \n") + expected);
  }

  void replyQuote_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("htmlHeader");
    QTest::addColumn<QString>("plainHeader");
    // The HTML header escapes the angle brackets of the sender; the plain header keeps them.
    QTest::newRow("en") << "en" << "On 2026-11-05 14:07:00.000, Ann Lee &lt;ann@example.org&gt; wrote :"
                        << "On 2026-11-05 14:07:00.000, Ann Lee <ann@example.org> wrote :";
    QTest::newRow("fr") << "fr" << QString::fromUtf8("Le 2026-11-05 14:07:00.000, Ann Lee &lt;ann@example.org&gt; a écrit :")
                        << QString::fromUtf8("Le 2026-11-05 14:07:00.000, Ann Lee <ann@example.org> a écrit :");
  }
  void replyQuote() {
    QFETCH(QString, lang);
    QFETCH(QString, htmlHeader);
    QFETCH(QString, plainHeader);
    // The language is set before building; the wording of the quote header follows it.
    Settings::instance().update({.lang = lang});
    Draft d = draft();
    d.text = QStringLiteral("Yes.");
    d.subject = QStringLiteral("About the plans");
    d.orig = msgOf(fixture(QStringLiteral("reply-source.eml")));
    const MimeMessagePtr m = build(d);

    QCOMPARE(val(m->subject()), d.subject);  // as typed: the reply rule only fills the composer
    QCOMPARE(m->inReplyTo(), QStringLiteral("<src-1@example.org>"));
    // References is the source's References with its Message-ID appended.
    QCOMPARE(m->references(), QStringLiteral("<root@example.org> <src-1@example.org>"));
    // Each line of the source's plain text is quoted with "> " after the header line.
    QCOMPARE(val(m->textPlain()), QStringLiteral("Yes.\n\n") + plainHeader + QStringLiteral("\n> Line one\n> Line two"));
    const QString html = withoutTimes(val(m->textHtml()));
    // The source HTML is placed inside the blockquote with its own html and body tags. One image
    // reference is rewritten to cid:img1@velun, and the path reference is left as written.
    QVERIFY2(html.contains(QStringLiteral("</div><br><div>") + htmlHeader +
                           QStringLiteral("</div><blockquote style=\"margin:0 0 0 .8ex;border-left:2px solid "
                                          "#00B8E6;padding-left:1ex\"><html><body><p>Hello</p>"
                                          "<img src=\"/etc/passwd\"><img src=\"cid:img1@velun\"></body></html>"
                                          "</blockquote></body></html>")),
             qPrintable(html));
    // The embedded image of the quote travels inline; the local path in it is never read.
    QCOMPARE(shape(*m->bodyStructure()),
             QStringLiteral("multipart/mixed(multipart/alternative(text/plain,text/html),image/gif)"));
  }

  void htmlOnlySourceQuote() {
    Draft d = draft();
    d.orig = msgOf(fixture(QStringLiteral("html-only.eml")));
    const MimeMessagePtr m = build(d);
    // With an HTML-only source, the plain quote is a single "> " line under the header.
    QCOMPARE(val(m->textPlain()), QStringLiteral("\n\nOn null, ann@example.org wrote :\n> "));
    QVERIFY(val(m->textHtml()).contains(QStringLiteral("<blockquote style=\"margin:0 0 0 .8ex;border-left:2px solid "
                                                   "#00B8E6;padding-left:1ex\"><p>Just <b>HTML</b></p>\n</blockquote>")));
    QVERIFY(!m->header("In-Reply-To"));
  }

  void forward_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("plainHeader");
    QTest::newRow("fr") << "fr"
                        << QString::fromUtf8("---------- Message transféré ----------\nDe : Ann Lee <ann@example.org>\n"
                                             "Date : 2026-11-05 14:07:00.000\nObjet : Report <draft>\n");
    QTest::newRow("en") << "en"
                        << QStringLiteral("---------- Forwarded message ----------\nFrom : Ann Lee <ann@example.org>\n"
                                          "Date : 2026-11-05 14:07:00.000\nSubject : Report <draft>\n");
  }
  // The composer's own attachments come first, then each attachment of the source once.
  void forward() {
    QFETCH(QString, lang);
    QFETCH(QString, plainHeader);
    Settings::instance().update({.lang = lang});
    Draft d = draft();
    d.forward = true;
    d.text = QStringLiteral("FYI");
    d.attachments = {writeFile(dir, QStringLiteral("mine.txt"), "my notes")};
    d.orig = msgOf(fixture(QStringLiteral("forward-source.eml")));
    const MimeMessagePtr m = build(d);
    QCOMPARE(val(m->textPlain()), QStringLiteral("FYI\n\n") + plainHeader + QStringLiteral("\n> See attached."));
    // In HTML the subject is escaped and the header is followed by the blockquote.
    QVERIFY(val(m->textHtml()).contains(QStringLiteral(" : Report &lt;draft&gt;<br></div><blockquote")));
    QCOMPARE(m->references(), QStringLiteral("<fwd-1@example.org>"));
    QCOMPARE(shape(*m->bodyStructure()),
             QStringLiteral("multipart/mixed(multipart/alternative(text/plain,text/html),"
                            "text/plain,application/pdf,text/csv)"));
    const QList<MimePart> parts = m->attachments();
    QCOMPARE(parts.size(), 3);
    QCOMPARE(val(parts[0].fileName()), QStringLiteral("mine.txt"));
    QCOMPARE(val(parts[0].content()), QByteArray("my notes"));
    QCOMPARE(val(parts[1].fileName()), QStringLiteral("report.pdf"));
    QCOMPARE(val(parts[1].content()), QByteArray("%PDF-1.4\n"));
    // The disposition size matches the 9 bytes of "%PDF-1.4\n".
    QCOMPARE(val(parts[1].dispositionSize()), 9);
    QCOMPARE(val(parts[2].fileName()), QStringLiteral("figures.csv"));
    // Text content may come back with CRLF line ends, so they are folded to LF before comparing.
    QCOMPARE(val(parts[2].content()).replace("\r\n", "\n"), QByteArray("a,b\n1,2"));
  }

  // An attachment the listed message does not hold is fetched; offline it is skipped.
  void forwardFetchesParts_data() {
    QTest::addColumn<QString>("situation");
    QTest::newRow("fetched") << "fetched";
    QTest::newRow("offline") << "offline";
    QTest::newRow("fetch fails") << "fails";
  }
  void forwardFetchesParts() {
    QFETCH(QString, situation);
    // One inbox message, marked as having an attachment; server->part holds the bytes served when
    // a part is fetched.
    server->fill(QStringLiteral("INBOX"), 1, kNow);
    server->mail[QStringLiteral("INBOX")][0].attachment = true;
    server->part.header = "Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    server->part.body = "JVBERi0xLjQK\r\n";
    // A failure on "part" makes the part fetch fail, which build must report by throwing.
    if (situation == u"fails") server->failures.insert(QStringLiteral("part"), QStringLiteral("no such part"));
    MailHub &hub = MailHub::instance();
    // Opening the inbox lists the message through the hub. In "offline" the hub is never opened,
    // and the message comes straight from FakeMailClient::listed.
    if (situation != u"offline") {
      tasktest::await(hub.open(MailView{account->id, MailboxFlag::Inbox, std::nullopt}));
      QCOMPARE(hub.msgs().size(), 1);
    }
    Draft d = draft();
    d.forward = true;
    d.orig = situation == u"offline"
                 ? msgOf(hubfake::FakeMailClient::listed(server->mail[QStringLiteral("INBOX")][0], 1))
                 : hub.msgs().first();
    if (situation == u"fails") {
      QVERIFY_THROWS_EXCEPTION(std::exception, build(d));
      return;
    }
    const MimeMessagePtr m = build(d);
    const QList<MimePart> parts = m->attachments();
    // Offline, the attachment is skipped without error, yet the message is still multipart/mixed.
    QCOMPARE(parts.size(), situation == u"fetched" ? 1 : 0);
    QCOMPARE(shape(*m->bodyStructure()).startsWith(QStringLiteral("multipart/mixed(")), true);
    if (parts.isEmpty()) return;
    QCOMPARE(parts[0].mediaType(), QStringLiteral("application/pdf"));
    QCOMPARE(val(parts[0].fileName()), QStringLiteral("report.pdf"));
    QCOMPARE(val(parts[0].content()), QByteArray("%PDF-1.4\n"));
  }

  void bodyImages() {
    const QString a = writeFile(dir, QStringLiteral("a.png"), "AAA");
    const QString b = writeFile(dir, QStringLiteral("b.jpeg"), "BBB");
    Draft d = draft();
    d.html = true;
    d.delta = {rt::DeltaOp::image(a), rt::DeltaOp::textOp(QStringLiteral("\n")),
               rt::DeltaOp::image(QStringLiteral("file://") + b), rt::DeltaOp::textOp(QStringLiteral("\n"))};
    const MimeMessagePtr m = build(d);
    QCOMPARE(shape(*m->bodyStructure()),
             QStringLiteral("multipart/mixed(multipart/alternative(text/plain,text/html),image/png,image/jpeg)"));
    // In the plain part, each image becomes one placeholder character followed by its line break.
    QCOMPARE(val(m->textPlain()), QString::fromUtf8("\xef\xbf\xbc\n\xef\xbf\xbc\n"));
    const QString html = val(m->textHtml());
    // Captures the whole content id and its single digit, so the order img1, img2 can be checked.
    const QRegularExpression cid(QStringLiteral("src=\"cid:(img(\\d)\\.\\d+@velun)\""));
    QStringList ids;
    for (auto it = cid.globalMatch(html); it.hasNext();) ids << it.next().captured(1);
    QCOMPARE(ids.size(), 2);
    QVERIFY(ids[0].startsWith(QStringLiteral("img1.")) && ids[1].startsWith(QStringLiteral("img2.")));
    const QByteArray bytes[] = {"AAA", "BBB"};
    for (int i = 0; i < 2; ++i) {
      const std::optional<MimePart> part = m->partByContentId(ids[i]);
      QVERIFY(part);
      QCOMPARE(val(part->content()), bytes[i]);
      QCOMPARE(part->disposition(), QStringLiteral("inline"));
      QVERIFY(!part->dispositionParameter(u"filename"));
      // Each inline part carries no filename. Its name parameter is the content id before '@', and
      // its Content-ID header is the id in angle brackets.
      QCOMPARE(val(part->parameter(u"name")), ids[i].section(u'@', 0, 0));
      QCOMPARE(val(part->header("Content-ID")), u'<' + ids[i] + u'>');
    }
  }

  void attachments_data() {
    QTest::addColumn<QStringList>("names");  // "-" before a name: the file does not exist
    QTest::addColumn<QString>("shape");
    QTest::addColumn<QStringList>("types");
    QTest::newRow("missing file") << QStringList{"-gone.pdf"}
                                  << "multipart/mixed(multipart/alternative(text/plain,text/html))" << QStringList{};
    // Missing files are skipped without error. The type comes from the extension in any case, and
    // no extension or a trailing dot gives application/octet-stream.
    QTest::newRow("types by extension, in order")
        << QStringList{"Report.PDF", "-gone.txt", "noext", "sheet.xlsx", "trailing."}
        << "multipart/mixed(multipart/alternative(text/plain,text/html),application/pdf,application/octet-stream,"
           "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet,application/octet-stream)"
        << QStringList{"Report.PDF", "noext", "sheet.xlsx", "trailing."};
  }
  void attachments() {
    QFETCH(QStringList, names);
    QFETCH(QString, shape);
    QFETCH(QStringList, types);
    Draft d = draft();
    for (const QString &n : names)
      d.attachments << (n.startsWith(u'-') ? dir + u'/' + n.mid(1) : writeFile(dir, n, n.toUtf8() + " content"));
    const MimeMessagePtr m = build(d);
    QCOMPARE(::shape(*m->bodyStructure()), shape);
    const QList<MimePart> parts = m->attachments();
    QCOMPARE(parts.size(), types.size());
    for (int i = 0; i < parts.size(); ++i) {
      QCOMPARE(val(parts[i].fileName()), types[i]);
      QCOMPARE(val(parts[i].content()), types[i].toUtf8() + " content");
      // The size is the name's length plus 8 for " content": "noext" gives 5 + 8 = 13.
      QCOMPARE(val(parts[i].dispositionSize()), types[i].toUtf8().size() + 8);
      // Every file attachment carries a modification-date parameter.
      QVERIFY(parts[i].dispositionParameter(u"modification-date"));
    }
  }

  void failures_data() {
    QTest::addColumn<QString>("accountId");
    QTest::addColumn<QString>("attachment");
    QTest::newRow("unknown account") << "nobody" << "";
    // An unknown account id, or an attachment that exists but cannot be read, makes the build
    // throw std::runtime_error.
    QTest::newRow("attached file that cannot be read") << "a" << "/proc/self/mem";
  }
  void failures() {
    QFETCH(QString, accountId);
    QFETCH(QString, attachment);
    Draft d = draft();
    d.accountId = accountId;
    if (!attachment.isEmpty()) d.attachments << attachment;
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, build(d));
  }
};

int main(int argc, char **argv) {
  // TZ is set and tzset is called before the application starts, so local time, used by kNow and
  // by the dates in quote headers, resolves in one fixed zone on any machine.
  qputenv("TZ", "Europe/Paris");
  tzset();
  QCoreApplication app(argc, argv);
  TestOutgoing t;
  return QTest::qExec(&t, argc, argv);
}

#include "tst_outgoing.moc"
