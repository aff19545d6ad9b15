// Reading messages: envelope fields, bodies, parts and section numbers, from real-world
// shaped mail (compliant and broken), and the same getters over list rows and cache records.
#include <QDir>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>
#include <functional>

#include "platform/mail/mime/mime_message.h"
#include "platform/mail/mime/mime_text.h"
#include "tests/support/test_support.h"

using namespace platform::mail;

namespace {

// Builds the path as the fixtures directory plus "/mime/" plus the name, and returns the file's
// bytes. The name is appended as Latin-1, so fixture names are expected to be plain ASCII.
QByteArray fixture(const char *name) {
  return testsupport::readFile(testsupport::fixturesDir() + QStringLiteral("/mime/") + QLatin1String(name));
}

// Parses the bytes in one step. MimeMessage::parse can throw MimeError, and an uncaught exception
// here fails the calling test.
MimeMessagePtr parseFixture(const char *name) { return MimeMessage::parse(fixture(name)); }

// Takes the headers by value, so replace edits a copy. Every LF becomes CR LF, then a blank line
// and a one-line body finish the message. For example, "From: a\n" becomes "From:
// a\r\n\r\nbody\r\n". Input must use bare LF only, because an existing "\r\n" would turn into
// "\r\r\n".
QByteArray headerBlock(QByteArray headers) {
  return headers.replace("\n", "\r\n") + "\r\nbody\r\n";
}

// Every node of a structure as "id type/subtype"; the body of an attached message shares
// the message part's number and is left out, as IMAP gives it no number of its own.
void flatten(const BodyPart &node, const QString &parentId, QStringList &out) {
  // Skips only a multipart whose id equals its parent's non-empty id. An example is the body of "3
  // message/rfc822", which also carries "3". The root gets an empty parentId, so it is always
  // listed, and its empty id gives a row that starts with a space.
  if (!(node.type == u"multipart" && node.fetchId == parentId && !parentId.isEmpty()))
    out << node.fetchId + u' ' + node.type + u'/' + node.subtype;
  // Recursion is depth-first with parents before children, so the list follows document order and
  // comparisons also check order.
  for (const BodyPart &c : node.children) flatten(c, node.fetchId, out);
}

// Keeps the order of the list, so comparing two results checks both which parts are present and
// their sequence.
QStringList ids(const QList<MimePart> &parts) {
  QStringList out;
  for (const MimePart &p : parts) out << p.fetchId();
  return out;
}

// Every field of a structure, nulls told from empty strings.
QString describe(const BodyPart &b) {
  // A null string prints as <null> and anything else is quoted. An empty string therefore prints
  // as "" and never matches a null one.
  const auto text = [](const QString &s) { return s.isNull() ? u"<null>"_qs : u'"' + s + u'"'; };
  // Renders a parameter list as [name=value,...] with each side put through text, so null and
  // empty names or values stay distinct.
  const auto pairs = [&](const QList<QPair<QString, QString>> &list) {
    QStringList out;
    for (const auto &[n, v] : list) out << text(n) + u'=' + text(v);
    return u'[' + out.join(u',') + u']';
  };
  // Field order is type, subtype, params, id, description, encoding, size, lines, disposition,
  // disposition params, fetch id. Size and lines are printed as plain numbers, so negative or
  // 64-bit values show exactly.
  QStringList out{text(b.type), text(b.subtype), pairs(b.params), text(b.id), text(b.description), text(b.encoding),
                  QString::number(b.size), QString::number(b.lines), text(b.disposition), pairs(b.dispositionParams),
                  text(b.fetchId)};
  // Children are appended recursively in parentheses. Two structures describe alike only when
  // every field at every depth matches.
  for (const BodyPart &c : b.children) out << u'(' + describe(c) + u')';
  return out.join(u' ');
}

QString describe(const std::optional<BodyPart> &b) { return b ? describe(*b) : u"<none>"_qs; }

// Returns true for any LF at index 0 or not preceded by CR. For example, "a\r\nb\n" is true
// because of the final LF. A lone CR is not looked at.
bool hasBareLf(const QByteArray &b) {
  for (qsizetype i = 0; i < b.size(); ++i)
    if (b[i] == '\n' && (i == 0 || b[i - 1] != '\r')) return true;
  return false;
}

}  // namespace

using OptString = std::optional<QString>;
// Registers these types so QTest data columns and QFETCH can carry optional strings and whole
// structures.
Q_DECLARE_METATYPE(OptString)
Q_DECLARE_METATYPE(BodyPart)

class TestMimeReading : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Each *_data slot adds rows with QTest::newRow, and QTest runs the matching slot once per row,
  // fetching the columns with QFETCH.
  void subjects_data();
  void subjects();
  void dates_data();
  void dates();
  void addresses();
  void bodies_data();
  void bodies();
  void bodyTextAsThePartDecodesIt_data();
  void bodyTextAsThePartDecodesIt();
  void sectionNumbersFollowImap();
  void attachmentNamesAndSizes();
  void partByContentId();
  void sectionBytesDecodeByTransferEncoding_data();
  void sectionBytesDecodeByTransferEncoding();
  void brokenInputFailsCleanly_data();
  void brokenInputFailsCleanly();
  void randomBytesNeverCrash();
  void headersCaseInsensitiveAndRemovable();
  void addedHeaderStaysOnOneLine();
  void renderUsesCrlf();
  void listRowAnswersLikeFullParse();
  void listRowMatchesFullParseOfEachFixture_data();
  void listRowMatchesFullParseOfEachFixture();
  void listRowKeepsOddText_data();
  void listRowKeepsOddText();
  void listRowHeadersEditInPlace();
  void listRowAttachmentTest_data();
  void listRowAttachmentTest();
  void listRowAddressesAreCleaned_data();
  void listRowAddressesAreCleaned();
  void headerBlockAndCacheRecord();
  void seenIsExact();
  void structureParametersDecode_data();
  void structureParametersDecode();
};

// Each row pairs one raw header line with the subject expected from it. nullopt is expected only
// where no Subject header exists at all.
void TestMimeReading::subjects_data() {
  QTest::addColumn<QByteArray>("header");
  QTest::addColumn<OptString>("expected");
  QTest::newRow("utf-8 base64") << QByteArray("Subject: =?UTF-8?B?w6l0w6k=?=") << OptString(u"été"_qs);
  QTest::newRow("iso-8859-1 q") << QByteArray("Subject: =?ISO-8859-1?Q?Caf=E9_cr=E8me?=") << OptString(u"Café crème"_qs);
  QTest::newRow("windows-1252 euro") << QByteArray("Subject: =?windows-1252?Q?=80_5?=") << OptString(u"€ 5"_qs);
  // The expected text shows that adjacent encoded words in the same charset are read together. A
  // multibyte sequence split across two words still decodes, and the blank between the words is
  // dropped.
  QTest::newRow("word split inside a utf-8 sequence (q)")
      << QByteArray("Subject: =?UTF-8?Q?caf=C3?= =?UTF-8?Q?=A9?=") << OptString(u"café"_qs);
  QTest::newRow("word split inside a utf-8 sequence (b)")
      << QByteArray("Subject: =?UTF-8?B?4pw=?=\n =?UTF-8?B?kw==?= ok") << OptString(u"✓ ok"_qs);
  QTest::newRow("koi8-r") << QByteArray("Subject: =?KOI8-R?B?8NLJ18XU?=") << OptString(u"Привет"_qs);
  // 7-bit bytes that are not ASCII text: decoded by their charset.
  QTest::newRow("iso-2022-jp") << QByteArray("Subject: =?ISO-2022-JP?B?GyRCN29MPhsoQg==?=") << OptString(u"件名"_qs);
  QTest::newRow("utf-7") << QByteArray("Subject: =?UTF-7?Q?+AOk-t+AOk-?=") << OptString(u"été"_qs);
  QTest::newRow("utf-16be") << QByteArray("Subject: =?UTF-16BE?B?AGEAYgBj?=") << OptString(u"abc"_qs);
  QTest::newRow("raw utf-8") << QByteArray("Subject: D\xc3\xa9j\xc3\xa0 vu") << OptString(u"Déjà vu"_qs);
  QTest::newRow("raw windows-1252") << QByteArray("Subject: Caf\xe9 \x80") << OptString(u"Café €"_qs);
  // Unfolding removes only the line break and keeps the leading blanks, so "a long" plus "
  // subject" gives two spaces inside the result.
  QTest::newRow("folded") << QByteArray("Subject: a long\n  subject") << OptString(u"a long  subject"_qs);
  // The decoded CR LF pair must not survive as a line break. The expected "a b" shows it collapsed
  // to a single space.
  QTest::newRow("encoded CR LF stays on one line")
      << QByteArray("Subject: =?UTF-8?Q?a=0D=0Ab?=") << OptString(u"a b"_qs);
  // A blank inside an encoded word ends it before "?=" is seen, so the whole sequence is kept
  // literally.
  QTest::newRow("a blank ends a word that never closed")
      << QByteArray("Subject: =?UTF-8?Q?a b?= c") << OptString(u"=?UTF-8?Q?a b?= c"_qs);
  // Two unclosed words are kept literally while the last, well-formed word still decodes. Scanning
  // therefore continues after each failed start.
  QTest::newRow("unclosed words before a real one")
      << QByteArray("Subject: =?UTF-8?B?x =?UTF-8?B?y =?UTF-8?B?w6k=?=") << OptString(u"=?UTF-8?B?x =?UTF-8?B?y é"_qs);
  // The text "=?a" never forms a word, but a complete word starting inside it is still found and
  // decoded.
  QTest::newRow("a word inside an unclosed one")
      << QByteArray("Subject: =?a=?UTF-8?B?w6k=?=") << OptString(u"=?aé"_qs);
  // With no charset before "*", the word is not decoded. With a charset before "*fr", the language
  // suffix is ignored and the charset applies.
  QTest::newRow("a language without a charset") << QByteArray("Subject: =?*fr?Q?a?= b") << OptString(u"=?*fr?Q?a?= b"_qs);
  QTest::newRow("a charset with a language") << QByteArray("Subject: =?UTF-8*fr?Q?caf=C3=A9?=") << OptString(u"café"_qs);
  // A present but empty header gives an empty string. The next row has no header at all and gives
  // nullopt, so the two cases stay apart.
  QTest::newRow("empty") << QByteArray("Subject: ") << OptString(u""_qs);
  QTest::newRow("absent") << QByteArray("X-Other: 1") << OptString();
}

// A From line is always added before the tested header, so even the "absent" row is a well-formed
// header block.
void TestMimeReading::subjects() {
  QFETCH(QByteArray, header);
  QFETCH(OptString, expected);
  const auto m = MimeMessage::parse(headerBlock("From: a@example.org\n" + header + "\n"));
  QCOMPARE(m->subject(), expected);
}

// utc holds the expected instant in UTC in ISO form, and offset holds the zone offset in seconds
// that the parsed value must keep.
void TestMimeReading::dates_data() {
  QTest::addColumn<QByteArray>("header");
  QTest::addColumn<QString>("utc");  // "" : no date
  QTest::addColumn<int>("offset");
  // With +0100, the UTC instant is one hour earlier (09:15 becomes 08:15Z) and the kept offset is
  // 3600 seconds.
  QTest::newRow("rfc 5322") << QByteArray("Date: Tue, 03 Nov 2026 09:15:00 +0100") << u"2026-11-03T08:15:00Z"_qs << 3600;
  QTest::newRow("no weekday, negative zone") << QByteArray("Date: 4 Nov 2026 18:02:11 -0500") << u"2026-11-04T23:02:11Z"_qs << -18000;
  // The zone name EST is read as -0500. Five hours are added for UTC, and the offset is -5 × 3600
  // = -18000.
  QTest::newRow("obsolete zone name") << QByteArray("Date: Wed, 04 Nov 2026 18:02:11 EST") << u"2026-11-04T23:02:11Z"_qs << -18000;
  // A missing, unreadable or empty Date header all give no date. The empty utc column marks these
  // rows.
  QTest::newRow("missing") << QByteArray("X-Other: 1") << QString() << 0;
  QTest::newRow("garbage") << QByteArray("Date: the day after tomorrow") << QString() << 0;
  QTest::newRow("empty") << QByteArray("Date: ") << QString() << 0;
}

void TestMimeReading::dates() {
  QFETCH(QByteArray, header);
  QFETCH(QString, utc);
  QFETCH(int, offset);
  const auto m = MimeMessage::parse(headerBlock("From: a@example.org\n" + header + "\n"));
  const std::optional<QDateTime> d = m->date();
  // For rows that expect no date, only the absence is checked, and the row ends there.
  if (utc.isEmpty()) {
    QVERIFY(!d);
    return;
  }
  QVERIFY(d);
  // Instant and zone are compared separately. A value converted to UTC would pass the first check
  // but fail the second.
  QCOMPARE(d->toUTC().toString(Qt::ISODate), utc);
  QCOMPARE(d->offsetFromUtc(), offset);
}

// Covers group syntax and quoting. Group members are listed without the group name, and an empty
// group adds nothing. The quoted Reply-To name contains an escaped quote, a comma and raw UTF-8.
void TestMimeReading::addresses() {
  const auto m = MimeMessage::parse(headerBlock(
      "From: =?ISO-8859-1?Q?Ren=E9_Lef=E8vre?= <rene@example.fr>\n"
      "Sender: Bot <bot@example.fr>\n"
      "Reply-To: \"Lef\\\"evre, Ren\xc3\xa9\" <reply@example.fr>\n"
      "To: Team: ann@example.org, \"Bo, B.\" <bo@example.org>;, carl@example.org\n"
      "Cc: ann@example.org, undisclosed-recipients:;\n"
      "Bcc: <hidden@example.org>\n"));
  // The display name comes from an RFC 2047 word in ISO-8859-1.
  QCOMPARE(m->from(), (QList<MailAddress>{{u"René Lefèvre"_qs, u"rene@example.fr"_qs}}));
  QCOMPARE(m->sender(), (QList<MailAddress>{{u"Bot"_qs, u"bot@example.fr"_qs}}));
  QCOMPARE(m->replyTo(), (QList<MailAddress>{{u"Lef\"evre, René"_qs, u"reply@example.fr"_qs}}));
  // Bare addresses get a null name, not an empty one. The two members of the "Team" group sit
  // between them in header order.
  QCOMPARE(m->to(), (QList<MailAddress>{{QString(), u"ann@example.org"_qs},
                                        {u"Bo, B."_qs, u"bo@example.org"_qs},
                                        {QString(), u"carl@example.org"_qs}}));
  QCOMPARE(m->cc(), (QList<MailAddress>{{QString(), u"ann@example.org"_qs}}));
  QCOMPARE(m->bcc(), (QList<MailAddress>{{QString(), u"hidden@example.org"_qs}}));
  // ann appears in both To and Cc but is listed once, so duplicates are removed. Order follows
  // first appearance across To, Cc and Bcc.
  QCOMPARE(m->recipientAddresses(),
           (QStringList{u"ann@example.org"_qs, u"bo@example.org"_qs, u"carl@example.org"_qs, u"hidden@example.org"_qs}));

  // A message with no address headers gives empty lists rather than throwing.
  const auto none = MimeMessage::parse(headerBlock("Subject: no sender\n"));
  QVERIFY(none->from().isEmpty());
  QVERIFY(none->recipientAddresses().isEmpty());
}

// textPlain and textHtml are the texts of the parts. In these rows, bodyAsPlain and bodyAsHtml are
// set exactly where only one of the two texts exists and there are no attachments.
void TestMimeReading::bodies_data() {
  QTest::addColumn<QByteArray>("file");
  QTest::addColumn<OptString>("plain");
  QTest::addColumn<OptString>("html");
  QTest::addColumn<OptString>("bodyPlain");
  QTest::addColumn<OptString>("bodyHtml");
  QTest::addColumn<bool>("attachments");
  const OptString none;
  // The euro sign and the style block check that the html text comes back decoded and whole,
  // including its final newline.
  const QString page = u"<html><head><style>p{color:red}</style></head><body><p>Prix € 10</p></body></html>\n"_qs;
  // Compliant.
  QTest::newRow("nested multiparts") << QByteArray("nested-sections.eml") << OptString(u"Top text."_qs) << none << none << none << true;
  QTest::newRow("quoted-printable utf-8") << QByteArray("attachment-names.eml") << OptString(u"Voici le résumé."_qs) << none << none << none << true;
  QTest::newRow("no charset, windows-1252 bytes") << QByteArray("no-charset-latin.eml")
      << OptString(u"Café crème € 5\n"_qs) << none << OptString(u"Café crème € 5\n"_qs) << none << false;
  QTest::newRow("no content type, utf-8 bytes") << QByteArray("no-charset-utf8.eml")
      << OptString(u"Déjà vu — ok\n"_qs) << none << OptString(u"Déjà vu — ok\n"_qs) << none << false;
  QTest::newRow("iso-2022-jp, 7-bit") << QByteArray("iso-2022-jp.eml") << OptString(u"日本語のテキストです。\n"_qs)
      << none << OptString(u"日本語のテキストです。\n"_qs) << none << false;
  QTest::newRow("html only") << QByteArray("html-only.eml") << none << OptString(page) << none << OptString(page) << false;
  QTest::newRow("related with inline image") << QByteArray("inline-images.eml") << OptString(u"See the logo."_qs)
      << OptString(u"<p>See <img src=\"cid:logo@example.org\"></p>"_qs) << none << none << false;
  // Both texts of this fixture come back with LF line breaks only.
  QTest::newRow("bare LF") << QByteArray("bare-lf.eml") << OptString(u"line one\nline two"_qs)
      << OptString(u"<p>line one</p>"_qs) << none << none << false;
  // Broken: best effort.
  QTest::newRow("unterminated boundary") << QByteArray("unterminated-boundary.eml") << OptString(u"Still readable."_qs)
      << none << none << none << true;
  QTest::newRow("wrong transfer encodings") << QByteArray("wrong-encoding.eml") << OptString(u"Plain words here."_qs)
      << none << none << none << true;
  QTest::newRow("unknown charset, garbage date") << QByteArray("garbage-headers.eml") << OptString(u"hello é\n"_qs)
      << none << OptString(u"hello é\n"_qs) << none << false;
}

// Every fixture here is a complete parse, so isFull and hasBody must hold before the texts are
// compared.
void TestMimeReading::bodies() {
  QFETCH(QByteArray, file);
  QFETCH(OptString, plain);
  QFETCH(OptString, html);
  QFETCH(OptString, bodyPlain);
  QFETCH(OptString, bodyHtml);
  QFETCH(bool, attachments);
  const auto m = parseFixture(file.constData());
  QVERIFY(m->isFull());
  QVERIFY(m->hasBody());
  QCOMPARE(m->textPlain(), plain);
  QCOMPARE(m->textHtml(), html);
  QCOMPARE(m->bodyAsPlain(), bodyPlain);
  QCOMPARE(m->bodyAsHtml(), bodyHtml);
  QCOMPARE(m->hasAttachments(), attachments);
}

// The body text is read straight from the parsed buffer; the part's own content goes through
// GMime's stream. Both must give the same text for every transfer encoding.
void TestMimeReading::bodyTextAsThePartDecodesIt_data() {
  // encoding is the Content-Transfer-Encoding value, and an empty value means no such header.
  QTest::addColumn<QByteArray>("encoding");
  QTest::addColumn<QByteArray>("body");
  QTest::addColumn<QString>("expected");  // "": only the two readings compared
  QByteArray longQp, longB64;
  for (int i = 0; i < 200; ++i) longQp += "caf=C3=A9 ligne " + QByteArray::number(i) + " =\r\nsuite=3D\r\n";
  // There are 300 copies of a line mixing UTF-8, CR LF, a lone CR and a bare LF. Its base64 form
  // is cut into 76-character CR LF lines, as mail encoders do.
  const QByteArray text = QByteArray("d\xc3\xa9j\xc3\xa0 vu\r\nline\rtwo\n").repeated(300);
  for (qsizetype i = 0; i < text.toBase64().size(); i += 76) longB64 += text.toBase64().mid(i, 76) + "\r\n";
  // The expected text shows that only CR LF becomes LF. A lone CR and a bare LF are kept, so
  // "a\r\nb\rc\n\r\n" turns into "a\nb\rc\n\n".
  QTest::newRow("7bit, CR LF and lone CR") << QByteArray("7bit") << QByteArray("a\r\nb\rc\n\r\n")
                                           << u"a\nb\rc\n\n"_qs;
  // In "\r\r\n", only the CR right before LF is removed. The trailing lone CR at the very end is
  // kept.
  QTest::newRow("CRs at block edges") << QByteArray("7bit") << QByteArray("abcdefg\r\n12345678\r\n\r\r\nx\ry\r")
                                      << u"abcdefg\n12345678\n\r\nx\ry\r"_qs;
  // The first CR sits at offset 15 with its LF at 16, so the pair straddles a 16-byte boundary.
  // The last line ends in a CR with nothing after it.
  QTest::newRow("CR LF across blocks of 16") << QByteArray("7bit")
      << QByteArray("0123456789abcde\r\n0123456789abcdef\r\n0123456789abcdefghijklmnopqrstu\r")
      << u"0123456789abcde\n0123456789abcdef\n0123456789abcdefghijklmnopqrstu\r"_qs;
  // A long ASCII run comes before the first non-ASCII byte. The reading must switch to UTF-8
  // decoding mid-text and still convert every CR LF.
  QTest::newRow("8bit after 40 ASCII bytes") << QByteArray("8bit")
      << QByteArray("0123456789abcdef0123456789abcdef\r\n012345 d\xc3\xa9j\xc3\xa0\r\n")
      << u"0123456789abcdef0123456789abcdef\n012345 déjà\n"_qs;
  // Rows with an empty expected value only require the two readings to agree.
  QTest::newRow("8bit") << QByteArray("8bit") << QByteArray("d\xc3\xa9j\xc3\xa0\r\n") << QString();
  // The explicit length keeps the NUL byte, which a C string would cut off.
  QTest::newRow("binary") << QByteArray("binary") << QByteArray("x\x00y\r\n", 5) << QString();
  QTest::newRow("none") << QByteArray() << QByteArray("plain\r\n") << QString();
  QTest::newRow("unknown encoding") << QByteArray("x-strange") << QByteArray("as =3D is\r\n") << QString();
  // This row mixes a valid escape, a soft break, an invalid escape "=ZZ", a truncated "=4",
  // trailing blanks and a final "=" with nothing after it. Both readings must treat each of these
  // the same way.
  QTest::newRow("quoted-printable") << QByteArray("quoted-printable")
                                    << QByteArray("a=3Db=\r\nc =c3=a9 =ZZ =\r\n=4\r\ntrail  \r\nend=") << QString();
  QTest::newRow("quoted-printable over many reads") << QByteArray("Quoted-Printable") << longQp << QString();
  QTest::newRow("base64") << QByteArray("base64") << QByteArray("w6l0\r\nw6k=\r\n") << QString();
  // The encoding name is upper case, the data has a stray "*" and a leading blank, and the padding
  // is missing.
  QTest::newRow("base64 with junk, no padding") << QByteArray("BASE64") << QByteArray("w6l0*\r\n w6\r\nk") << QString();
  QTest::newRow("base64 over many reads") << QByteArray("base64") << longB64 << QString();
  QTest::newRow("uuencode") << QByteArray("x-uuencode") << QByteArray("begin 644 t.txt\r\n#86)C\r\n`\r\nend\r\n") << QString();
}

void TestMimeReading::bodyTextAsThePartDecodesIt() {
  QFETCH(QByteArray, encoding);
  QFETCH(QByteArray, body);
  QFETCH(QString, expected);
  // The header line is added only for rows that name an encoding, so the "none" row has no
  // Content-Transfer-Encoding at all.
  const QByteArray cte = encoding.isEmpty() ? QByteArray() : "Content-Transfer-Encoding: " + encoding + "\r\n";
  // In the single-part message, the body runs to the end of the input. In the multipart one, the
  // same body ends at a boundary whose leading CR LF belongs to the delimiter. The expected text
  // is therefore identical for both.
  const QByteArray single = "From: a@example.org\r\nContent-Type: text/plain; charset=utf-8\r\n" + cte + "\r\n" + body;
  const QByteArray multi = "From: a@example.org\r\nContent-Type: multipart/mixed; boundary=q\r\n\r\n--q\r\n"
                           "Content-Type: text/plain; charset=utf-8\r\n" + cte + "\r\n" + body +
                           "\r\n--q\r\nContent-Type: text/html\r\n\r\n<p>second</p>\r\n--q--\r\n";
  for (const QByteArray &raw : {single, multi}) {
    const auto m = MimeMessage::parse(raw);
    // A single-part message also answers to section "1", as IMAP numbers a non-multipart body.
    const std::optional<MimePart> part = m->partByFetchId(u"1"_qs);
    QVERIFY(part);
    // The text must be non-empty, so the comparison below cannot pass with two empty or missing
    // values.
    QVERIFY(!part->text().value_or(QString()).isEmpty());
    QCOMPARE(m->textPlain(), part->text());
    if (!expected.isEmpty()) QCOMPARE(m->textPlain(), OptString(expected));
  }
}

void TestMimeReading::sectionNumbersFollowImap() {
  // RFC 3501 6.4.5 lists the section numbers of exactly this structure.
  const auto m = parseFixture("nested-sections.eml");
  // Section numbers are checked on the parsed structure first, then on the parts looked up by
  // those numbers.
  const std::optional<BodyPart> bs = m->bodyStructure();
  QVERIFY(bs);
  QStringList got;
  // The empty parent id makes the root print as " multipart/mixed", with an empty section number.
  flatten(*bs, QString(), got);
  const QStringList imap = {
      u" multipart/mixed"_qs, u"1 text/plain"_qs, u"2 application/octet-stream"_qs, u"3 message/rfc822"_qs,
      u"3.1 text/plain"_qs, u"3.2 application/octet-stream"_qs, u"4 multipart/mixed"_qs, u"4.1 image/gif"_qs,
      u"4.2 message/rfc822"_qs, u"4.2.1 text/plain"_qs, u"4.2.2 multipart/alternative"_qs,
      u"4.2.2.1 text/plain"_qs, u"4.2.2.2 text/richtext"_qs};
  QCOMPARE(got, imap);

  // section 0 is the text before the first space, so the root row looks up the empty id. That
  // lookup must return the top multipart with an empty fetchId.
  for (const QString &row : imap) {
    const QString id = row.section(u' ', 0, 0);
    const std::optional<MimePart> p = m->partByFetchId(id);
    QVERIFY2(p, qPrintable(id));
    QCOMPARE(p->mediaType(), row.section(u' ', 1));
    QCOMPARE(p->fetchId(), id);
  }
  // The text of a deeply nested part inside an attached message is reachable by its full section
  // number.
  QCOMPARE(m->partByFetchId(u"4.2.2.2"_qs)->text(), OptString(u"<bold>Alt rich 4.2.2.2</bold>"_qs));
  // content() gives the decoded bytes of a part inside the attached message at section 3.
  QCOMPARE(m->partByFetchId(u"3.2"_qs)->content(), std::optional<QByteArray>(QByteArray("\x01\x02\x03")));
  // One section past the last top-level part and one past the last child of 4.2 both give no part.
  QVERIFY(!m->partByFetchId(u"5"_qs));
  QVERIFY(!m->partByFetchId(u"4.3"_qs));

  // An attached message is one attachment; its own parts are not listed.
  QCOMPARE(ids(m->attachments()), (QStringList{u"2"_qs, u"3"_qs}));
  // Element 1 is the message/rfc822 part at section 3. Its content is the embedded message itself,
  // beginning with its own headers.
  const MimePart attached = m->attachments().at(1);
  QVERIFY(attached.contentPresent());
  QVERIFY(attached.content()->startsWith("From: Carol <carol@example.com>"));
}

void TestMimeReading::attachmentNamesAndSizes() {
  // Four attachments in section order, each testing one way of giving a file name or size.
  const auto m = parseFixture("attachment-names.eml");
  const QList<MimePart> list = m->attachments();
  QCOMPARE(ids(list), (QStringList{u"2"_qs, u"3"_qs, u"4"_qs, u"5"_qs}));

  QCOMPARE(list[0].fileName(), OptString(u"résumé.pdf"_qs));  // RFC 2231 over the plain name=
  QCOMPARE(list[0].mediaType(), u"application/pdf"_qs);
  // The size comes from the size parameter of Content-Disposition, which is also kept in the raw
  // header text.
  QCOMPARE(list[0].dispositionSize(), std::optional<qint64>(5));
  QVERIFY(list[0].contentDisposition()->contains(u"size=5"_qs));
  QCOMPARE(list[0].content(), std::optional<QByteArray>(QByteArray("%PDF-")));

  QCOMPARE(list[1].fileName(), OptString(u"café menu.txt"_qs));  // RFC 2047 in a name parameter
  // Without a size parameter the size is unknown rather than zero.
  QCOMPARE(list[1].dispositionSize(), std::nullopt);
  // content() keeps the stored bytes, while text() converts them to "café".
  QCOMPARE(list[1].content(), std::optional<QByteArray>(QByteArray("caf\xe9")));
  QCOMPARE(list[1].text(), OptString(u"café"_qs));

  QCOMPARE(list[2].fileName(), OptString(u"日本語.zip"_qs));  // RFC 2231 continuations
  QCOMPARE(list[2].content(), std::optional<QByteArray>(QByteArray("PK\x03\x04")));

  // A part with disposition attachment but no name is still an attachment, and its file name is
  // nullopt.
  QCOMPARE(list[3].fileName(), std::nullopt);
  QCOMPARE(list[3].disposition(), u"attachment"_qs);
  QCOMPARE(list[3].content(), std::optional<QByteArray>(QByteArray::fromHex("deadbeef")));
  QCOMPARE(list[3].text(), std::nullopt);  // not a text part
}

// Lookup accepts the bare id, the angle-bracketed form and the padded form. contentId() always
// returns the id without brackets.
void TestMimeReading::partByContentId() {
  const auto m = parseFixture("inline-images.eml");
  for (const QString &id : {u"logo@example.org"_qs, u"<logo@example.org>"_qs, u" <logo@example.org> "_qs}) {
    const std::optional<MimePart> p = m->partByContentId(id);
    QVERIFY2(p, qPrintable(id));
    QCOMPARE(p->mediaType(), u"image/png"_qs);
    QCOMPARE(p->fetchId(), u"2"_qs);
    QCOMPARE(p->contentId(), OptString(u"logo@example.org"_qs));
    QCOMPARE(p->content(), std::optional<QByteArray>(QByteArray("\x89PNG\r\n\x1a\n")));
  }
  // An unknown id and a null id both find nothing rather than matching the first part.
  QVERIFY(!m->partByContentId(u"other@example.org"_qs));
  QVERIFY(!m->partByContentId(QString()));
  // The image is found by Content-ID but is not listed among attachments.
  QVERIFY(m->attachments().isEmpty());  // inline parts are not attachments
}

// Each row gives the header and body of one section separately. The header text ends in CR LF, CR
// LF plus a blank line, a bare LF or nothing, or is empty.
void TestMimeReading::sectionBytesDecodeByTransferEncoding_data() {
  QTest::addColumn<QByteArray>("headers");
  QTest::addColumn<QByteArray>("body");
  QTest::addColumn<QByteArray>("content");
  QTest::newRow("base64") << QByteArray("Content-Type: application/pdf; name=\"a.pdf\"\r\nContent-Transfer-Encoding: base64\r\n")
                          << QByteArray("JVBE\r\nRi0=\r\n") << QByteArray("%PDF-");
  // The encoding name is matched regardless of case. The soft break joins the lines, so
  // "a=3Db=\r\nc" decodes to "a=bc".
  QTest::newRow("quoted-printable") << QByteArray("Content-Type: text/plain\r\nContent-Transfer-Encoding: Quoted-Printable\r\n\r\n")
                                    << QByteArray("a=3Db=\r\nc") << QByteArray("a=bc");
  // With 7bit, "=3D" is not an escape and stays as three characters.
  QTest::newRow("7bit") << QByteArray("Content-Transfer-Encoding: 7bit") << QByteArray("plain =3D") << QByteArray("plain =3D");
  QTest::newRow("8bit") << QByteArray("Content-Transfer-Encoding: 8bit\n") << QByteArray("\xc3\xa9") << QByteArray("\xc3\xa9");
  QTest::newRow("binary") << QByteArray("Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: binary\r\n")
                          << QByteArray("\x00\x01\xff", 3) << QByteArray("\x00\x01\xff", 3);
  QTest::newRow("no headers") << QByteArray() << QByteArray("as is") << QByteArray("as is");
}

void TestMimeReading::sectionBytesDecodeByTransferEncoding() {
  QFETCH(QByteArray, headers);
  QFETCH(QByteArray, body);
  QFETCH(QByteArray, content);
  // The section number is whatever the caller passes, and fetchId() returns it unchanged.
  const MimePart p = MimePart::fromSectionBytes(headers, body, u"2.1"_qs);
  QCOMPARE(p.fetchId(), u"2.1"_qs);
  QVERIFY(p.contentPresent());
  QCOMPARE(p.content(), std::optional<QByteArray>(content));
  // Only the base64 row carries a name and a media type to check.
  if (headers.contains("a.pdf")) {
    QCOMPARE(p.fileName(), OptString(u"a.pdf"_qs));
    QCOMPARE(p.mediaType(), u"application/pdf"_qs);
  }
}

// Only input with no header line at all is expected to throw MimeError. Every other malformed
// input must parse into something.
void TestMimeReading::brokenInputFailsCleanly_data() {
  QTest::addColumn<QByteArray>("raw");
  QTest::addColumn<bool>("throws");
  QTest::newRow("empty") << QByteArray() << true;
  QTest::newRow("blank lines") << QByteArray("\r\n\r\n  \r\n") << true;
  QTest::newRow("body without header") << QByteArray("\r\njust a body\r\n") << true;
  QTest::newRow("nul bytes") << QByteArray("From: a@b\r\n\r\n\x00\x00\x00", 14) << false;
  QTest::newRow("multipart without boundary") << QByteArray("Content-Type: multipart/mixed\r\n\r\n--x\r\n\r\nhi\r\n") << false;
  QTest::newRow("boundary only") << QByteArray("Content-Type: multipart/mixed; boundary=\"\"\r\n\r\n--\r\n--\r\n") << false;
  // A lambda builds 300 nested multipart headers, each opening its own boundary, and the bytes go
  // straight into the row.
  QTest::newRow("deep nesting") << [] {
    QByteArray raw = "From: a@b\r\n";
    for (int i = 0; i < 300; ++i) raw += "Content-Type: multipart/mixed; boundary=b" + QByteArray::number(i) + "\r\n\r\n--b" + QByteArray::number(i) + "\r\n";
    return raw + "\r\nend\r\n";
  }() << false;
  // The input has no line end and no blank line, and its encoded word is cut off after the
  // charset.
  QTest::newRow("header without end") << QByteArray("Subject: =?UTF-8?B?") << false;
}

void TestMimeReading::brokenInputFailsCleanly() {
  QFETCH(QByteArray, raw);
  QFETCH(bool, throws);
  MimeMessagePtr m;
  // Only MimeError is caught. Any other exception escapes QTest's slot and fails the row.
  try {
    m = MimeMessage::parse(raw);
  } catch (const MimeError &) {
    QVERIFY(throws);
    return;
  }
  // Reaching here means the parse succeeded, which is wrong for rows marked to throw.
  QVERIFY(!throws);
  // Whatever came out answers every question without failing.
  (void)m->subject();
  (void)m->date();
  (void)m->textPlain();
  (void)m->textHtml();
  (void)m->bodyAsPlain();
  (void)m->hasAttachments();
  (void)m->attachments();
  (void)m->bodyStructure();
  // Even broken input must render with CR LF line ends only.
  QVERIFY(!hasBareLf(m->render()));
}

// The fixed seed makes every run produce the same mangled inputs, so a failure can be replayed.
void TestMimeReading::randomBytesNeverCrash() {
  // Mangled copies of the fixtures: bytes flipped, cut at random points.
  QRandomGenerator rng(20261115);
  const QList<QByteArray> seeds = {fixture("nested-sections.eml"), fixture("attachment-names.eml"),
                                   fixture("inline-images.eml")};
  for (int round = 0; round < 300; ++round) {
    // Rounds cycle through the three fixtures, so each one is mangled 100 times.
    QByteArray raw = seeds[round % seeds.size()];
    // Between 1 and 20 bytes are overwritten, each with any value from 0 to 255. Positions may
    // repeat.
    const int flips = 1 + int(rng.bounded(20));
    for (int i = 0; i < flips; ++i) raw[qsizetype(rng.bounded(quint32(raw.size())))] = char(rng.bounded(256));
    // The +1 keeps at least one byte, and the cut point can fall anywhere, including inside a
    // header or boundary.
    raw.truncate(qsizetype(rng.bounded(quint32(raw.size()))) + 1);
    try {
      const auto m = MimeMessage::parse(raw);
      (void)m->textPlain();
      (void)m->textHtml();
      (void)m->from();
      (void)m->date();
      // MimeError from any of these calls is accepted. Any other exception or a crash fails the
      // test.
      for (const MimePart &p : m->attachments()) (void)p.fileName();
      (void)m->render();
    } catch (const MimeError &) {
    }
  }
}

// Bcc appears three times in three spellings. headerValues must see all three, and removeHeader
// must remove all three.
void TestMimeReading::headersCaseInsensitiveAndRemovable() {
  const auto m = MimeMessage::parse(headerBlock(
      "From: a@example.org\nTo: b@example.org\nBcc: one@example.org\nBCC: two@example.org\n"
      "bcc: three@example.org\nList-Unsubscribe: <mailto:x@example.org>\n"));
  QCOMPARE(m->header("list-unsubscribe"), OptString(u"<mailto:x@example.org>"_qs));
  QCOMPARE(m->headerValues("BCC").size(), 3);
  QCOMPARE(m->header("content-type"), std::nullopt);
  // After removal, the header is gone from lookups, from the parsed Bcc list and from the rendered
  // bytes. To is left alone.
  m->removeHeader("bcc");
  QVERIFY(m->headerValues("Bcc").isEmpty());
  QVERIFY(m->bcc().isEmpty());
  QVERIFY(!m->render().toLower().contains("bcc"));
  QCOMPARE(m->to().size(), 1);

  // A non-ASCII value must come back unchanged when read by a name in different case.
  m->addHeader("X-Label", u"ünïcode"_qs);
  QCOMPARE(m->header("x-label"), OptString(u"ünïcode"_qs));
  // A name with a colon, a blank, or no characters throws MimeError instead of being written.
  QVERIFY_THROWS_EXCEPTION(MimeError, m->addHeader("Bad:Name", u"x"_qs));
  QVERIFY_THROWS_EXCEPTION(MimeError, m->addHeader("Bad Name", u"x"_qs));
  QVERIFY_THROWS_EXCEPTION(MimeError, m->addHeader("", u"x"_qs));
}

void TestMimeReading::addedHeaderStaysOnOneLine() {
  const auto m = parseFixture("html-only.eml");
  // The value holds a CR LF and a bare LF, each followed by text shaped like a header.
  m->addHeader("X-Note", u"first\r\nBcc: evil@example.org\nX-Evil: 1"_qs);
  const QByteArray out = m->render();
  // Only the header block, up to the first blank line, is checked. Splitting on LF makes each
  // element start where a new header line would start.
  const QList<QByteArray> lines = out.left(out.indexOf("\r\n\r\n")).split('\n');
  for (const QByteArray &line : lines) {
    QVERIFY2(!line.toLower().startsWith("bcc:"), line.constData());
    QVERIFY2(!line.toLower().startsWith("x-evil:"), line.constData());
  }
  // After a round trip, no Bcc exists and the injected text sits inside the X-Note value.
  const auto again = MimeMessage::parse(out);
  QVERIFY(again->bcc().isEmpty());
  QVERIFY(again->header("X-Note")->contains(u"evil@example.org"_qs));
}

void TestMimeReading::renderUsesCrlf() {
  const auto m = parseFixture("bare-lf.eml");
  // The fixture uses bare LF, but the rendered copy must use CR LF everywhere.
  const QByteArray out = m->render();
  QVERIFY(!hasBareLf(out));
  // Re-parsing the rendered bytes must give the same text, subject and sender, so the line-end
  // change leaves the content alone.
  const auto again = MimeMessage::parse(out);
  QCOMPARE(again->textPlain(), m->textPlain());
  QCOMPARE(again->subject(), m->subject());
  QCOMPARE(again->from(), m->from());
}

void TestMimeReading::listRowAnswersLikeFullParse() {
  // An IMAP list row built from what the server reports about the same message.
  const auto full = parseFixture("nested-sections.eml");
  // Sender and Reply-To are filled from From here. The dereference of subject assumes this fixture
  // has one.
  Envelope env;
  env.date = full->date();
  env.subject = *full->subject();
  env.from = full->from();
  env.sender = full->from();
  env.replyTo = full->from();
  env.to = full->to();
  env.messageId = full->messageId();
  MessageMeta meta;
  meta.uid = 42;
  // isSeen looks at this flag list, and uid 42 plays no part in the checks.
  meta.flags = {u"\\Seen"_qs};
  const auto row = MimeMessage::fromEnvelope(meta, env, full->bodyStructure());

  QCOMPARE(row->subject(), full->subject());
  QCOMPARE(row->from(), full->from());
  QCOMPARE(row->to(), full->to());
  QCOMPARE(row->date(), full->date());
  QCOMPARE(row->messageId(), u"<nested-1@example.org>"_qs);
  QCOMPARE(row->messageId(), full->messageId());
  QVERIFY(row->isSeen());
  // A list row is never full, but hasBody holds because its structure gives the parts.
  QVERIFY(!row->isFull());
  QVERIFY(row->hasBody());  // parts are known
  QCOMPARE(row->hasAttachments(), true);
  QCOMPARE(ids(row->attachments()), ids(full->attachments()));
  // Attachments are listed from the structure alone, with no content present, yet their names are
  // known.
  QVERIFY(!row->attachments().first().contentPresent());
  QCOMPARE(row->attachments().first().fileName(), OptString(u"data.bin"_qs));
  QCOMPARE(row->partByFetchId(u"4.1"_qs)->mediaType(), u"image/gif"_qs);
  // The Content-ID lookup works from the id field of the structure, with no bytes downloaded.
  QCOMPARE(row->partByContentId(u"pixel@example.org"_qs)->fetchId(), u"4.1"_qs);
  QCOMPARE(row->textPlain(), std::nullopt);  // nothing downloaded

  // Section numbers come from the shape of the structure, not from ids a parser filled in.
  BodyPart unnumbered = *full->bodyStructure();
  // std::function lets the lambda call itself to clear the id of every node at every depth.
  std::function<void(BodyPart &)> clear = [&](BodyPart &b) {
    b.fetchId.clear();
    for (BodyPart &c : b.children) clear(c);
  };
  clear(unnumbered);
  // With all ids cleared, fromEnvelope must derive the numbers from position and nesting alone and
  // still match the full parse.
  const auto shaped = MimeMessage::fromEnvelope(meta, env, unnumbered);
  QCOMPARE(ids(shaped->attachments()), (QStringList{u"2"_qs, u"3"_qs}));
  for (const QString &id : {u"3.2"_qs, u"4.2.1"_qs, u"4.2.2.2"_qs})
    QCOMPARE(shaped->partByFetchId(id)->mediaType(), full->partByFetchId(id)->mediaType());

  // Without BODYSTRUCTURE the structure is unknown: the attachment test fails.
  const auto bare = MimeMessage::fromEnvelope(meta, env);
  QVERIFY(!bare->hasBody());
  QVERIFY_THROWS_EXCEPTION(MimeError, bare->hasAttachments());
  QCOMPARE(bare->bodyStructure(), std::nullopt);

  // A server's subject with CR LF cannot add a header.
  env.subject = u"Hi\r\nBcc: evil@example.org"_qs;
  const QByteArray out = MimeMessage::fromEnvelope(meta, env)->render();
  QVERIFY(!out.contains("\nBcc:"));
}

void TestMimeReading::listRowMatchesFullParseOfEachFixture_data() {
  QTest::addColumn<QString>("file");
  const QDir dir(testsupport::fixturesDir() + u"/mime"_qs);
  // Adds one row per .eml file in the mime fixtures folder, tagged with its file name, so new
  // fixtures are covered automatically.
  for (const QString &f : dir.entryList({u"*.eml"_qs}, QDir::Files)) QTest::newRow(qPrintable(f)) << f;
}

void TestMimeReading::listRowMatchesFullParseOfEachFixture() {
  QFETCH(QString, file);
  const auto full = MimeMessage::parse(fixture(qPrintable(file)));
  Envelope env;
  env.date = full->date();
  // A null subject stays null, so the row is expected to report nullopt for messages without one.
  if (const auto s = full->subject()) env.subject = s->trimmed();
  env.from = full->from();
  env.sender = full->sender();
  env.replyTo = full->replyTo();
  env.to = full->to();
  env.cc = full->cc();
  env.bcc = full->bcc();
  env.messageId = full->messageId();
  env.inReplyTo = full->inReplyTo();
  // An empty MessageMeta is passed, so only the envelope and the structure feed the row.
  const auto row = MimeMessage::fromEnvelope({}, env, full->bodyStructure());

  QCOMPARE(row->subject(), env.subject.isNull() ? std::nullopt : OptString(env.subject));
  QCOMPARE(row->from(), full->from());
  QCOMPARE(row->sender(), full->sender());
  QCOMPARE(row->replyTo(), full->replyTo());
  QCOMPARE(row->to(), full->to());
  QCOMPARE(row->cc(), full->cc());
  QCOMPARE(row->bcc(), full->bcc());
  QCOMPARE(row->date(), full->date());
  QCOMPARE(row->messageId(), full->messageId());
  QCOMPARE(row->inReplyTo(), full->inReplyTo());
  // The whole structure must come back field for field, nulls and empties included.
  QCOMPARE(describe(row->bodyStructure()), describe(full->bodyStructure()));
  QCOMPARE(row->hasAttachments(), full->hasAttachments());
  QCOMPARE(ids(row->attachments()), ids(full->attachments()));
  QStringList nodes;
  // The dereference assumes every fixture yields a structure.
  flatten(*full->bodyStructure(), QString(), nodes);
  for (const QString &node : std::as_const(nodes)) {
    const QString id = node.section(u' ', 0, 0);
    // The root has no section number and is skipped.
    if (id.isEmpty()) continue;
    QVERIFY2(row->partByFetchId(id), qPrintable(id));
    QCOMPARE(row->partByFetchId(id)->mediaType(), full->partByFetchId(id)->mediaType());
  }
}

// Rows with text that could be altered in storage: null, empty, non-Latin-1 characters, an
// embedded NUL, a lone surrogate and long strings.
void TestMimeReading::listRowKeepsOddText_data() {
  QTest::addColumn<QString>("text");
  QTest::newRow("null") << QString();
  QTest::newRow("empty") << u""_qs;
  QTest::newRow("Latin-1 above ASCII") << u"Café  ÿ×"_qs;
  QTest::newRow("beyond Latin-1") << u"Réunion → 日本語 😀"_qs;
  QTest::newRow("a NUL inside") << QString::fromUtf16(u"a\0b", 3);
  QTest::newRow("lone surrogate") << QString(QChar(0xd800));
  QTest::newRow("200 characters") << QString(200, u'x');
  QTest::newRow("20,000 characters, wide") << QString(20000, QChar(0x263a));
}

void TestMimeReading::listRowKeepsOddText() {
  QFETCH(QString, text);
  Envelope env;
  env.subject = text;
  env.from = env.sender = {{text, u"a@example.org"_qs}};
  // An empty text would give an empty address, which fromEnvelope drops, so a fixed address takes
  // its place for the null and empty rows.
  env.replyTo = {{u"Other"_qs, text.isEmpty() ? u"b@example.org"_qs : text}};
  env.messageId = text;
  env.inReplyTo = text;
  // Fields in order: type, subtype, params, id, description, encoding, size, lines, disposition,
  // disposition params, fetch id, children. The negative size and line count must be kept as
  // given.
  BodyPart leaf{u"application"_qs, u"octet-stream"_qs, {{u"name"_qs, text}}, text, text, u"base64"_qs, -3, -1,
                u"attachment"_qs, {{u"filename"_qs, text}}, u"2"_qs, {}};
  // The size of 5,000,000,000 exceeds the 32-bit range, so it must be stored as 64 bits. The
  // boundary parameter carries the odd text as well.
  BodyPart top{u"multipart"_qs, u"mixed"_qs, {{u"boundary"_qs, text}}, {}, {}, {}, 5'000'000'000LL, 0, {}, {}, {}, {}};
  // The children carry explicit section numbers 1 and 2, and only the second has disposition
  // attachment.
  top.children = {BodyPart{u"text"_qs, u"plain"_qs, {}, {}, {}, u"7bit"_qs, 0, 0, {}, {}, u"1"_qs, {}}, leaf};
  const auto row = MimeMessage::fromEnvelope({}, env, top);

  // A null text gives no subject, while an empty one gives an empty subject.
  QCOMPARE(row->subject(), text.isNull() ? std::nullopt : OptString(text));
  QCOMPARE(row->from(), env.from);
  QCOMPARE(row->sender(), env.from);
  QCOMPARE(row->replyTo(), env.replyTo);
  QCOMPARE(row->messageId(), text);
  QCOMPARE(row->inReplyTo(), text);
  QCOMPARE(describe(row->bodyStructure()), describe(top));
  QVERIFY(row->hasAttachments());
  QCOMPARE(ids(row->attachments()), QStringList{u"2"_qs});
}

void TestMimeReading::listRowHeadersEditInPlace() {
  Envelope env;
  env.subject = u"Hello"_qs;
  env.from = env.sender = env.replyTo = {{u"Ann"_qs, u"ann@example.org"_qs}};
  env.to = {{QString(), u"me@example.org"_qs}};
  env.date = QDateTime(QDate(2026, 3, 1), QTime(8, 0), Qt::UTC);
  env.messageId = u"<1@example.org>"_qs;
  const auto full = parseFixture("nested-sections.eml");
  const auto row = MimeMessage::fromEnvelope({}, env, full->bodyStructure());
  const QString structure = describe(row->bodyStructure());

  // The stored value has its CR LF replaced by one space, so "ünï\r\ncode" reads back as "ünï
  // code".
  row->addHeader("X-Label", u"ünï\r\ncode"_qs);
  QCOMPARE(row->header("x-label"), OptString(u"ünï code"_qs));
  // Removal matches the name in any case and affects only From, even though Sender and Reply-To
  // hold the same address.
  row->removeHeader("FROM");  // Sender and Reply-To, the same addresses, stay
  QVERIFY(row->from().isEmpty());
  QCOMPARE(row->sender(), env.sender);
  QCOMPARE(row->replyTo(), env.replyTo);
  // Subject and Date removed from a list row read as absent afterwards, while To, Message-ID and
  // the added label remain.
  row->removeHeader("subject");
  row->removeHeader("Date");
  QCOMPARE(row->subject(), std::nullopt);
  QCOMPARE(row->date(), std::nullopt);
  QCOMPARE(row->to(), env.to);
  QCOMPARE(row->messageId(), env.messageId);
  QCOMPARE(row->header("X-Label"), OptString(u"ünï code"_qs));
  // Header edits leave the structure and the attachment answer unchanged.
  QCOMPARE(describe(row->bodyStructure()), structure);
  QVERIFY(row->hasAttachments());
}

// Sets only type, subtype, disposition and children. Fetch ids stay empty, so fromEnvelope has to
// number the parts. The default disposition gives an empty string, not a null one.
BodyPart node(const char *type, const char *subtype, const char *disposition = "", QList<BodyPart> children = {}) {
  BodyPart b;
  b.type = QString::fromLatin1(type);
  b.subtype = QString::fromLatin1(subtype);
  b.disposition = QString::fromLatin1(disposition);
  b.children = std::move(children);
  return b;
}

void TestMimeReading::listRowAttachmentTest_data() {
  QTest::addColumn<BodyPart>("structure");
  QTest::addColumn<bool>("attachment");
  const BodyPart text = node("text", "plain");
  const BodyPart file = node("application", "pdf", "attachment");
  QTest::newRow("text only") << text << false;
  QTest::newRow("a single part, attached") << file << true;
  // The disposition is matched regardless of case.
  QTest::newRow("upper case") << node("image", "png", "ATTACHMENT") << true;
  // An inline image under multipart/related is not an attachment.
  QTest::newRow("inline only") << node("multipart", "related", "", {text, node("image", "png", "inline")}) << false;
  // An attachment inside an inline message/rfc822 counts for the outer message.
  QTest::newRow("in an attached message") << node("message", "rfc822", "inline", {node("multipart", "mixed", "", {text, file})})
                                          << true;
  // A message/rfc822 with no disposition whose body is itself an attachment counts as an
  // attachment.
  QTest::newRow("the body of an attached message") << node("message", "rfc822", "", {file}) << true;
  QTest::newRow("an attached message") << node("multipart", "mixed", "", {text, node("message", "rfc822", "attachment")})
                                       << true;
  // The attachment is wrapped in 70 multipart levels, and the expected false means the walk stops
  // before reaching that depth.
  BodyPart deep = file;
  for (int i = 0; i < 70; ++i) deep = node("multipart", "mixed", "", {deep});
  QTest::newRow("deeper than is walked") << deep << false;
}

void TestMimeReading::listRowAttachmentTest() {
  QFETCH(BodyPart, structure);
  QFETCH(bool, attachment);
  // A default meta and envelope are passed, so only the structure decides. The two attachment
  // answers must agree in every row.
  const auto row = MimeMessage::fromEnvelope({}, {}, structure);
  QCOMPARE(row->hasAttachments(), attachment);
  QCOMPARE(!row->attachments().isEmpty(), attachment);
}

using Addresses = QList<MailAddress>;

void TestMimeReading::listRowAddressesAreCleaned_data() {
  QTest::addColumn<Addresses>("given");
  QTest::addColumn<Addresses>("listed");
  const MailAddress ann{u"Ann"_qs, u"ann@example.org"_qs};
  const MailAddress bob{QString(), u"bob@example.org"_qs};
  QTest::newRow("clean") << Addresses{ann, bob} << Addresses{ann, bob};
  QTest::newRow("clean, spaces inside") << Addresses{{u"Ann Lee"_qs, u"ann@example.org"_qs}}
                                        << Addresses{{u"Ann Lee"_qs, u"ann@example.org"_qs}};
  // The CR LF in the name becomes one space, so the text can no longer start a header line.
  QTest::newRow("line breaks in the name")
      << Addresses{{u"Ann\r\nBcc: evil@example.org"_qs, u"ann@example.org"_qs}}
      << Addresses{{u"Ann Bcc: evil@example.org"_qs, u"ann@example.org"_qs}};
  // Blanks and the trailing LF are trimmed from both the name and the address.
  QTest::newRow("padding") << Addresses{{u" Ann "_qs, u" ann@example.org\n"_qs}} << Addresses{ann};
  // A no-break space and a tab also count as padding to trim.
  QTest::newRow("no-break space and tab") << Addresses{{u"Ann\u00a0"_qs, u"\tann@example.org"_qs}}
                                          << Addresses{ann};
  QTest::newRow("only the last needs it") << Addresses{bob, ann, {u"Ann"_qs, u"ann@example.org "_qs}}
                                          << Addresses{bob, ann, ann};
  // Entries whose address is null or only whitespace are dropped, whatever their name.
  QTest::newRow("empty addresses dropped")
      << Addresses{{u"Nobody"_qs, QString()}, ann, {u"Blank"_qs, u" \r\n"_qs}} << Addresses{ann};
  QTest::newRow("only an empty address at the end") << Addresses{ann, {u"Nobody"_qs, QString()}} << Addresses{ann};
}

void TestMimeReading::listRowAddressesAreCleaned() {
  QFETCH(Addresses, given);
  QFETCH(Addresses, listed);
  Envelope env;
  // The same list goes into all six fields, and each must come back cleaned in the same way.
  env.from = env.sender = env.replyTo = env.to = env.cc = env.bcc = given;
  const auto row = MimeMessage::fromEnvelope({}, env);
  for (const Addresses &list : {row->from(), row->sender(), row->replyTo(), row->to(), row->cc(), row->bcc()})
    QCOMPARE(list, listed);
  // Cleaning works on the row's own data, and the caller's envelope is left unchanged.
  QCOMPARE(env.from, given);  // the caller's copy stays as it was
}

void TestMimeReading::headerBlockAndCacheRecord() {
  // The input holds a whole message, but parseHeaders reads only the header block. The attachment
  // in the body must not be seen.
  const auto top = MimeMessage::parseHeaders(
      "From: Ann <ann@example.org>\r\nSubject: Big\r\nDate: Tue, 03 Nov 2026 09:15:00 +0100\r\n"
      "Content-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\nContent-Disposition: attachment\r\n\r\nbody",
      MessageMeta{3, std::nullopt, {}, 123456, {}});
  QCOMPARE(top->subject(), OptString(u"Big"_qs));
  QCOMPARE(top->from().first().address, u"ann@example.org"_qs);
  // The size given in the meta is reported back unchanged.
  QCOMPARE(top->meta().size, std::optional<qint64>(123456));
  QVERIFY(!top->isFull());
  QVERIFY(!top->hasBody());
  QCOMPARE(top->textPlain(), std::nullopt);
  // Without a structure, the attachment question throws, as it does for a bare list row.
  QVERIFY_THROWS_EXCEPTION(MimeError, top->hasAttachments());
  // A header block with no header lines throws MimeError.
  QVERIFY_THROWS_EXCEPTION(MimeError, MimeMessage::parseHeaders("\r\n\r\n", {}));

  // A fixed +1 hour offset, so the rendered Date header must carry a "+0100" zone.
  const QDateTime when(QDate(2026, 11, 5), QTime(14, 7), Qt::OffsetFromUTC, 3600);
  // The arguments are meta, sender, subject, date and a value that ends up as the List-Unsubscribe
  // header.
  const auto rec = MimeMessage::fromFields(MessageMeta{7, 99, {u"\\Flagged"_qs}, 2048, {}},
                                           MailAddress{u"Zoé"_qs, u"zoe@example.org"_qs}, u"Réunion"_qs, when,
                                           u"<cache>"_qs);
  QCOMPARE(rec->from(), (QList<MailAddress>{{u"Zoé"_qs, u"zoe@example.org"_qs}}));
  QCOMPARE(rec->subject(), OptString(u"Réunion"_qs));
  QCOMPARE(rec->date(), std::optional<QDateTime>(when));
  // The Date header must be rendered as a weekday abbreviation, a one- or two-digit day, a month
  // abbreviation, a four-digit year, hh:mm:ss and a signed four-digit zone.
  QVERIFY(QRegularExpression(u"^[A-Z][a-z]{2}, \\d{1,2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} [+-]\\d{4}$"_qs)
              .match(*rec->header("Date"))
              .hasMatch());
  QCOMPARE(rec->header("list-unsubscribe"), OptString(u"<cache>"_qs));
  QCOMPARE(rec->meta().uid, std::optional<quint32>(99));
  QVERIFY(!rec->isFull());
  QVERIFY(!rec->hasBody());

  // With every field empty, no From, Subject, Date or List-Unsubscribe header is created.
  const auto empty = MimeMessage::fromFields({}, std::nullopt, std::nullopt, std::nullopt, {});
  QVERIFY(empty->from().isEmpty());
  QCOMPARE(empty->subject(), std::nullopt);
  QCOMPARE(empty->date(), std::nullopt);
  QCOMPARE(empty->header("List-Unsubscribe"), std::nullopt);
}

void TestMimeReading::seenIsExact() {
  const auto m = parseFixture("html-only.eml");
  QVERIFY(!m->isSeen());
  // meta() gives a modifiable reference, so flags can be changed in place. The flag match is
  // case-sensitive, so "\\seen" does not count.
  m->meta().flags = {u"\\seen"_qs};
  QVERIFY(!m->isSeen());
  m->meta().flags.append(u"\\Seen"_qs);
  QVERIFY(m->isSeen());
}

using RawParams = QList<QPair<QByteArray, QByteArray>>;
using Params = QList<QPair<QString, QString>>;

// Each row pairs raw name and value bytes from a structure with the decoded list that is expected.
void TestMimeReading::structureParametersDecode_data() {
  QTest::addColumn<RawParams>("raw");
  QTest::addColumn<Params>("decoded");
  // The name loses its "*" and is lower-cased. The value is decoded from its charset'' prefix and
  // percent escapes.
  QTest::newRow("rfc 2231") << RawParams{{"FILENAME*", "UTF-8''r%C3%A9sum%C3%A9.pdf"}}
                            << Params{{u"filename"_qs, u"résumé.pdf"_qs}};
  // The *0* and *1* pieces join in index order into one filename, and the plain size parameter
  // keeps its place after it.
  QTest::newRow("rfc 2231 continuations")
      << RawParams{{"filename*0*", "UTF-8''%E6%97%A5"}, {"filename*1*", "%E6%9C%AC.zip"}, {"size", "12"}}
      << Params{{u"filename"_qs, u"日本.zip"_qs}, {u"size"_qs, u"12"_qs}};
  QTest::newRow("rfc 2047 in a value") << RawParams{{"name", "=?ISO-8859-1?Q?caf=E9.txt?="}}
                                       << Params{{u"name"_qs, u"café.txt"_qs}};
  // Quotes and semicolons already inside a value pass through untouched.
  QTest::newRow("quotes and semicolons") << RawParams{{"name", "a \"b\"; c.txt"}, {"charset", "utf-8"}}
                                         << Params{{u"name"_qs, u"a \"b\"; c.txt"_qs}, {u"charset"_qs, u"utf-8"_qs}};
  // Here CR LF is removed entirely, unlike header values, where it became a space.
  QTest::newRow("CR LF dropped") << RawParams{{"name", "a\r\nb"}} << Params{{u"name"_qs, u"ab"_qs}};
  QTest::newRow("empty") << RawParams{} << Params{};
}

void TestMimeReading::structureParametersDecode() {
  QFETCH(RawParams, raw);
  QFETCH(Params, decoded);
  QCOMPARE(decodeMimeParameters(raw), decoded);
}

// Runs the test class with a core application only, no GUI needed.
QTEST_GUILESS_MAIN(TestMimeReading)
#include "tst_mime_reading.moc"
