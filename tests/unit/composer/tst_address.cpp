// Address lines: parsing what was typed, writing addresses back, the suggestion list over the
// listed messages, the query rule and the text after a suggestion is chosen.
#include <QTest>

#include "app/mail/mail_hub.h"
#include "app/ui/composer/address.h"

using namespace velun::composer;
using platform::mail::MimeMessage;

// Q_DECLARE_METATYPE lets QList<MailAddress> serve as a QTest data column and be read back by
// QFETCH in parse().
Q_DECLARE_METATYPE(QList<platform::mail::MailAddress>)

namespace {

// Name comes first, then address, so the rows read like the parse output; an empty name stands for
// an address typed alone.
MailAddress addr(const QString &name, const QString &address) { return {name, address}; }

// A blank line and a short body are appended so the header block is properly ended before
// MimeMessage::parse; the two leading Msg arguments are null, so only the parsed headers feed
// known().
velun::MsgPtr message(const QByteArray &headers) {
  return std::make_shared<velun::Msg>(nullptr, nullptr, MimeMessage::parse(headers + "\r\nbody\r\n"));
}

}  // namespace

// QTest runs each slot that has a _data twin once per row added there, and the slot reads that
// row's columns by name with QFETCH.
class TestAddress : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void parse_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QList<MailAddress>>("expected");
    QTest::newRow("name and address") << "Ann Lee <ann@example.org>"
                                      << QList<MailAddress>{addr("Ann Lee", "ann@example.org")};
    QTest::newRow("separators inside quotes belong to the name")
        << "\"boss@corp.fr, Jean; Co\" <jean@ex.org>, b@y.org"
        << QList<MailAddress>{addr("boss@corp.fr, Jean; Co", "jean@ex.org"), addr("", "b@y.org")};
    QTest::newRow("escaped quote and backslash") << "\"Ann \\\"A\\\" \\\\ Lee\" <ann@example.org>"
                                                 << QList<MailAddress>{addr("Ann \"A\" \\ Lee", "ann@example.org")};
    QTest::newRow("quotes around part of a name are dropped") << "\"Ann\" Lee <ann@example.org>"
                                                              << QList<MailAddress>{addr("Ann Lee", "ann@example.org")};
    // With no closing quote, the quote mark has no effect on splitting: "\"Ann" becomes a piece
    // with no brackets and no @, so it is dropped like "hello" in the "word dropped" row.
    QTest::newRow("an unclosed quote splits as usual") << "\"Ann, a@x.org; b@y.org"
                                                       << QList<MailAddress>{addr("", "a@x.org"), addr("", "b@y.org")};
    QTest::newRow("name in quotes") << "\"Ann Lee\" <ann@example.org>"
                                    << QList<MailAddress>{addr("Ann Lee", "ann@example.org")};
    QTest::newRow("brackets alone") << "<ann@example.org>" << QList<MailAddress>{addr("", "ann@example.org")};
    QTest::newRow("only quotes as name") << "\"\" <ann@example.org>"
                                         << QList<MailAddress>{addr("", "ann@example.org")};
    // Text inside angle brackets counts as an address even without an @, whereas a bare word
    // outside brackets is dropped.
    QTest::newRow("brackets need no @") << "Desk <desk>" << QList<MailAddress>{addr("Desk", "desk")};
    QTest::newRow("word dropped") << "hello; bob@example.org" << QList<MailAddress>{addr("", "bob@example.org")};
    QTest::newRow("order kept, both separators")
        << " a@x.org ,b@y.org;; Cy <c@z.org> "
        << QList<MailAddress>{addr("", "a@x.org"), addr("", "b@y.org"), addr("Cy", "c@z.org")};
    QTest::newRow("inner blanks trimmed") << "Ann <  ann@example.org  >"
                                          << QList<MailAddress>{addr("Ann", "ann@example.org")};
    QTest::newRow("greedy name takes the last bracket")
        << "a <b> <c@x.org>" << QList<MailAddress>{addr("a <b>", "c@x.org")};
    // The brackets must hold at least one character. In "a<<>", the empty "<>" cannot be the
    // address, so the split moves one '<' to the left, giving name "a" and address "<".
    QTest::newRow("empty brackets at the end") << "a<<>" << QList<MailAddress>{addr("a", "<")};
    QTest::newRow("> inside the brackets is a bare address") << "x <a>b@c.org>"
                                                              << QList<MailAddress>{addr("", "x <a>b@c.org>")};
    QTest::newRow("empty") << "" << QList<MailAddress>{};
    // Pieces that are empty after trimming are skipped, so a line of only separators and blanks
    // yields an empty list.
    QTest::newRow("separators and blanks") << " , ;  ;, " << QList<MailAddress>{};
  }
  void parse() {
    QFETCH(QString, line);
    QFETCH(QList<MailAddress>, expected);
    // QCOMPARE on the whole list checks count, order and each name/address pair together.
    QCOMPARE(parseAddresses(line), expected);
  }

  void format_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("text");
    QTest::newRow("named") << "Ann Lee" << "ann@example.org" << "Ann Lee <ann@example.org>";
    QTest::newRow("bare") << "" << "ann@example.org" << "ann@example.org";
    // A name holding a comma or @ is put in quotes, so reading it back cannot split it or mistake
    // it for an address.
    QTest::newRow("comma and @ quoted") << "boss@corp.fr, Jean" << "jean@ex.org"
                                        << "\"boss@corp.fr, Jean\" <jean@ex.org>";
    // Inside the quotes, a quote mark and a backslash each get a backslash in front, so a"b\c is
    // written as "a\"b\\c".
    QTest::newRow("quote and backslash escaped") << "a\"b\\c" << "x@y.org" << "\"a\\\"b\\\\c\" <x@y.org>";
    // Letters outside ASCII do not cause quoting on their own.
    QTest::newRow("non-ASCII needs no quotes") << QString::fromUtf8("Zoë Lefèvre") << "z@y.org"
                                               << QString::fromUtf8("Zoë Lefèvre <z@y.org>");
  }
  // Written, then read back as typed: the same address, whatever its name holds.
  void format() {
    QFETCH(QString, name);
    QFETCH(QString, address);
    QFETCH(QString, text);
    QCOMPARE(fmtAddr({name, address}), text);
    // A second address is appended after ", " to check that the written text ends where the
    // separator starts: a quoted comma in the name must not create an extra entry.
    QCOMPARE(parseAddresses(text + QStringLiteral(", other@y.org")),
             (QList<MailAddress>{addr(name, address), addr("", "other@y.org")}));
  }

  // Newest first; From before To before Cc; an address counts once, in any letter case.
  void suggestionList() {
    // Messages are listed newest first. Message one gives Ann New, me, Bob and Cy in From, To, Cc
    // order. Message two adds only dee, because ANN@ and bob@ are already present in another case.
    // Message three adds nothing, since cy is present too.
    const QList<velun::MsgPtr> msgs = {
        message("From: Ann New <ann@example.org>\r\nTo: me@example.org, Bob <bob@example.org>\r\n"
                "Cc: Cy <cy@example.org>\r\n"),
        message("From: Ann Old <ANN@example.org>\r\nTo: bob@example.org\r\nCc: dee@example.org\r\n"),
        message("From: cy@example.org\r\n"),
    };
    QCOMPARE(velun::composer::known(msgs),
             (QStringList{"Ann New <ann@example.org>", "me@example.org", "Bob <bob@example.org>",
                          "Cy <cy@example.org>", "dee@example.org"}));
  }

  void suggestions_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("first");
    QTest::newRow("one character after a comma") << "a@x.org, b" << 0 << "";
    // All ten entries contain "bo", yet only the first eight come back, in known order.
    QTest::newRow("two characters") << "a@x.org, bo" << 8 << "Bob0 <bob0@example.org>";
    // The query is trimmed and compared without case, so "BOB9" matches only the Bob9 entry.
    QTest::newRow("query trimmed, lower case") << "  BOB9 " << 1 << "Bob9 <bob9@example.org>";
    // Only a comma starts a new query, so all of "zz; bob1" is searched and nothing matches.
    QTest::newRow("semicolon does not separate") << "zz; bob1" << 0 << "";
    QTest::newRow("no match") << "nobody" << 0 << "";
  }
  void suggestions() {
    QFETCH(QString, text);
    QFETCH(int, count);
    QFETCH(QString, first);
    QStringList known;
    // Ten entries, Bob0 to Bob9, each holding "bo" in both its name and its address.
    for (int i = 0; i < 10; ++i) known << QStringLiteral("Bob%1 <bob%1@example.org>").arg(i);
    const QStringList got = suggestionsFor(text, known);
    QCOMPARE(got.size(), count);
    if (count) {
      QCOMPARE(got.first(), first);
      // The matches must be an unbroken run of known that starts at first, which proves the order
      // of known is kept.
      QCOMPARE(got, known.mid(known.indexOf(first), count));
    }
  }

  void select_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("result");
    // The partial query after the last comma is replaced by the chosen entry, and ", " is appended
    // so typing can go on.
    QTest::newRow("after a complete address") << "a@x.org, bo" << "a@x.org, Bob <bob@y.org>, ";
    QTest::newRow("empty field") << "" << "Bob <bob@y.org>, ";
    QTest::newRow("empty pieces dropped") << " , a@x.org ,, b" << "a@x.org, Bob <bob@y.org>, ";
    // Splitting here respects quotes, so the name "Lee,Ann" stays one piece and only "bo" is
    // replaced.
    QTest::newRow("a quoted comma is no separator") << "\"Lee,Ann\" <ann@x.org>, bo"
                                                    << "\"Lee,Ann\" <ann@x.org>, Bob <bob@y.org>, ";
  }
  void select() {
    QFETCH(QString, text);
    QFETCH(QString, result);
    QCOMPARE(textAfterSelecting(text, QStringLiteral("Bob <bob@y.org>")), result);
  }
};

// QTEST_GUILESS_MAIN runs the slots under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestAddress)
#include "tst_address.moc"
