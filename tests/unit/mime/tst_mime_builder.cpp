// Building outgoing messages: layout, headers, encodings, CRLF, and fields that try to
// break out of their header.
#include <QRegularExpression>
#include <QTest>

#include "platform/mail/mime/mime_builder.h"
#include "tests/support/test_support.h"

using namespace platform::mail;

using OptString = std::optional<QString>;

namespace {

// True if any LF is not preceded by CR, including an LF at index 0; for "a\r\nb\n" the final LF
// makes it true.
bool hasBareLf(const QByteArray &b) {
  for (qsizetype i = 0; i < b.size(); ++i)
    if (b[i] == '\n' && (i == 0 || b[i - 1] != '\r')) return true;
  return false;
}

// Keeps the top-level header block up to the first blank line; splitting on LF leaves each line's
// trailing CR in place.
QList<QByteArray> headerLines(const QByteArray &rendered) {
  return rendered.left(rendered.indexOf("\r\n\r\n")).split('\n');
}

// A minimal valid message, From, one To, a subject and both text bodies, that each test starts
// from and changes in one way.
MimeBuilder basic() {
  MimeBuilder b;
  b.setFrom({u"Zoé Martin"_qs, u"zoe@example.org"_qs});
  b.setTo({{u"Bob"_qs, u"bob@example.net"_qs}});
  b.setSubject(u"Hello"_qs);
  b.setText(u"Hi Bob\n"_qs, u"<!doctype html><html><body><p>Hi Bob</p></body></html>"_qs);
  return b;
}

// Flattens the part tree depth first into "fetchId type/subtype"; the root has an empty fetch id,
// so its entry starts with a space, as in " multipart/alternative".
QStringList structure(const BodyPart &node) {
  QStringList out{node.fetchId + u' ' + node.type + u'/' + node.subtype};
  for (const BodyPart &c : node.children) out += structure(c);
  return out;
}

}  // namespace

class TestMimeBuilder : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void roundTripGivesBackFields();
  void simpleMessageIsAlternative();
  void transferEncodingOfTextParts_data();
  void transferEncodingOfTextParts();
  void mixedLayoutAndParts();
  void mixedWithoutExtraParts();
  void forwardedMessageTravelsUnencoded();
  void headerInjectionStaysInOneHeader_data();
  void headerInjectionStaysInOneHeader();
  void badAddressOrContentIdIsRefused_data();
  void badAddressOrContentIdIsRefused();
  void mediaTypeFromExtension_data();
  void mediaTypeFromExtension();
  void bccRemovedBeforeSending();
};

void TestMimeBuilder::roundTripGivesBackFields() {
  MimeBuilder b;
  // The comma and quotes in the first name need quoting on the wire, and the second address has no
  // display name at all.
  const QList<MailAddress> to = {{u"Bo, \"B.\" Ørsted"_qs, u"bo@example.net"_qs}, {QString(), u"carl@example.net"_qs}};
  const QList<MailAddress> cc = {{u"Ćirić"_qs, u"ciric@example.rs"_qs}};
  const QList<MailAddress> bcc = {{QString(), u"hidden@example.org"_qs}};
  // A fixed offset of +01:00 checks that the Date header keeps the offset and not just the
  // instant.
  const QDateTime when(QDate(2026, 11, 5), QTime(14, 7, 0), Qt::OffsetFromUTC, 3600);
  b.setFrom({u"Zoé Martin"_qs, u"zoe@example.org"_qs});
  b.setTo(to);
  b.setCc(cc);
  b.setBcc(bcc);
  // Non-ASCII characters and length together force encoded words and folding in the Subject
  // header.
  const QString subject = u"Réunion — compte rendu ✓ with a subject long enough to need folding across lines"_qs;
  b.setSubject(subject);
  b.setDate(when);
  b.setInReplyTo(u"<orig@example.net>"_qs);
  b.setReferences(u"<a@example.net> <orig@example.net>"_qs);
  const QString plain = u"Bonjour,\n\nCafé à 10 h.\n-- \nZoé\n"_qs;
  const QString html = u"<!doctype html><html><body><p>Bonjour, café à 10 h.</p></body></html>"_qs;
  b.setText(plain, html);

  const MimeMessagePtr m = b.build();
  QCOMPARE(m->from(), (QList<MailAddress>{{u"Zoé Martin"_qs, u"zoe@example.org"_qs}}));
  QCOMPARE(m->to(), to);
  QCOMPARE(m->cc(), cc);
  QCOMPARE(m->bcc(), bcc);
  QCOMPARE(m->subject(), OptString(subject));
  QCOMPARE(m->date(), std::optional<QDateTime>(when));
  QCOMPARE(m->inReplyTo(), u"<orig@example.net>"_qs);
  QCOMPARE(m->references(), u"<a@example.net> <orig@example.net>"_qs);
  // The generated id is 32 lower-case hex digits at the sender's domain.
  QVERIFY(QRegularExpression(u"^<[0-9a-f]{32}@example\\.org>$"_qs).match(m->messageId()).hasMatch());
  QCOMPARE(m->header("MIME-Version"), OptString(u"1.0"_qs));
  QCOMPARE(m->headerValues("MIME-Version").size(), 1);
  QCOMPARE(m->textPlain(), OptString(plain));
  QCOMPARE(m->textHtml(), OptString(html));

  // What goes on the wire: CRLF only, headers folded, 7-bit headers.
  const QByteArray out = m->render();
  QVERIFY(!hasBareLf(out));
  // 998 is the line length limit for mail; each piece still carries its CR after splitting on LF.
  for (const QByteArray &line : out.split('\n')) QVERIFY2(line.size() <= 998, line.left(60).constData());
  for (const QByteArray &line : headerLines(out)) {
    // Every header byte is below 0x80, so the non-ASCII names and subject must have been encoded.
    for (char c : line) QVERIFY2(uchar(c) < 0x80, line.constData());
  }
  // A second message gets another id.
  QVERIFY(b.build()->messageId() != m->messageId());
}

void TestMimeBuilder::simpleMessageIsAlternative() {
  MimeBuilder b = basic();
  b.setSubject(QString());  // an empty subject is still a Subject header
  const MimeMessagePtr m = b.build();
  QCOMPARE(m->subject(), OptString(u""_qs));
  QCOMPARE(m->header("Cc"), std::nullopt);   // no Cc when empty
  QCOMPARE(m->header("Bcc"), std::nullopt);
  QVERIFY(m->date());
  // With no date set, build stamps the current time, allowed to be up to two minutes off.
  QVERIFY(qAbs(m->date()->secsTo(QDateTime::currentDateTime())) < 120);
  QCOMPARE(structure(*m->bodyStructure()),
           (QStringList{u" multipart/alternative"_qs, u"1 text/plain"_qs, u"2 text/html"_qs}));
  QCOMPARE(m->partByFetchId(u"1"_qs)->charset(), OptString(u"utf-8"_qs));
  QCOMPARE(m->partByFetchId(u"2"_qs)->charset(), OptString(u"utf-8"_qs));
  QVERIFY(!m->hasAttachments());
}

void TestMimeBuilder::transferEncodingOfTextParts_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("encoding");
  // Short plain ASCII stays 7bit; non-ASCII, a 200-character line and a control character each
  // switch the part to quoted-printable.
  QTest::newRow("short ascii") << u"plain words\nsecond line\n"_qs << u"7bit"_qs;
  QTest::newRow("8-bit") << u"café\n"_qs << u"quoted-printable"_qs;
  QTest::newRow("long ascii line") << QString(200, u'x') << u"quoted-printable"_qs;
  QTest::newRow("control character") << u"bell \a\n"_qs << u"quoted-printable"_qs;
}

void TestMimeBuilder::transferEncodingOfTextParts() {
  QFETCH(QString, text);
  QFETCH(QString, encoding);
  MimeBuilder b = basic();
  b.setText(text, u"<p>x</p>"_qs);
  const MimeMessagePtr m = b.build();
  QCOMPARE(m->partByFetchId(u"1"_qs)->transferEncoding(), encoding);
  // Whatever the encoding, decoding gives back the exact text.
  QCOMPARE(m->textPlain(), OptString(text));
  const QByteArray out = m->render();
  QVERIFY(!hasBareLf(out));
  // After splitting on LF each piece still holds its CR, so 80 bytes allows a full 78-character
  // line with its ending.
  for (const QByteArray &line : out.split('\n')) QVERIFY(line.size() <= 78 + 2);
}

void TestMimeBuilder::mixedLayoutAndParts() {
  MimeBuilder b = basic();
  // The length is given because the bytes contain a NUL, which would end a plain C string early.
  const QByteArray png("\x89PNG\r\n\x1a\n\x00\x01", 10);
  const QDateTime modified(QDate(2026, 10, 1), QTime(8, 30), Qt::UTC);
  // The name parameter becomes the Content-ID's part before the at sign, as checked below.
  b.addInlineImage(u"img1.1762351620000000@velun"_qs, png, u"image/png"_qs);
  // Only the base name of the path is kept, the upper-case extension still maps to
  // application/pdf, and the size recorded is 13, the length of "%PDF-1.7 data".
  b.addFile(u"/home/zoe/Documents/Rapport été.PDF"_qs, QByteArray("%PDF-1.7 data"), modified);
  // The given media type is kept; the 10 content bytes become the disposition size.
  b.addForwarded(u"tableau.xlsx"_qs, u"application/vnd.ms-excel"_qs, QByteArray("PK\x03\x04 sheet"));
  // With no name and no type, the part becomes application/octet-stream, an attachment without a
  // file name.
  b.addForwarded(std::nullopt, QString(), QByteArray("raw"));
  const MimeMessagePtr m = b.build();

  // Under multipart/mixed the alternative text comes first, then the extra parts in the order they
  // were added.
  QCOMPARE(structure(*m->bodyStructure()),
           (QStringList{u" multipart/mixed"_qs, u"1 multipart/alternative"_qs, u"1.1 text/plain"_qs,
                        u"1.2 text/html"_qs, u"2 image/png"_qs, u"3 application/pdf"_qs,
                        u"4 application/vnd.ms-excel"_qs, u"5 application/octet-stream"_qs}));

  const MimePart img = *m->partByFetchId(u"2"_qs);
  QCOMPARE(img.transferEncoding(), u"base64"_qs);
  QCOMPARE(img.parameter(u"name"), OptString(u"img1.1762351620000000"_qs));
  QCOMPARE(img.disposition(), u"inline"_qs);
  QCOMPARE(img.dispositionParameter(u"filename"), std::nullopt);
  QCOMPARE(img.header("Content-ID"), OptString(u"<img1.1762351620000000@velun>"_qs));
  QCOMPARE(img.content(), std::optional<QByteArray>(png));
  QCOMPARE(m->partByContentId(u"img1.1762351620000000@velun"_qs)->fetchId(), u"2"_qs);
  // Either spelling of the header name is accepted on the wire.
  QVERIFY(m->render().contains("\r\nContent-Id: <img1.1762351620000000@velun>\r\n") ||
          m->render().contains("\r\nContent-ID: <img1.1762351620000000@velun>\r\n"));

  const MimePart file = *m->partByFetchId(u"3"_qs);
  QCOMPARE(file.transferEncoding(), u"base64"_qs);
  QCOMPARE(file.disposition(), u"attachment"_qs);
  QCOMPARE(file.fileName(), OptString(u"Rapport été.PDF"_qs));
  QCOMPARE(file.parameter(u"name"), OptString(u"Rapport été.PDF"_qs));
  QCOMPARE(file.dispositionSize(), std::optional<qint64>(13));
  QCOMPARE(file.dispositionParameter(u"modification-date"), OptString(u"Thu, 01 Oct 2026 08:30:00 +0000"_qs));
  QCOMPARE(file.content(), std::optional<QByteArray>(QByteArray("%PDF-1.7 data")));

  const MimePart fwd = *m->partByFetchId(u"4"_qs);
  QCOMPARE(fwd.transferEncoding(), u"base64"_qs);
  QCOMPARE(fwd.fileName(), OptString(u"tableau.xlsx"_qs));
  QCOMPARE(fwd.dispositionSize(), std::optional<qint64>(10));
  QCOMPARE(fwd.content(), std::optional<QByteArray>(QByteArray("PK\x03\x04 sheet")));
  const MimePart noName = *m->partByFetchId(u"5"_qs);
  QCOMPARE(noName.fileName(), std::nullopt);
  QCOMPARE(noName.disposition(), u"attachment"_qs);

  QStringList attachmentIds;
  for (const MimePart &p : m->attachments()) attachmentIds << p.fetchId();
  // The inline image at 2 is not listed as an attachment; only the file and the forwarded parts
  // are.
  QCOMPARE(attachmentIds, (QStringList{u"3"_qs, u"4"_qs, u"5"_qs}));
  QCOMPARE(m->textPlain(), OptString(u"Hi Bob\n"_qs));
}

void TestMimeBuilder::mixedWithoutExtraParts() {
  MimeBuilder b = basic();
  // setMixed adds the multipart/mixed wrapper even when there are no extra parts.
  b.setMixed(true);
  const MimeMessagePtr m = b.build();
  QCOMPARE(structure(*m->bodyStructure()),
           (QStringList{u" multipart/mixed"_qs, u"1 multipart/alternative"_qs, u"1.1 text/plain"_qs, u"1.2 text/html"_qs}));
}

void TestMimeBuilder::forwardedMessageTravelsUnencoded() {
  // message/rfc822 must not be base64 (RFC 2046 5.2.1); a readable one stays a message.
  MimeBuilder b = basic();
  // A well-formed inner message with CRLF endings and UTF-8 bytes in its body.
  const QByteArray inner = "From: x@example.com\r\nSubject: inner\r\n\r\nCaf\xc3\xa9 body\r\n";
  b.addForwarded(u"inner.eml"_qs, u"message/rfc822"_qs, inner);
  // A single 2000-byte line is too long for an unencoded part.
  b.addForwarded(u"odd.eml"_qs, u"message/rfc822"_qs, QByteArray(2000, 'x'));
  const MimeMessagePtr m = b.build();
  const MimePart msg = *m->partByFetchId(u"2"_qs);
  QCOMPARE(msg.mediaType(), u"message/rfc822"_qs);
  QCOMPARE(msg.transferEncoding(), u"8bit"_qs);
  QCOMPARE(msg.fileName(), OptString(u"inner.eml"_qs));
  QCOMPARE(msg.content(), std::optional<QByteArray>(inner));
  // The inner message is parsed as its own tree, so its body is reachable as 2.1, decoded from
  // UTF-8 with CRLF turned into LF.
  QCOMPARE(m->partByFetchId(u"2.1"_qs)->text(), OptString(u"Café body\n"_qs));
  // Lines too long for a message part: sent as an opaque file instead.
  const MimePart odd = *m->partByFetchId(u"3"_qs);
  QCOMPARE(odd.mediaType(), u"application/octet-stream"_qs);
  QCOMPARE(odd.transferEncoding(), u"base64"_qs);
  QCOMPARE(odd.content(), std::optional<QByteArray>(QByteArray(2000, 'x')));
}

void TestMimeBuilder::headerInjectionStaysInOneHeader_data() {
  QTest::addColumn<int>("field");
  QTest::addColumn<QString>("value");
  // Mixes CRLF, a bare LF and a lone CR, each an attempt to begin a new header line.
  const QString evil = u"x\r\nBcc: evil@example.com\nX-Evil: 1\r\rend"_qs;
  QTest::newRow("subject") << 0 << evil;
  QTest::newRow("from name") << 1 << evil;
  QTest::newRow("to name") << 2 << evil;
  QTest::newRow("file name") << 3 << evil;
  QTest::newRow("references") << 4 << evil;
  QTest::newRow("forwarded name") << 5 << evil;
}

void TestMimeBuilder::headerInjectionStaysInOneHeader() {
  QFETCH(int, field);
  QFETCH(QString, value);
  MimeBuilder b = basic();
  // The field column selects which builder input receives the hostile value.
  switch (field) {
    case 0: b.setSubject(value); break;
    case 1: b.setFrom({value, u"zoe@example.org"_qs}); break;
    case 2: b.setTo({{value, u"bob@example.net"_qs}}); break;
    case 3: b.addFile(value, "data", QDateTime::currentDateTime()); break;
    case 4: b.setReferences(value); break;
    case 5: b.addForwarded(value, u"text/plain"_qs, "data"); break;
  }
  const MimeMessagePtr m = b.build();
  const QByteArray out = m->render();
  for (const QByteArray &line : out.split('\n')) {
    // Lowered so a header starting with any capitalisation is caught.
    QVERIFY2(!line.toLower().startsWith("bcc:"), line.constData());
    QVERIFY2(!line.toLower().startsWith("x-evil:"), line.constData());
  }
  // Parsing the built message must also find no extra Bcc, X-Evil header or extra To address.
  QVERIFY(m->bcc().isEmpty());
  QCOMPARE(m->header("X-Evil"), std::nullopt);
  QCOMPARE(m->to().size(), 1);
}

void TestMimeBuilder::badAddressOrContentIdIsRefused_data() {
  QTest::addColumn<int>("field");
  QTest::addColumn<QString>("value");
  // Field codes: 0 To, 1 From, 2 Bcc, 3 Cc, 4 inline image Content-ID.
  QTest::newRow("to address with CRLF") << 0 << u"bob@example.net\r\nBcc: evil@example.com"_qs;
  QTest::newRow("from address with LF") << 1 << u"zoe@example.org\nX: 1"_qs;
  QTest::newRow("bcc address with space") << 2 << u"a b@example.org"_qs;
  QTest::newRow("cc address with angle bracket") << 3 << u"a@example.org>"_qs;
  // An empty address is refused like a malformed one.
  QTest::newRow("empty address") << 0 << QString();
  QTest::newRow("content id with CRLF") << 4 << u"img1@velun\r\nX-Evil: 1"_qs;
  QTest::newRow("content id with bracket") << 4 << u"img1@velun>"_qs;
}

void TestMimeBuilder::badAddressOrContentIdIsRefused() {
  QFETCH(int, field);
  QFETCH(QString, value);
  MimeBuilder b = basic();
  switch (field) {
    case 0: b.setTo({{u"Bob"_qs, value}}); break;
    case 1: b.setFrom({u"Zoé"_qs, value}); break;
    case 2: b.setBcc({{QString(), value}}); break;
    case 3: b.setCc({{QString(), value}}); break;
    case 4: b.addInlineImage(value, "png", u"image/png"_qs); break;
  }
  // The bad value is accepted by the setter and refused only when build runs, with MimeError.
  QVERIFY_THROWS_EXCEPTION(MimeError, b.build());
}

void TestMimeBuilder::mediaTypeFromExtension_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("type");
  const QString word = u"application/vnd.openxmlformats-officedocument.wordprocessingml.document"_qs;
  const QString slides = u"application/vnd.openxmlformats-officedocument.presentationml.presentation"_qs;
  const QString sheet = u"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"_qs;
  const QString other = u"application/octet-stream"_qs;
  QTest::newRow("txt") << u"a.txt"_qs << u"text/plain"_qs;
  QTest::newRow("html") << u"a.html"_qs << u"text/html"_qs;
  QTest::newRow("vcf") << u"card.vcf"_qs << u"text/vcard"_qs;
  QTest::newRow("jpg") << u"a.jpg"_qs << u"image/jpeg"_qs;
  // Extensions match regardless of case.
  QTest::newRow("JPEG upper case") << u"a.JPEG"_qs << u"image/jpeg"_qs;
  QTest::newRow("png") << u"a.png"_qs << u"image/png"_qs;
  QTest::newRow("webp") << u"a.webp"_qs << u"image/webp"_qs;
  QTest::newRow("pdf") << u"a.pdf"_qs << u"application/pdf"_qs;
  // Old and new office extensions map to the same type in this table.
  QTest::newRow("doc") << u"a.doc"_qs << word;
  QTest::newRow("docx") << u"a.docx"_qs << word;
  QTest::newRow("ppt") << u"a.ppt"_qs << slides;
  QTest::newRow("pptx") << u"a.pptx"_qs << slides;
  QTest::newRow("xls") << u"a.xls"_qs << sheet;
  QTest::newRow("xlsx") << u"a.xlsx"_qs << sheet;
  QTest::newRow("mp3") << u"a.mp3"_qs << u"audio/mp3"_qs;
  QTest::newRow("mp4") << u"a.mp4"_qs << u"video/mp4"_qs;
  // Only the last extension counts, so "a.tar.zip" is a zip.
  QTest::newRow("zip") << u"a.tar.zip"_qs << u"application/zip"_qs;
  QTest::newRow("unknown") << u"a.xyz"_qs << other;
  // No dot, or nothing after the last dot, falls back to application/octet-stream.
  QTest::newRow("no dot") << u"README"_qs << other;
  QTest::newRow("dot last") << u"odd."_qs << other;
}

void TestMimeBuilder::mediaTypeFromExtension() {
  QFETCH(QString, name);
  QFETCH(QString, type);
  QCOMPARE(MimeBuilder::mediaTypeForFileName(name), type);
}

void TestMimeBuilder::bccRemovedBeforeSending() {
  MimeBuilder b = basic();
  b.setTo({{QString(), u"a@example.net"_qs}, {QString(), u"b@example.net"_qs}});
  b.setCc({{QString(), u"b@example.net"_qs}, {QString(), u"c@example.net"_qs}});
  b.setBcc({{QString(), u"d@example.net"_qs}});
  const MimeMessagePtr m = b.build();
  // build keeps Bcc in the message; it must be removed before the message goes out.
  QVERIFY(m->render().contains("\r\nBcc: d@example.net\r\n"));  // kept in the built message
  QCOMPARE(m->recipientAddresses(),
           (QStringList{u"a@example.net"_qs, u"b@example.net"_qs, u"c@example.net"_qs, u"d@example.net"_qs}));
  // The lower-case name still removes the Bcc header, so header names match regardless of case.
  m->removeHeader("bcc");
  const QByteArray out = m->render();
  QVERIFY(!out.toLower().contains("bcc"));
  QVERIFY(!out.contains("d@example.net"));
  // After the header is removed the rendered message still parses and keeps its text body.
  QCOMPARE(MimeMessage::parse(out)->textPlain(), OptString(u"Hi Bob\n"_qs));
}

QTEST_GUILESS_MAIN(TestMimeBuilder)
#include "tst_mime_builder.moc"
