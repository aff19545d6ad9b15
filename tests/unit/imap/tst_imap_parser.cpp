/*
 * Unit tests for an IMAP client layer: the response parser, the decoders for fetch data,
 * envelopes, body structures, dates and numbers, modified UTF-7 mailbox names, command rendering
 * and mailbox ordering. The helpers in the anonymous namespace turn parsed results into canonical
 * one-line text, so most data tables compare plain strings. Two decode paths are checked against
 * each other. The tree path runs parseResponse and then decodeEnvelope or decodeBodyStructure on
 * an ImapValue. The flat path runs a parser built with false and then decodeFetch, through
 * fetchOf. QtTest runs each *_data function first, and its rows feed the slot of the same name.
 */
#include <QTest>

#include "platform/mail/imap/imap_command.h"
#include "platform/mail/imap/imap_mailbox.h"
#include "platform/mail/imap/imap_decode.h"
#include "platform/mail/imap/imap_parser.h"
#include "platform/mail/imap/modified_utf7.h"
#include "platform/mail/mail_error.h"

using namespace platform::mail;

namespace {

// Builds a synchronizing literal: the byte count in braces, CRLF, then the bytes. For example
// lit("abc") gives "{3}\r\nabc", and lit("") gives "{0}\r\n" with nothing after it.
QByteArray lit(const QByteArray &s) { return "{" + QByteArray::number(s.size()) + "}\r\n" + s; }

// Renders a value recursively. Atoms print bare and strings print inside double quotes without
// re-escaping, so a string holding a quote shows as "Sp"a ce" in the tables. Lists print in
// parentheses with their items joined by single spaces. Literals come out of the parser as
// strings, which is why the tables show them quoted.
QByteArray describe(const ImapValue &v) {
  switch (v.type) {
    case ImapValue::Type::Nil: return "NIL";
    case ImapValue::Type::Atom: return v.bytes;
    case ImapValue::Type::String: return '"' + v.bytes + '"';
    case ImapValue::Type::List: {
      QByteArrayList parts;
      for (const ImapValue &i : v.items) parts.append(describe(i));
      return '(' + parts.join(' ') + ')';
    }
  }
  // Reached only if the type holds something other than the four enumerators; an empty result then
  // makes any comparison fail.
  return {};
}

// Joins top-level values or code arguments with single spaces, with no surrounding parentheses.
QByteArray describe(const QList<ImapValue> &vs) {
  QByteArrayList parts;
  for (const ImapValue &v : vs) parts.append(describe(v));
  return parts.join(' ');
}

// A canonical one-line picture of a response, to compare against the tables.
QByteArray describe(const ImapResponse &r) {
  // A continuation prints as "+ " plus its text, so a bare "+" line gives "+ " with a trailing
  // space, as the bare-continuation row expects.
  if (r.kind == ImapResponse::Kind::Continuation) return "+ " + r.text;
  QByteArray out = r.kind == ImapResponse::Kind::Tagged ? r.tag : QByteArray("*");
  // The optional message number sits between "*" and the name, as in "* 23 EXISTS". Zero is still
  // printed because the optional holds a value.
  if (r.number) out += ' ' + QByteArray::number(*r.number);
  // The tables show "list" coming back as "LIST", so the name reaches this point already
  // upper-cased by the parser.
  out += ' ' + r.name;
  if (!r.code.isEmpty()) {
    out += " [" + r.code;
    if (!r.codeArgs.isEmpty()) out += ' ' + describe(r.codeArgs);
    out += ']';
  }
  // Status text follows " |" so a row can show where the bracketed code ends and free text begins.
  // An unreadable code stays inside the text, as in "* OK |[BROKEN (] hm".
  if (r.isStatus() && !r.text.isEmpty()) out += " |" + r.text;
  if (!r.values.isEmpty()) out += ' ' + describe(r.values);
  // Plain numbers (SEARCH, SORT) print after any values, space-separated. A row therefore reads
  // the same whether the parser stored its numbers here or as values.
  for (quint32 n : r.numbers) out += ' ' + QByteArray::number(n);
  return out;
}

// All responses of a stream, or "ERROR: ..." at the point it fails.
QByteArrayList parseAll(const QByteArray &stream, int chunk, ImapResponseParser::Limits limits = {}) {
  ImapResponseParser p(limits);
  QByteArrayList out;
  for (qsizetype i = 0; i < stream.size(); i += chunk) {
    // The last slice is shortened by qMin: a 10-byte stream with chunk 7 gives slices [0,7) and
    // [7,10).
    p.feed(QByteArrayView(stream).sliced(i, qMin<qsizetype>(chunk, stream.size() - i)));
    // One feed can complete several responses, so the inner loop keeps asking until the parser
    // wants more bytes.
    for (;;) {
      ImapResponse r;
      const auto st = p.next(&r);
      if (st == ImapResponseParser::Status::NeedMore) break;
      if (st == ImapResponseParser::Status::Error) {
        out.append("ERROR: " + p.errorText().toUtf8());
        return out;
      }
      out.append(describe(r));
    }
  }
  return out;
}

// Wraps the text as the single argument of an unknown untagged response "* X ...", so any value
// syntax can be parsed alone. If parsing fails or yields other than one value, it warns and
// returns a default ImapValue from values.value(0). The decoder under test then refuses it and
// reports why.
ImapValue parseValue(const QByteArray &text) {
  ImapResponse r;
  QString why;
  const bool ok = ImapResponseParser::parseResponse("* X " + text + "\r\n", {}, &r, &why);
  if (!ok || r.values.size() != 1) qWarning() << "cannot parse" << text << why;
  return r.values.value(0);
}

// The item decoded the client's way: a FETCH response read into flat nodes only.
FetchData fetchOf(const QByteArray &item, const QByteArray &value) {
  // Feeds one FETCH line holding just this item. Success needs a Response status, no tree values
  // left in r (the flat mode keeps none) and a successful decodeFetch. Otherwise it warns and
  // returns whatever f holds, so the caller's comparisons fail visibly.
  ImapResponseParser p({}, false);
  p.feed("* 1 FETCH (" + item + ' ' + value + ")\r\n");
  ImapResponse r;
  FetchData f;
  QString why;
  if (p.next(&r) != ImapResponseParser::Status::Response || !r.values.isEmpty() || !decodeFetch(r, &f, &why))
    qWarning() << "cannot decode" << value << p.errorText() << why;
  return f;
}

// Formats each address as "Name <address>", or as the bare address when there is no name, joined
// by ", ". In the envelope rows, group start and end markers never appear here, only the members.
QString addresses(const QList<MailAddress> &l) {
  QStringList out;
  for (const MailAddress &a : l) out.append(a.name.isEmpty() ? a.address : a.name + " <" + a.address + ">");
  return out.join(", ");
}

// A one-line picture of a body tree: the fetch id, or "-" when the part has none (a multipart root
// in the tables), then type/subtype and any disposition. Only the filename disposition parameter
// and the name and charset parameters are shown, and children follow in brackets joined by "; ".
// Example: "1 text/plain charset=US-ASCII".
QString structure(const BodyPart &p) {
  QString s = (p.fetchId.isEmpty() ? QStringLiteral("-") : p.fetchId) + ' ' + p.type + '/' + p.subtype;
  if (!p.disposition.isEmpty()) s += ' ' + p.disposition;
  for (const auto &[k, v] : p.dispositionParams)
    if (k == "filename") s += " file=" + v;
  for (const auto &[k, v] : p.params)
    if (k == "name" || k == "charset") s += ' ' + k + '=' + v;
  if (!p.children.isEmpty()) {
    QStringList kids;
    for (const BodyPart &c : p.children) kids.append(structure(c));
    s += " [" + kids.join("; ") + ']';
  }
  return s;
}

}  // namespace

// Each private slot is one test; for a slot with a *_data partner, QtTest runs it once per row of
// that table.
class TestImapParser : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void responses_data();
  void responses();
  void byteAtATime();
  void bounds_data();
  void bounds();
  void numbers_data();
  void numbers();
  void fetchUidIsStrict_data();
  void fetchUidIsStrict();
  void envelope_data();
  void envelope();
  void bodyStructure_data();
  void bodyStructure();
  void fetchSections();
  void internalDate();
  void repeatedFetchData_data();
  void repeatedFetchData();
  void listDates_data();
  void listDates();
  void fedBytesOutliveTheCaller();
  void responsesKeptWhileOthersAreRead();
  void utf7_data();
  void utf7();
  void utf7Invalid_data();
  void utf7Invalid();
  void commandEncoding_data();
  void commandEncoding();
  void invalidFlagsRefused();
  void mailboxes();
};

// Each row gives a raw server line and its canonical description, or "ERROR", which checks only
// the prefix. The rows show that status names, response names and NIL are normalized while atoms
// like Drafts and INBOX keep their case. System flags in FLAGS, PERMANENTFLAGS and FETCH FLAGS are
// case-normalized, but LIST attributes such as \noselect are left as sent.
void TestImapParser::responses_data() {
  QTest::addColumn<QByteArray>("input");
  QTest::addColumn<QByteArray>("expected");
  QTest::newRow("greeting with capabilities")
      << QByteArray("* OK [CAPABILITY IMAP4rev1 SASL-IR LITERAL+ STARTTLS] Dovecot ready.\r\n")
      << QByteArray("* OK [CAPABILITY IMAP4rev1 SASL-IR LITERAL+ STARTTLS] |Dovecot ready.");
  QTest::newRow("tagged NO with code") << QByteArray("a1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")
                                       << QByteArray("a1 NO [AUTHENTICATIONFAILED] |Authentication failed.");
  QTest::newRow("lower-case status") << QByteArray("a2 ok done\r\n") << QByteArray("a2 OK |done");
  // A lone LF is accepted as a line end.
  QTest::newRow("bare LF") << QByteArray("* 23 EXISTS\n") << QByteArray("* 23 EXISTS");
  QTest::newRow("expunge") << QByteArray("* 3 EXPUNGE\r\n") << QByteArray("* 3 EXPUNGE");
  QTest::newRow("zero exists") << QByteArray("* 0 EXISTS\r\n") << QByteArray("* 0 EXISTS");
  QTest::newRow("list special-use")
      << QByteArray("* LIST (\\HasNoChildren \\Drafts) \"/\" Drafts\r\n")
      << QByteArray("* LIST (\\HasNoChildren \\Drafts) \"/\" Drafts");
  QTest::newRow("list lower case, NIL delimiter")
      << QByteArray("* list (\\noselect) nil INBOX\r\n") << QByteArray("* LIST (\\noselect) NIL INBOX");
  // The literal keeps its quote byte as data; describe prints it unescaped inside quotes.
  QTest::newRow("list with literal name")
      << QByteArray("* LIST () \"/\" " + lit("Sp\"a ce") + "\r\n") << QByteArray("* LIST () \"/\" \"Sp\"a ce\"");
  QTest::newRow("literal holding CRLF")
      << QByteArray("* LIST () \"/\" " + lit("a\r\nb") + "\r\n") << QByteArray("* LIST () \"/\" \"a\r\nb\"");
  QTest::newRow("escaped quoted") << QByteArray("* LIST () \"/\" \"a\\\\b\\\"c\"\r\n")
                                  << QByteArray("* LIST () \"/\" \"a\\b\"c\"");
  QTest::newRow("utf-8 in quoted") << QByteArray("* LIST () \"/\" \"Entw\xc3\xbcrfe\"\r\n")
                                   << QByteArray("* LIST () \"/\" \"Entw\xc3\xbcrfe\"");
  // Only backslash system flags are rewritten, e.g. \ANSWERED to \Answered; keywords such as
  // $Forwarded and Junk keep their spelling.
  QTest::newRow("system flags canonical")
      << QByteArray("* FLAGS (\\ANSWERED \\seen \\Flagged $Forwarded Junk)\r\n")
      << QByteArray("* FLAGS (\\Answered \\Seen \\Flagged $Forwarded Junk)");
  QTest::newRow("search") << QByteArray("* SEARCH 2 84 882\r\n") << QByteArray("* SEARCH 2 84 882");
  QTest::newRow("empty search") << QByteArray("* SEARCH\r\n") << QByteArray("* SEARCH");
  QTest::newRow("sort") << QByteArray("* SORT 5 3 4\r\n") << QByteArray("* SORT 5 3 4");
  QTest::newRow("search with a modseq") << QByteArray("* SEARCH 2 5 (MODSEQ 917)\r\n")
                                        << QByteArray("* SEARCH 2 5 (MODSEQ 917)");
  QTest::newRow("sort with a zero: kept as values") << QByteArray("* SORT 5 0\r\n") << QByteArray("* SORT 5 0");
  QTest::newRow("namespace") << QByteArray("* NAMESPACE ((\"\" \"/\")) NIL ((\"#shared/\" \"/\"))\r\n")
                             << QByteArray("* NAMESPACE ((\"\" \"/\")) NIL ((\"#shared/\" \"/\"))");
  QTest::newRow("continuation") << QByteArray("+ idling\r\n") << QByteArray("+ idling");
  QTest::newRow("bare continuation") << QByteArray("+\r\n") << QByteArray("+ ");
  QTest::newRow("bye") << QByteArray("* BYE Logging out\r\n") << QByteArray("* BYE |Logging out");
  QTest::newRow("uidvalidity") << QByteArray("* OK [UIDVALIDITY 3857529045] UIDs valid\r\n")
                               << QByteArray("* OK [UIDVALIDITY 3857529045] |UIDs valid");
  QTest::newRow("permanentflags")
      << QByteArray("* OK [PERMANENTFLAGS (\\Answered \\DELETED \\*)] Limited\r\n")
      << QByteArray("* OK [PERMANENTFLAGS (\\Answered \\Deleted \\*)] |Limited");
  QTest::newRow("code without text") << QByteArray("A003 OK [READ-WRITE]\r\n") << QByteArray("A003 OK [READ-WRITE]");
  // Braces in status text are not a literal announcement. If the parser waited for 5 more bytes,
  // the single whole feed would end in NeedMore and responses() would see no line at all.
  QTest::newRow("status text with braces is no literal")
      << QByteArray("* OK [ALERT] quota {5}\r\n") << QByteArray("* OK [ALERT] |quota {5}");
  QTest::newRow("unreadable code kept as text")
      << QByteArray("* OK [BROKEN (] hm\r\n") << QByteArray("* OK |[BROKEN (] hm");
  QTest::newRow("fetch with section and literal")
      << QByteArray("* 1 FETCH (UID 7 BODY[HEADER.FIELDS (FROM SUBJECT)] " + lit("From: a@b\r\n\r\n") + ")\r\n")
      << QByteArray("* 1 FETCH (UID 7 BODY[HEADER.FIELDS (FROM SUBJECT)] \"From: a@b\r\n\r\n\")");
  QTest::newRow("fetch partial, literal mid-list")
      << QByteArray("* 2 FETCH (BODY[]<0> " + lit("abc") + " FLAGS (\\seen))\r\n")
      << QByteArray("* 2 FETCH (BODY[]<0> \"abc\" FLAGS (\\Seen))");
  // A "~" before the braces marks a binary literal; it is read like a normal literal.
  QTest::newRow("literal8") << QByteArray("* 2 FETCH (BINARY[1] ~" + lit("\x01\x02") + ")\r\n")
                            << QByteArray("* 2 FETCH (BINARY[1] \"\x01\x02\")");
  QTest::newRow("unknown untagged kept") << QByteArray("* ENABLED CONDSTORE\r\n")
                                         << QByteArray("* ENABLED CONDSTORE");
  // Broken answers: a clear error, never a guess.
  QTest::newRow("unterminated quoted") << QByteArray("* LIST () \"/\" \"abc\r\n") << QByteArray("ERROR");
  QTest::newRow("unterminated list") << QByteArray("* 1 FETCH (UID 5\r\n") << QByteArray("ERROR");
  QTest::newRow("unbalanced paren") << QByteArray("* LIST ()) \"/\" x\r\n") << QByteArray("ERROR");
  QTest::newRow("no space") << QByteArray("garbage\r\n") << QByteArray("ERROR");
  QTest::newRow("bad tagged status") << QByteArray("a1 FOO bar\r\n") << QByteArray("ERROR");
  // PREAUTH is accepted only untagged; with a tag it is refused.
  QTest::newRow("tagged PREAUTH") << QByteArray("a1 PREAUTH x\r\n") << QByteArray("ERROR");
  QTest::newRow("control character") << QByteArray("* FLAGS (a\x01)\r\n") << QByteArray("ERROR");
  QTest::newRow("CR inside quoted") << QByteArray("* LIST () \"/\" \"a\rb\"\r\n") << QByteArray("ERROR");
  QTest::newRow("fetch without list") << QByteArray("* 1 FETCH UID 5\r\n") << QByteArray("ERROR");
  // One more than the largest 32-bit unsigned value, 4294967295.
  QTest::newRow("number too big") << QByteArray("* 4294967296 EXISTS\r\n") << QByteArray("ERROR");
  QTest::newRow("unterminated section") << QByteArray("* 1 FETCH (BODY[1 x)\r\n") << QByteArray("ERROR");
}

// The whole input goes in one feed, and exactly one entry must come back: the response or the
// error that ended parsing.
void TestImapParser::responses() {
  QFETCH(QByteArray, input);
  QFETCH(QByteArray, expected);
  const QByteArrayList got = parseAll(input, int(input.size()));
  QCOMPARE(got.size(), 1);
  if (expected == "ERROR")
    QVERIFY2(got[0].startsWith("ERROR"), got[0].constData());
  else
    QCOMPARE(got[0], expected);
}

// The stream mixes a literal whose content contains "{3}\r\n" (data, not an announcement), an
// empty literal, a continuation, a literal inside an envelope and a tagged OK. Feeding it whole,
// one byte at a time and in 7-byte slices must give the same six responses, so results cannot
// depend on where feeds split.
void TestImapParser::byteAtATime() {
  const QByteArray stream = "* OK [CAPABILITY IMAP4rev1] hi\r\n"
                            "* 1 FETCH (UID 9 BODY[] " + lit("Subject: x\r\n\r\nbody {3}\r\n") +
                            " FLAGS (\\SEEN))\r\n"
                            "* LIST () \"/\" " + lit("") + "\r\n"
                            "+ go\r\n"
                            "* 2 FETCH (ENVELOPE (NIL " + lit("s") + " NIL NIL NIL NIL NIL NIL NIL NIL))\r\n"
                            "a7 OK done\r\n";
  const QByteArrayList whole = parseAll(stream, int(stream.size()));
  QCOMPARE(whole.size(), 6);
  for (const QByteArray &r : whole) QVERIFY2(!r.startsWith("ERROR"), r.constData());
  QCOMPARE(parseAll(stream, 1), whole);
  QCOMPARE(parseAll(stream, 7), whole);
}

// Every row is checked against the limits set in bounds(): 256-byte lines, 100000-byte literals,
// 2000-byte responses and depth 30. The first row has no line end, so the line limit must trip
// while bytes arrive (309 > 256), not at CRLF. The nesting row opens 40 lists against a depth of
// 30.
void TestImapParser::bounds_data() {
  QTest::addColumn<QByteArray>("input");
  QTest::addColumn<QString>("error");
  QTest::newRow("line too long") << QByteArray("* SEARCH " + QByteArray(300, '1')) << "response line too long";
  QTest::newRow("line too long, terminated") << QByteArray("* SEARCH " + QByteArray(300, '1') + "\r\n")
                                             << "response line too long";
  // The announcement alone is refused: the bytes are never waited for or buffered.
  QTest::newRow("literal too large") << QByteArray("* 1 FETCH (BODY[] {100001}\r\nabc") << "literal too large";
  QTest::newRow("nesting too deep") << QByteArray("* X " + QByteArray(40, '(') + QByteArray(40, ')') + "\r\n")
                                    << "nesting too deep";
  QByteArray many = "* 1 FETCH (";
  // Each line and each 200-byte literal is within its own limit, but twenty literals total 4000
  // bytes, so only the response-size limit (2000) can trip.
  for (int i = 0; i < 20; ++i) many += "BODY[" + QByteArray::number(i) + "] " + lit(QByteArray(200, 'x')) + ' ';
  many += ")\r\n";
  QTest::newRow("response too large") << many << "response too large";
}

void TestImapParser::bounds() {
  QFETCH(QByteArray, input);
  QFETCH(QString, error);
  ImapResponseParser::Limits limits;
  limits.maxLineLength = 256;
  limits.maxLiteralSize = 100000;
  limits.maxResponseSize = 2000;
  limits.maxDepth = 30;
  // Byte-by-byte feeding makes each limit trip while the data trickles in. The error must be the
  // last entry, since parseAll stops at it.
  const QByteArrayList got = parseAll(input, 1, limits);
  QVERIFY(!got.isEmpty());
  QCOMPARE(got.last(), "ERROR: " + error.toUtf8());
}

// parseNzNumber accepts only 1 to 4294967295 written as plain digits. Zero, a leading zero, a
// sign, empty text, trailing letters and overflow are all refused; the long row fails through its
// leading zeros.
void TestImapParser::numbers_data() {
  QTest::addColumn<QByteArray>("text");
  QTest::addColumn<qint64>("nz");  // -1: refused
  QTest::newRow("one") << QByteArray("1") << qint64(1);
  QTest::newRow("max") << QByteArray("4294967295") << qint64(4294967295LL);
  QTest::newRow("over max") << QByteArray("4294967296") << qint64(-1);
  QTest::newRow("zero") << QByteArray("0") << qint64(-1);
  QTest::newRow("leading zero") << QByteArray("012") << qint64(-1);
  QTest::newRow("plus") << QByteArray("+5") << qint64(-1);
  QTest::newRow("minus") << QByteArray("-5") << qint64(-1);
  QTest::newRow("empty") << QByteArray("") << qint64(-1);
  QTest::newRow("trailing junk") << QByteArray("12a") << qint64(-1);
  QTest::newRow("very long") << QByteArray("000000000000000001") << qint64(-1);
}

void TestImapParser::numbers() {
  QFETCH(QByteArray, text);
  QFETCH(qint64, nz);
  // value_or(0) is reached only for accepted rows, where the optional holds the number.
  const auto got = parseNzNumber(text);
  if (nz < 0)
    QVERIFY(!got);
  else
    QCOMPARE(qint64(got.value_or(0)), nz);
}

// The UID item must be a non-zero 32-bit number sent as an atom. A quoted "42" is refused even
// though its text is digits.
void TestImapParser::fetchUidIsStrict_data() {
  QTest::addColumn<QByteArray>("uid");
  QTest::addColumn<bool>("ok");
  QTest::newRow("normal") << QByteArray("42") << true;
  QTest::newRow("zero") << QByteArray("0") << false;
  QTest::newRow("too big") << QByteArray("4294967296") << false;
  QTest::newRow("quoted") << QByteArray("\"42\"") << false;
}

void TestImapParser::fetchUidIsStrict() {
  QFETCH(QByteArray, uid);
  QFETCH(bool, ok);
  ImapResponse r;
  QString why;
  // Parsing succeeds for every row; strictness is applied only when decodeFetch reads the UID.
  QVERIFY(ImapResponseParser::parseResponse("* 3 FETCH (UID " + uid + " RFC822.SIZE 120)\r\n", {}, &r, &why));
  FetchData f;
  QCOMPARE(decodeFetch(r, &f, &why), ok);
  if (ok) {
    // The sequence comes from the response number 3 and the size from RFC822.SIZE, so each row
    // checks that all three items were decoded.
    QCOMPARE(f.meta.sequence, 3);
    QCOMPARE(*f.meta.uid, quint32(42));
    QCOMPARE(*f.meta.size, qint64(120));
  }
}

// Envelope values hold the ten fields in IMAP order: date, subject, from, sender, reply-to, to,
// cc, bcc, in-reply-to, message-id. dateUtc is the date moved to UTC, or empty when there is none.
// For example 02:23:25 -0700 becomes 09:23:25Z.
void TestImapParser::envelope_data() {
  QTest::addColumn<QByteArray>("value");
  QTest::addColumn<QString>("subject");
  QTest::addColumn<QString>("from");
  QTest::addColumn<QString>("to");
  QTest::addColumn<QString>("cc");
  QTest::addColumn<QString>("messageId");
  QTest::addColumn<QString>("dateUtc");
  // RFC 3501's own example.
  QTest::newRow("rfc example")
      << QByteArray("(\"Wed, 17 Jul 1996 02:23:25 -0700 (PDT)\" \"IMAP4rev1 WG mtg summary and minutes\" "
                    "((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) "
                    "((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) "
                    "((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) "
                    "((NIL NIL \"imap\" \"cac.washington.edu\")) "
                    "((NIL NIL \"minutes\" \"CNRI.Reston.VA.US\") (\"John Klensin\" NIL \"KLENSIN\" \"MIT.EDU\")) "
                    "NIL NIL \"<B27397-0100000@cac.washington.edu>\")")
      << "IMAP4rev1 WG mtg summary and minutes" << "Terry Gray <gray@cac.washington.edu>"
      << "imap@cac.washington.edu" << "minutes@CNRI.Reston.VA.US, John Klensin <KLENSIN@MIT.EDU>"
      << "<B27397-0100000@cac.washington.edu>" << "1996-07-17T09:23:25Z";
  // "(NIL NIL "team" NIL)" opens a group and "(NIL NIL NIL NIL)" closes it. The expected to-list
  // shows only the members, and the empty undisclosed-recipients group leaves cc empty. 10:00
  // +0100 gives 09:00Z.
  QTest::newRow("groups and encoded words")
      << QByteArray("(\"Mon, 1 Jan 2024 10:00:00 +0100\" \"=?UTF-8?B?w6l0w6k=?= et =?ISO-8859-1?Q?caf=E9?=\" "
                    "((\"=?ISO-8859-1?Q?Andr=E9?=\" NIL \"andre\" \"example.fr\")) NIL NIL "
                    "((NIL NIL \"team\" NIL) (\"Ann\" NIL \"ann\" \"example.org\") (NIL NIL NIL NIL) "
                    "(NIL NIL \"bob\" \"example.org\")) "
                    "((NIL NIL \"undisclosed-recipients\" NIL) (NIL NIL NIL NIL)) NIL NIL NIL)")
      << QString::fromUtf8("été et café") << QString::fromUtf8("André <andre@example.fr>")
      << "Ann <ann@example.org>, bob@example.org" << "" << "" << "2024-01-01T09:00:00Z";
  // As the expected subject shows, two adjacent encoded words whose bytes split one character are
  // joined before decoding, and the space between them is dropped.
  QTest::newRow("character split across two encoded words")
      << QByteArray("(NIL \"=?UTF-8?B?Y2Fmww==?= =?UTF-8?B?qQ==?=\" NIL NIL NIL NIL NIL NIL NIL NIL)")
      << QString::fromUtf8("café") << "" << "" << "" << "" << "";
  QTest::newRow("all NIL") << QByteArray("(NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL)") << "" << "" << "" << ""
                           << "" << "";
  // An unparsable date leaves the date absent, giving an empty dateUtc. The literal's CRLF plus
  // space unfolds to a single space.
  QTest::newRow("literal subject, garbage date")
      << QByteArray("(\"not a date\" " + lit("multi\r\n line") + " NIL NIL NIL NIL NIL NIL NIL NIL)")
      << "multi line" << "" << "" << "" << "" << "";
  // Raw 8-bit text: UTF-8 when valid, else Windows-1252, as a full parse reads it.
  QTest::newRow("raw Latin-1")
      << QByteArray("(NIL " + lit("caf\xe9") + " ((" + lit("Ren\xe9") + " NIL \"rene\" \"example.fr\")) NIL NIL NIL NIL NIL NIL NIL)")
      << QString::fromUtf8("café") << QString::fromUtf8("René <rene@example.fr>") << "" << "" << "" << "";
  QTest::newRow("raw Windows-1252 punctuation")
      << QByteArray("(NIL \"\x93quoted\x94 \x96 \x80\" NIL NIL NIL NIL NIL NIL NIL NIL)")
      << QString::fromUtf8("“quoted” – €") << "" << "" << "" << "" << "";
  QTest::newRow("raw UTF-8")
      << QByteArray("(NIL \"Zo\xc3\xab \xe2\x82\xac\" NIL NIL NIL NIL NIL NIL NIL NIL)")
      << QString::fromUtf8("Zoë €") << "" << "" << "" << "" << "";
  // Backslash escapes are removed in subject and names, and reply-to is taken from its own field,
  // not copied from from.
  QTest::newRow("escapes, reply-to apart from from")
      << QByteArray("(NIL \"say \\\"hi\\\" \\\\ ok\" ((\"A \\\"B\\\"\" NIL \"a\" \"x.org\")) "
                    "((\"A \\\"B\\\"\" NIL \"a\" \"x.org\")) ((NIL NIL \"r\" \"x.org\")) "
                    "((NIL NIL \"a\" \"x.org\")) NIL NIL NIL NIL)")
      << "say \"hi\" \\ ok" << "A \"B\" <a@x.org>" << "a@x.org" << "" << "" << "";
}

// The tree decode comes first, and the flat fetch path must match it field by field. Subject
// nullness is compared separately, so an absent subject cannot become an empty one on either path.
// Only then are the expected columns checked.
void TestImapParser::envelope() {
  QFETCH(QByteArray, value);
  Envelope e;
  QString why;
  QVERIFY2(decodeEnvelope(parseValue(value), &e, &why), qPrintable(why));
  // Read from the flat nodes, every field is what the tree gives.
  const FetchData f = fetchOf("ENVELOPE", value);
  QVERIFY(f.envelope);
  QCOMPARE(f.envelope->subject, e.subject);
  QCOMPARE(f.envelope->subject.isNull(), e.subject.isNull());
  for (const auto &[flat, tree] : {std::pair{f.envelope->from, e.from}, {f.envelope->sender, e.sender},
                                   {f.envelope->replyTo, e.replyTo}, {f.envelope->to, e.to},
                                   {f.envelope->cc, e.cc}, {f.envelope->bcc, e.bcc}})
    QCOMPARE(flat, tree);
  QCOMPARE(f.envelope->messageId, e.messageId);
  QCOMPARE(f.envelope->inReplyTo, e.inReplyTo);
  QCOMPARE(f.envelope->date, e.date);
  QTEST(e.subject, "subject");
  QTEST(addresses(e.from), "from");
  QTEST(addresses(e.to), "to");
  QTEST(addresses(e.cc), "cc");
  QTEST(e.messageId, "messageId");
  QFETCH(QString, dateUtc);
  // The date is optional; an absent one compares as an empty string.
  QCOMPARE(e.date ? e.date->toUTC().toString(Qt::ISODate) : QString(), dateUtc);
}

// The fetch ids follow IMAP part numbering. A single-part root is "1", a multipart root has none,
// and nested parts get dotted ids like "1.1". Inside an attached message/rfc822 part, an inner
// multipart shares the part's own id "2" and its children are "2.1" and "2.2". A single-part inner
// body is "2.1".
void TestImapParser::bodyStructure_data() {
  QTest::addColumn<QByteArray>("value");
  QTest::addColumn<QString>("expected");
  QTest::newRow("single text")
      << QByteArray("(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 3028 92)")
      << "1 text/plain charset=US-ASCII";
  // The pdf name comes from two sources that must agree: an encoded-word name parameter and an RFC
  // 2231 filename* with charset and percent escapes. The size disposition parameter is not printed
  // by structure().
  QTest::newRow("nested with extensions")
      << QByteArray("(((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"quoted-printable\" 120 4 NIL NIL NIL NIL)"
                    "(\"text\" \"html\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 300 10 NIL NIL NIL NIL) "
                    "\"alternative\" (\"boundary\" \"b2\") NIL NIL NIL)"
                    "(\"image\" \"png\" (\"name\" \"logo.png\") \"<logo@x>\" NIL \"base64\" 4000 NIL "
                    "(\"inline\" NIL) NIL NIL)"
                    "(\"application\" \"pdf\" (\"name\" \"=?UTF-8?Q?r=C3=A9sum=C3=A9.pdf?=\") NIL NIL \"base64\" "
                    "70000 NIL (\"attachment\" (\"filename*\" \"utf-8''r%C3%A9sum%C3%A9.pdf\" \"size\" \"51000\")) "
                    "NIL NIL) \"mixed\" (\"boundary\" \"b1\") NIL NIL NIL)")
      << QString::fromUtf8("- multipart/mixed [1 multipart/alternative [1.1 text/plain charset=utf-8; 1.2 text/html "
                           "charset=utf-8]; 2 image/png inline name=logo.png; 3 application/pdf attachment "
                           "file=résumé.pdf name=résumé.pdf]");
  // Continuation segments filename*0* and filename*1 are joined in order. Only the starred segment
  // is percent-decoded in the declared charset, the plain one is kept as is, and the upper-case
  // disposition comes out lower-case.
  QTest::newRow("rfc 2231 continuations, latin-1")
      << QByteArray("(\"application\" \"octet-stream\" NIL NIL NIL \"base64\" 10 NIL "
                    "(\"ATTACHMENT\" (\"filename*0*\" \"iso-8859-1''caf%E9\" \"filename*1\" \" menu.txt\")) NIL NIL)")
      << QString::fromUtf8("1 application/octet-stream attachment file=café menu.txt");
  QTest::newRow("attached message")
      << QByteArray("((\"text\" \"plain\" NIL NIL NIL \"7bit\" 10 1)"
                    "(\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 500 "
                    "(NIL \"inner\" NIL NIL NIL NIL NIL NIL NIL NIL) "
                    "((\"text\" \"plain\" NIL NIL NIL \"7bit\" 5 1)(\"text\" \"html\" NIL NIL NIL \"7bit\" 9 1) "
                    "\"alternative\") 20) \"mixed\")")
      << "- multipart/mixed [1 text/plain; 2 message/rfc822 [2 multipart/alternative [2.1 text/plain; 2.2 "
         "text/html]]]";
  QTest::newRow("attached single-part message")
      << QByteArray("((\"text\" \"plain\" NIL NIL NIL \"7bit\" 10 1)"
                    "(\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 500 "
                    "(NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) (\"text\" \"plain\" NIL NIL NIL \"7bit\" 5 1) 20)"
                    " \"mixed\")")
      << "- multipart/mixed [1 text/plain; 2 message/rfc822 [2.1 text/plain]]";
  // Two parts carry the same escaped parameter; both must decode to a"b\.txt, not just the first.
  QTest::newRow("escaped parameter, same text twice")
      << QByteArray("((\"text\" \"plain\" (\"name\" \"a\\\"b\\\\.txt\") NIL NIL \"7bit\" 1 1)"
                    "(\"text\" \"plain\" (\"name\" \"a\\\"b\\\\.txt\") NIL NIL \"7bit\" 1 1)"
                    "(\"text\" \"plain\" (\"name\" \"c.txt\") NIL NIL \"7bit\" 1 1) \"mixed\")")
      << "- multipart/mixed [1 text/plain name=a\"b\\.txt; 2 text/plain name=a\"b\\.txt; 3 text/plain name=c.txt]";
}

// Both the tree decode and the flat fetch decode must yield the same expected picture.
void TestImapParser::bodyStructure() {
  QFETCH(QByteArray, value);
  BodyPart b;
  QString why;
  QVERIFY2(decodeBodyStructure(parseValue(value), &b, &why), qPrintable(why));
  QTEST(structure(b), "expected");
  const FetchData f = fetchOf("BODYSTRUCTURE", value);
  QVERIFY(f.body);
  QTEST(structure(*f.body), "expected");
}

// Section data is keyed by the text inside the brackets: "1.MIME", "1", and "" for BODY[]. A NIL
// section still appears as a key. Flags are case-normalized for system flags only.
void TestImapParser::fetchSections() {
  ImapResponse r;
  QString why;
  const QByteArray raw = "* 4 FETCH (UID 10 FLAGS (\\SEEN $Label) BODY[1.MIME] " + lit("Content-Type: text/plain\r\n\r\n") +
                         " BODY[1] " + lit("hello") + " BODY[2] NIL)\r\n";
  QVERIFY2(ImapResponseParser::parseResponse(raw, {}, &r, &why), qPrintable(why));
  FetchData f;
  QVERIFY2(decodeFetch(r, &f, &why), qPrintable(why));
  QCOMPARE(f.meta.flags, QStringList({"\\Seen", "$Label"}));
  QCOMPARE(f.sections.value("1.MIME"), QByteArray("Content-Type: text/plain\r\n\r\n"));
  QCOMPARE(f.sections.value("1"), QByteArray("hello"));
  QVERIFY(f.sections.contains("2"));
  // A malformed body structure is an error, not a half-filled message.
  QVERIFY(ImapResponseParser::parseResponse("* 1 FETCH (BODYSTRUCTURE (\"text\"))\r\n", {}, &r, &why));
  QVERIFY(!decodeFetch(r, &f, &why));
}

// The INTERNALDATE form is dd-Mon-yyyy hh:mm:ss followed by a signed zone. 02:44:25 -0700 is
// 09:44:25 UTC, and a space-padded day is accepted. An impossible date, a zone without a sign, an
// unknown month and a non-ASCII byte in the month all give an invalid QDateTime. Month names match
// in any case.
void TestImapParser::internalDate() {
  QCOMPARE(parseInternalDate("17-Jul-1996 02:44:25 -0700").toUTC(),
           QDateTime(QDate(1996, 7, 17), QTime(9, 44, 25), Qt::UTC));
  QCOMPARE(parseInternalDate(" 1-Feb-2024 00:00:00 +0000").toUTC(),
           QDateTime(QDate(2024, 2, 1), QTime(0, 0), Qt::UTC));
  QVERIFY(!parseInternalDate("31-Feb-2024 00:00:00 +0000").isValid());
  QVERIFY(!parseInternalDate("garbage").isValid());
  QVERIFY(!parseInternalDate("1-Jan-2024 00:00:00 0000").isValid());
  for (const char *month : {"jul", "JUL", "jUl"})
    QCOMPARE(parseInternalDate(QByteArray("17-") + month + "-1996 02:44:25 -0700"),
             parseInternalDate("17-Jul-1996 02:44:25 -0700"));
  QVERIFY(!parseInternalDate("17-Jux-1996 02:44:25 -0700").isValid());
  QVERIFY(!parseInternalDate("17-J\xd5L-1996 02:44:25 -0700").isValid());
}

// Texts that repeat from one response to the next are decoded once and shared: whichever
// response comes first, each reads as it does alone.
void TestImapParser::repeatedFetchData_data() {
  // The envelope template puts %1 in the from slot and %2 in the to slot, with every other field
  // NIL. In "broken list" the first address lacks its host field, and the test then only requires
  // both paths to agree on success or failure. The last row nests the same twelve parts one level
  // down, so their ids become 2.1 to 2.12.
  QTest::addColumn<QByteArray>("first");
  QTest::addColumn<QByteArray>("second");
  const QByteArray envelope = "ENVELOPE (NIL NIL %1 NIL NIL %2 NIL NIL NIL NIL)";
  QTest::newRow("same flags") << QByteArray("FLAGS (\\Seen $Label)") << QByteArray("FLAGS (\\Seen $Label)");
  QTest::newRow("flags in other case") << QByteArray("FLAGS (\\SEEN)") << QByteArray("FLAGS (\\Seen)");
  QTest::newRow("same address list")
      << QByteArray(envelope).replace("%1", "((\"Ann\" NIL \"ann\" \"example.org\"))").replace("%2", "NIL")
      << QByteArray(envelope).replace("%1", "((\"Ann\" NIL \"ann\" \"example.org\"))").replace("%2", "NIL");
  QTest::newRow("list and a group of the same people")
      << QByteArray(envelope).replace("%1", "((\"Ann\" NIL \"ann\" \"example.org\"))").replace("%2", "NIL")
      << QByteArray(envelope)
             .replace("%1", "NIL")
             .replace("%2", "((NIL NIL \"team\" NIL) (\"Ann\" NIL \"ann\" \"example.org\") (NIL NIL NIL NIL))");
  QTest::newRow("same name, other address")
      << QByteArray(envelope).replace("%1", "((\"=?UTF-8?Q?Zo=C3=A9?=\" NIL \"zoe\" \"a.org\"))").replace("%2", "NIL")
      << QByteArray(envelope).replace("%1", "((\"=?UTF-8?Q?Zo=C3=A9?=\" NIL \"zoe\" \"b.org\"))").replace("%2", "NIL");
  QTest::newRow("broken list, then the same list whole")
      << QByteArray(envelope).replace("%1", "((\"Ann\" NIL \"ann\"))").replace("%2", "NIL")
      << QByteArray(envelope).replace("%1", "((\"Ann\" NIL \"ann\" NIL))").replace("%2", "NIL");
  QByteArray parts;
  for (int k = 0; k < 12; ++k) parts += "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1)";
  QTest::newRow("twelve parts, then twelve within the second")
      << ("BODYSTRUCTURE (" + parts + " \"mixed\")")
      << ("BODYSTRUCTURE ((\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1)(" + parts + " \"mixed\") \"mixed\")");
}

// Items run first, second, then first again, so anything the second left behind must not change
// how the first reads.
void TestImapParser::repeatedFetchData() {
  QFETCH(QByteArray, first);
  QFETCH(QByteArray, second);
  for (const QByteArray &item : {first, second, first}) {
    // The item name is everything before the first space; the value is the rest.
    const qsizetype space = item.indexOf(' ');
    const FetchData flat = fetchOf(item.left(space), item.mid(space + 1));
    // The tree's decoding shares nothing: what the flat nodes gave must be the same.
    ImapResponse r;
    QString why;
    QVERIFY2(ImapResponseParser::parseResponse("* 1 FETCH (" + item + ")\r\n", {}, &r, &why), qPrintable(why));
    // In the tree, the FETCH response's single value is the item list. Index 1 is the value that
    // follows the item name.
    const ImapValue &value = r.values[0].items[1];
    if (item.startsWith("FLAGS")) {
      QStringList flags;
      // Tree flag atoms already arrive case-normalized (see the responses table), so they can be
      // compared to the flat flags directly.
      for (const ImapValue &f : value.items) flags.append(QString::fromUtf8(f.bytes));
      QCOMPARE(flat.meta.flags, flags);
    } else if (item.startsWith("ENVELOPE")) {
      Envelope e;
      const bool ok = decodeEnvelope(value, &e, &why);
      QCOMPARE(flat.envelope.has_value(), ok);
      if (ok)
        for (const auto &[got, want] : {std::pair{flat.envelope->from, e.from}, {flat.envelope->to, e.to}})
          QCOMPARE(got, want);
    } else {
      BodyPart b;
      QVERIFY2(decodeBodyStructure(value, &b, &why), qPrintable(why));
      QVERIFY(flat.body);
      QCOMPARE(structure(*flat.body), structure(b));
      // A last child labelled "12" means the twelve parts sit at the root; "2.12" means they are
      // nested inside part 2.
      QVERIFY(structure(b).contains(b.children.size() == 12 ? "; 12 text/plain]" : "; 2.12 text/plain]"));
    }
  }
}

// INTERNALDATE and the envelope's date, decoded one after the other: each is its own instant
// and offset, whether or not the other says the same.
void TestImapParser::listDates_data() {
  // Offsets are in seconds east of UTC, so +0100 is 3600 and -0500 is -18000. An invalid
  // INTERNALDATE such as 31-Feb prints as an empty string and its offset is not checked.
  QTest::addColumn<QByteArray>("internal");
  QTest::addColumn<QByteArray>("header");
  QTest::addColumn<QString>("internalUtc");
  QTest::addColumn<int>("internalOffset");
  QTest::addColumn<QString>("headerUtc");
  QTest::addColumn<int>("headerOffset");
  QTest::newRow("the same") << QByteArray("21-Mar-2024 08:03:12 +0100") << QByteArray("21 Mar 2024 08:03:12 +0100")
                            << "2024-03-21T07:03:12Z" << 3600 << "2024-03-21T07:03:12Z" << 3600;
  QTest::newRow("same wall time, other zone")
      << QByteArray("21-Mar-2024 08:03:12 +0100") << QByteArray("Thu, 21 Mar 2024 08:03:12 -0500")
      << "2024-03-21T07:03:12Z" << 3600 << "2024-03-21T13:03:12Z" << -18000;
  QTest::newRow("a second apart") << QByteArray("21-Mar-2024 08:03:12 +0000") << QByteArray("21 Mar 2024 08:03:13 +0000")
                                  << "2024-03-21T08:03:12Z" << 0 << "2024-03-21T08:03:13Z" << 0;
  QTest::newRow("same instant, other zone")
      << QByteArray("21-Mar-2024 08:03:12 +0000") << QByteArray("21 Mar 2024 09:03:12 +0100")
      << "2024-03-21T08:03:12Z" << 0 << "2024-03-21T08:03:12Z" << 3600;
  QTest::newRow("a day of its own after a bad one")
      << QByteArray("31-Feb-2024 08:03:12 +0000") << QByteArray("29 Feb 2024 08:03:12 +0000") << "" << 0
      << "2024-02-29T08:03:12Z" << 0;
}

void TestImapParser::listDates() {
  QFETCH(QByteArray, internal);
  QFETCH(QByteArray, header);
  for (int round = 0; round < 2; ++round) {  // the second round follows the first's dates
    // The quoted date is folded into the item argument, so fetchOf builds "* 1 FETCH (INTERNALDATE
    // "..." ENVELOPE (...))" with both items in one response.
    const FetchData f = fetchOf("INTERNALDATE \"" + internal + "\" ENVELOPE", "(\"" + header +
                                                                                    "\" NIL NIL NIL NIL NIL NIL NIL NIL NIL)");
    QVERIFY(f.envelope && f.envelope->date);
    QTEST(f.meta.internalDate.toUTC().toString(Qt::ISODate), "internalUtc");
    // An invalid QDateTime has no meaningful offset, so the offset is compared only when the date
    // parsed.
    if (f.meta.internalDate.isValid()) QTEST(f.meta.internalDate.offsetFromUtc(), "internalOffset");
    QTEST(f.envelope->date->toUTC().toString(Qt::ISODate), "headerUtc");
    QTEST(f.envelope->date->offsetFromUtc(), "headerOffset");
    // The header date must carry its own fixed offset as a time-zone spec, not be converted to
    // local or UTC time.
    QCOMPARE(f.envelope->date->timeSpec(), Qt::TimeZone);
  }
}

// fromRawData wraps the buffer without owning or copying it. The same-size replace then writes
// into the very bytes the parser was given, so a UID of 7 proves the parser copied them during
// feed().
void TestImapParser::fedBytesOutliveTheCaller() {
  // Bytes that are only borrowed are copied before the caller's buffer changes.
  QByteArray buffer = "* 1 FETCH (UID 7)\r\n";
  ImapResponseParser p({}, false);
  p.feed(QByteArray::fromRawData(buffer.constData(), buffer.size()));
  buffer.replace("UID 7", "UID 8");
  ImapResponse r;
  QCOMPARE(p.next(&r), ImapResponseParser::Status::Response);
  FetchData f;
  QString why;
  QVERIFY2(decodeFetch(r, &f, &why), qPrintable(why));
  QCOMPARE(f.meta.uid, std::optional<quint32>(7));
  // A line given whole is kept as given; the parser's own later bytes do not reach it.
  const QByteArray line = "* 2 FETCH (UID 9 BODY[] {3}\r\n";
  p.feed(line);
  p.feed(QByteArray("abc)\r\n"));
  QCOMPARE(p.next(&r), ImapResponseParser::Status::Response);
  QVERIFY2(decodeFetch(r, &f, &why), qPrintable(why));
  // BODY[] with an empty section is stored under the empty key; the literal's 3 bytes arrived in a
  // second feed.
  QCOMPARE(f.sections.value(""), QByteArray("abc"));
  QCOMPARE(line, QByteArray("* 2 FETCH (UID 9 BODY[] {3}\r\n"));
}

// 20000 keyword flags make one response far larger than the rest. Three rounds, each with a fresh
// parser, read four responses apiece, and every ImapResponse is kept. After the second round the
// first two kept responses are dropped, giving 12 - 2 = 10. Each line has sequence equal to UID,
// so every kept response can be checked against its own line.
void TestImapParser::responsesKeptWhileOthersAreRead() {
  // The nodes of a response still held are never handed to the next one, small or huge.
  QByteArray many = "* 3 FETCH (UID 3 FLAGS (";
  for (int k = 0; k < 20000; ++k) many += "$k" + QByteArray::number(k) + ' ';
  many += "))\r\n";
  const QByteArrayList lines = {"* 1 FETCH (UID 1 FLAGS (\\Seen))\r\n", "* 2 FETCH (UID 2 FLAGS ())\r\n", many,
                                "* 4 FETCH (UID 4 FLAGS (\\Draft))\r\n"};
  QList<ImapResponse> kept;
  for (int round = 0; round < 3; ++round) {
    ImapResponseParser p({}, false);
    for (const QByteArray &l : lines) {
      p.feed(l);
      ImapResponse r;
      QCOMPARE(p.next(&r), ImapResponseParser::Status::Response);
      kept.append(std::move(r));
    }
    if (round == 1) kept.remove(0, 2);  // some freed between reads
  }
  QCOMPARE(kept.size(), 10);
  for (const ImapResponse &r : std::as_const(kept)) {
    FetchData f;
    QString why;
    QVERIFY2(decodeFetch(r, &f, &why), qPrintable(why));
    const quint32 uid = f.meta.uid.value_or(0);
    QCOMPARE(quint32(f.meta.sequence), uid);
    // The flag counts follow the lines: UID 1 and 4 have one flag, UID 2 none, UID 3 all 20000.
    QCOMPARE(f.meta.flags.size(), uid == 3 ? 20000 : uid == 2 ? 0 : 1);
  }
}

// An ampersand is written as "&-", and other non-ASCII text goes inside &...- shifts. Each row
// must round-trip in both directions, and empty text encodes to empty bytes.
void TestImapParser::utf7_data() {
  QTest::addColumn<QString>("decoded");
  QTest::addColumn<QByteArray>("encoded");
  QTest::newRow("ascii") << "INBOX" << QByteArray("INBOX");
  QTest::newRow("ampersand") << "Tom & Jerry" << QByteArray("Tom &- Jerry");
  QTest::newRow("umlaut") << QString::fromUtf8("Entwürfe") << QByteArray("Entw&APw-rfe");
  QTest::newRow("rfc example") << QString::fromUtf8("~peter/mail/台北/日本語")
                               << QByteArray("~peter/mail/&U,BTFw-/&ZeVnLIqe-");
  QTest::newRow("outside the BMP") << QString::fromUtf8("a😀b") << QByteArray("a&2D3eAA-b");
  QTest::newRow("empty") << "" << QByteArray("");
}

void TestImapParser::utf7() {
  QFETCH(QString, decoded);
  QFETCH(QByteArray, encoded);
  QCOMPARE(encodeModifiedUtf7(decoded), encoded);
  // Decoding returns an optional, so a successful decode is compared as a filled optional.
  QCOMPARE(decodeModifiedUtf7(encoded), std::optional<QString>(decoded));
}

// Each row breaks one rule of modified UTF-7, named by the row; raw 8-bit bytes are never valid in
// the encoded form.
void TestImapParser::utf7Invalid_data() {
  QTest::addColumn<QByteArray>("encoded");
  QTest::newRow("unterminated") << QByteArray("&U,BTFw");
  QTest::newRow("printable shifted") << QByteArray("&AGE-");
  QTest::newRow("bad base64") << QByteArray("&U/BTFw-");
  QTest::newRow("odd bytes") << QByteArray("&AP-");
  QTest::newRow("lone surrogate") << QByteArray("&2D0-");
  QTest::newRow("8-bit") << QByteArray("Entw\xc3\xbcrfe");
}

void TestImapParser::utf7Invalid() {
  QFETCH(QByteArray, encoded);
  QVERIFY(!decodeModifiedUtf7(encoded));
  // Strict decoding refuses these, while decodeMailboxName still gives a non-empty name for
  // display.
  QVERIFY(!decodeMailboxName(encoded).isEmpty());  // still something to show
}

void TestImapParser::commandEncoding_data() {
  QTest::addColumn<QByteArray>("argument");
  QTest::addColumn<bool>("literalPlus");
  QTest::addColumn<QByteArrayList>("wire");
  QTest::newRow("plain") << QByteArray("Sent") << false << QByteArrayList{"t1 SELECT \"Sent\"\r\n"};
  QTest::newRow("quote and backslash") << QByteArray("a\"b\\c") << false
                                       << QByteArrayList{"t1 SELECT \"a\\\"b\\\\c\"\r\n"};
  QTest::newRow("empty") << QByteArray("") << false << QByteArrayList{"t1 SELECT \"\"\r\n"};
  QTest::newRow("injection attempt") << QByteArray("x\r\nt2 DELETE INBOX") << false
                                     << QByteArrayList{"t1 SELECT {18}\r\n", "x\r\nt2 DELETE INBOX\r\n"};
  QTest::newRow("8-bit, literal+") << QByteArray("caf\xc3\xa9") << true
                                   << QByteArrayList{"t1 SELECT {5+}\r\ncaf\xc3\xa9\r\n"};
  QTest::newRow("NUL") << QByteArray("a\0b", 3) << false << QByteArrayList{"t1 SELECT {3}\r\n", QByteArray("a\0b\r\n", 5)};
}

void TestImapParser::commandEncoding() {
  QFETCH(QByteArray, argument);
  QFETCH(bool, literalPlus);
  QFETCH(QByteArrayList, wire);
  ImapCommand cmd("SELECT");
  cmd.string(argument);
  QByteArrayList got;
  const auto pieces = cmd.render("t1", literalPlus);
  for (qsizetype i = 0; i < pieces.size(); ++i) {
    got.append(pieces[i].bytes);
    // Every piece except the last must wait for a continuation before the next one is sent.
    QCOMPARE(pieces[i].awaitContinuation, i + 1 < pieces.size());
  }
  QCOMPARE(got, wire);
}

void TestImapParser::invalidFlagsRefused() {
  ImapCommand ok("STORE");
  // The sequence set is sorted and runs are collapsed: {5,1,2,3,9} renders as "1:3,5,9".
  ok.sequenceSet({5, 1, 2, 3, 9}).raw("+FLAGS").flagList({"\\Seen", "$Forwarded"});
  QCOMPARE(ok.render("t", false).value(0).bytes, QByteArray("t STORE 1:3,5,9 +FLAGS (\\Seen $Forwarded)\r\n"));
  // Flags with a space, a parenthesis, CRLF or a quote, and the empty flag, must throw instead of
  // being rendered.
  for (const QString &bad : {QStringLiteral("a b"), QStringLiteral("x)"), QStringLiteral("\\Seen\r\nt2 LOGOUT"),
                             QStringLiteral(""), QStringLiteral("\"q\"")}) {
    ImapCommand c("STORE");
    QVERIFY_THROWS_EXCEPTION(MailError, c.flagList({bad}));
  }
  ImapCommand zero("UID FETCH");
  // Zero is not a valid message number, so the set is refused at once.
  QVERIFY_THROWS_EXCEPTION(MailError, zero.sequenceSet({0}));
  // Long literals wait for the server's go-ahead even with LITERAL+.
  ImapCommand append("APPEND");
  append.mailbox("Sent").literal(QByteArray(5000, 'x'));
  const auto pieces = append.render("t", true);
  // Even with LITERAL+ allowed, this 5000-byte literal is split into the announcement and the
  // data.
  QCOMPARE(pieces.size(), 2);
  QCOMPARE(pieces[0].bytes, QByteArray("t APPEND \"Sent\" {5000}\r\n"));
}

// makeMailbox is given the raw name, the path, the delimiter and the attributes. Inbox detection
// is case-insensitive but applies only at the top level, and \NonExistent implies NoSelect. The
// modified UTF-7 name is decoded for display.
void TestImapParser::mailboxes() {
  QList<MailboxPtr> listed = {
      makeMailbox("Zeta", "Zeta", '/', {}),
      makeMailbox("INBOX", "Archive/INBOX", '/', {"\\HasNoChildren"}),
      makeMailbox("Junk", "Junk", '/', {"\\JUNK"}),
      makeMailbox("Entw&APw-rfe", "Entw&APw-rfe", '/', {"\\Drafts"}),
      makeMailbox("Sent", "Sent", '/', {"\\Sent"}),
      makeMailbox("Other Sent", "Other Sent", '/', {"\\Sent"}),
      makeMailbox("inbox", "inbox", '/', {"\\HasChildren"}),
      makeMailbox("Trash", "Trash", '/', {"trash", "\\NonExistent"}),
      makeMailbox("Archive", "Archive", '/', {"\\HasChildren"}),
      makeMailbox("Bravo", "Bravo", '/', {}),
  };
  QVERIFY(listed[6]->flags.has(MailboxFlag::Inbox));
  QVERIFY(!listed[1]->flags.has(MailboxFlag::Inbox));  // only the top-level INBOX
  QVERIFY(listed[7]->flags.has(MailboxFlag::NoSelect));
  QCOMPARE(listed[3]->name, QString::fromUtf8("Entwürfe"));
  // Mailboxes holding a role come first in the priority order given. Only "Sent" takes the Sent
  // slot, while "Other Sent", also \Sent, joins the rest, which follow sorted by path. Archive has
  // no role here: Junk is ahead of it even though Archive precedes Junk in the priority list, and
  // Archive leads the sorted rest.
  const QList<MailboxPtr> ordered =
      orderMailboxes(listed, {MailboxFlag::Inbox, MailboxFlag::Drafts, MailboxFlag::Sent, MailboxFlag::Trash,
                              MailboxFlag::Archive, MailboxFlag::Junk});
  QStringList paths;
  for (const MailboxPtr &m : ordered) paths.append(m->path);
  QCOMPARE(paths, QStringList({"inbox", QString::fromUtf8("Entwürfe"), "Sent", "Trash", "Junk", "Archive",
                               "Archive/INBOX", "Bravo", "Other Sent", "Zeta"}));
}

// Runs the tests with a non-GUI application object; the .moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestImapParser)
#include "tst_imap_parser.moc"
