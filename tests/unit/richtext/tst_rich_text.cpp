// The rich document: its JSON form, its plain text, emptiness, and the e-mail HTML written
// from it, including documents whose attribute values try to leave their attribute.
#include <QTest>

#include "platform/richtext/email_html.h"
#include "platform/richtext/rich_document.h"

using namespace platform::richtext;

namespace {
Delta doc(const char *json) { return deltaFromJson(QByteArray(json)); }
}  // namespace

class TestRichText : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  // Checks each inline attribute (bold, colour, size), each line attribute (align, list,
  // blockquote) and an image embed, then reads back the JSON written from the result.
  void readJson() {
    const Delta d = doc(R"([{"insert":"Hi ","attributes":{"bold":true,"color":"#ff0000","size":"18px"}},)"
                        R"({"insert":"there"},{"insert":"\n","attributes":{"align":"center","list":"bullet"}},)"
                        R"({"insert":{"image":"/tmp/a.png"}},{"insert":"\n","attributes":{"blockquote":true}}])");
    TextFormat bold;
    bold.bold = true;
    bold.color = QStringLiteral("#ff0000");
    bold.size = QStringLiteral("18px");
    LineFormat item;
    item.align = QStringLiteral("center");
    item.list = QStringLiteral("bullet");
    LineFormat quote;
    quote.blockquote = true;
    // Attributes on a lone line break become the line format of the line that break ends, while
    // text operations carry only inline formats; the image is an operation of its own.
    const Delta expected = {DeltaOp::textOp("Hi ", bold), DeltaOp::textOp("there"), DeltaOp::textOp("\n", {}, item),
                            DeltaOp::image("/tmp/a.png"), DeltaOp::textOp("\n", {}, quote)};
    QCOMPARE(d, expected);
    // JSON written from a document and read again gives the same document.
    QCOMPARE(deltaFromJson(deltaToJson(d)), d);
  }

  // What is not an operation, and attributes of the wrong type, are left out.
  void lenientJson_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<int>("ops");
    QTest::addColumn<QString>("text");
    // A cut-off array and a bare object give no operation at all, yet the plain text is still one
    // line break, as for any document without a final break.
    QTest::newRow("not json") << QByteArray("[{\"insert\":") << 0 << "\n";
    QTest::newRow("not a list") << QByteArray(R"({"insert":"a\n"})") << 0 << "\n";
    // Of the six items only the last is kept: numbers, strings, retain operations, a numeric
    // insert and an empty insert are each dropped.
    QTest::newRow("items that are not operations")
        << QByteArray(R"([1,"x",{"retain":3},{"insert":5},{"insert":""},{"insert":"ok\n"}])") << 1 << "ok\n";
    // The operation stays, but each attribute of the wrong type is dropped, so the loop below
    // finds default formats only.
    QTest::newRow("attributes of wrong type")
        << QByteArray(R"([{"insert":"a\n","attributes":{"bold":"yes","color":7,"list":["x"]}}])") << 1 << "a\n";
  }
  void lenientJson() {
    QFETCH(QByteArray, json);
    QFETCH(int, ops);
    QFETCH(QString, text);
    const Delta d = deltaFromJson(json);
    QCOMPARE(d.size(), ops);
    QCOMPARE(plainText(d), text);
    // Every kept operation must have default inline and line formats, whatever the input held.
    for (const DeltaOp &op : d) {
      QCOMPARE(op.format, TextFormat());
      QCOMPARE(op.line, LineFormat());
    }
  }

  // Inline formats add nothing to the text, and an image keeps a line of its own between the line
  // breaks around it.
  void plainTextOf() {
    QCOMPARE(plainText(doc(R"([{"insert":"a","attributes":{"bold":true}},{"insert":"b\n"},)"
                           R"({"insert":{"image":"/x.png"}},{"insert":"\nend\n"}])")),
             QString::fromUtf8("ab\n\xef\xbf\xbc\nend\n"));
    // A document without a final line break gets one in its plain text.
    QCOMPARE(plainText(doc(R"([{"insert":"no final break"}])")), QStringLiteral("no final break\n"));
    // Text read from plain text gets its final break too, so the round trip adds one.
    QCOMPARE(plainText(deltaFromPlainText(QStringLiteral("two\nlines"))), QStringLiteral("two\nlines\n"));
  }

  void empty_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("empty");
    QTest::newRow("no operation") << QByteArray("[]") << true;
    // Blanks, tabs and line breaks alone count as empty.
    QTest::newRow("blanks and line breaks") << QByteArray(R"([{"insert":"  \n\t\n \n"}])") << true;
    // A picture makes the document non-empty even with no text.
    QTest::newRow("only an image") << QByteArray(R"([{"insert":{"image":"/x.png"}},{"insert":"\n"}])") << false;
    QTest::newRow("text") << QByteArray(R"([{"insert":"  x \n"}])") << false;
  }
  void empty() {
    QFETCH(QByteArray, json);
    QFETCH(bool, empty);
    QCOMPARE(editorIsEmpty(deltaFromJson(json)), empty);
  }

  void html_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("html");
    // An empty line is written as a paragraph holding a single line break, alone or between
    // paragraphs.
    QTest::newRow("the empty document") << QByteArray(R"([{"insert":"\n"}])") << "<p><br></p>";
    QTest::newRow("paragraphs, an empty one between")
        << QByteArray(R"([{"insert":"one\n\ntwo\n"}])") << "<p>one</p><p><br></p><p>two</p>";
    // All inline styles go into one span in the order font, size, colour, background; the font
    // name is single-quoted, and the tags nest as strong, em, u, s inside the span.
    QTest::newRow("inline formats as styles")
        << QByteArray(R"([{"insert":"x","attributes":{"bold":true,"italic":true,"underline":true,"strike":true,)"
                      R"("font":"Times New Roman","size":"18px","color":"#f00","background":"#00ff00"}},)"
                      R"({"insert":"\n"}])")
        << "<p><span style=\"font-family: 'Times New Roman'; font-size: 18px; color: #f00; "
           "background-color: #00ff00\"><strong><em><u><s>x</s></u></em></strong></span></p>";
    QTest::newRow("alignment") << QByteArray(R"([{"insert":"c"},{"insert":"\n","attributes":{"align":"center"}}])")
                               << "<p style=\"text-align: center\">c</p>";
    // Consecutive lines of one list kind share one list element; a change of kind closes it and
    // opens another, and an unlisted line leaves lists.
    QTest::newRow("lists grouped by kind")
        << QByteArray(R"([{"insert":"a"},{"insert":"\n","attributes":{"list":"ordered"}},)"
                      R"({"insert":"b"},{"insert":"\n","attributes":{"list":"ordered"}},)"
                      R"({"insert":"c"},{"insert":"\n","attributes":{"list":"bullet"}},{"insert":"d\n"}])")
        << "<ol><li>a</li><li>b</li></ol><ul><li>c</li></ul><p>d</p>";
    // The quote attribute sits on a text operation holding both line breaks, so both lines are
    // quoted and share one blockquote.
    QTest::newRow("quote") << QByteArray(R"([{"insert":"q1\nq2\n","attributes":{"blockquote":true}}])")
                           << "<blockquote style=\"border-left: 4px solid #ccc; padding-left: 16px\">"
                              "<p>q1</p><p>q2</p></blockquote>";
    // A quoted list item nests its list inside the blockquote; the next line, unquoted, closes the
    // quote before opening its own list.
    QTest::newRow("quoted list items stay quoted")
        << QByteArray(R"([{"insert":"q"},{"insert":"\n","attributes":{"blockquote":true}},)"
                      R"({"insert":"a"},{"insert":"\n","attributes":{"list":"bullet","blockquote":true}},)"
                      R"({"insert":"b"},{"insert":"\n","attributes":{"list":"bullet"}},{"insert":"c\n"}])")
        << "<blockquote style=\"border-left: 4px solid #ccc; padding-left: 16px\"><p>q</p><ul><li>a</li></ul>"
           "</blockquote><ul><li>b</li></ul><p>c</p>";
    // A space in the path is written as it stands, with no percent encoding.
    QTest::newRow("image keeps its path")
        << QByteArray(R"([{"insert":{"image":"/home/me/a b.png"}},{"insert":"\n"}])")
        << "<p><img src=\"/home/me/a b.png\" style=\"max-width: 100%; object-fit: contain\"></p>";
    // The ampersand in the address is escaped inside the href.
    QTest::newRow("link") << QByteArray(R"([{"insert":"go","attributes":{"link":"https://x.org/?a=1&b=2"}},)"
                                        R"({"insert":"\n"}])")
                          << "<p><a href=\"https://x.org/?a=1&amp;b=2\">go</a></p>";
    // All five of less-than, greater-than, ampersand, double and single quote are escaped in text.
    QTest::newRow("text escaped") << QByteArray("[{\"insert\":\"<b>&\\\"'src='/etc/x'\\n\"}]")
                                  << "<p>&lt;b&gt;&amp;&quot;&#39;src=&#39;/etc/x&#39;</p>";
    // The double quotes inside the path are escaped, so the whole value stays inside src.
    QTest::newRow("image path cannot leave its attribute")
        << QByteArray("[{\"insert\":{\"image\":\"x\\\" onerror=\\\"alert(1)\"}},{\"insert\":\"\\n\"}]")
        << "<p><img src=\"x&quot; onerror=&quot;alert(1)\" style=\"max-width: 100%; object-fit: contain\"></p>";
    // Each value failing its check is dropped whole, not trimmed: a colour with an extra
    // declaration, a five-digit hex colour, sizes and fonts carrying extra text, a javascript
    // link, an unknown alignment and list kind; what remains is a plain paragraph.
    QTest::newRow("unsafe values dropped")
        << QByteArray(R"([{"insert":"t","attributes":{"color":"red;position:fixed","background":"#12345",)"
                      "\"size\":\"12px;x:y\",\"font\":\"Arial'; x:y\",\"link\":\"javascript:alert(1)\"}},"
                      R"({"insert":"\n","attributes":{"align":"center;x:y","list":"checked"}}])")
        << "<p>t</p>";
    // An embed other than an image writes nothing, so its line is an empty paragraph.
    QTest::newRow("other embeds left out")
        << QByteArray(R"([{"insert":{"video":"v.mp4"}},{"insert":"\n"}])") << "<p><br></p>";
    // The last paragraph is closed even without a final line break.
    QTest::newRow("no final line break") << QByteArray(R"([{"insert":"tail"}])") << "<p>tail</p>";
  }
  void html() {
    QFETCH(QByteArray, json);
    QFETCH(QString, html);
    QCOMPARE(deltaToHtml(deltaFromJson(json)), html);
  }

  // Kept rows are digits with at most one fractional part and a unit of px, em, rem or percent; a
  // missing unit, missing digits, a second dot, a minus sign or a keyword is rejected.
  void safeSizes_data() {
    QTest::addColumn<QString>("size");
    QTest::addColumn<bool>("kept");
    QTest::newRow("px") << "14px" << true;
    QTest::newRow("fraction em") << "1.5em" << true;
    QTest::newRow("rem") << "2rem" << true;
    QTest::newRow("percent") << "120%" << true;
    QTest::newRow("no unit") << "14" << false;
    QTest::newRow("unit only") << "px" << false;
    QTest::newRow("two dots") << "1.2.3px" << false;
    QTest::newRow("negative") << "-3px" << false;
    QTest::newRow("keyword") << "large" << false;
  }
  void safeSizes() {
    QFETCH(QString, size);
    QFETCH(bool, kept);
    TextFormat f;
    f.size = size;
    // A one-character text with the size, then the line break that ends its line.
    const QString html = deltaToHtml({DeltaOp::textOp("x", f), DeltaOp::textOp("\n")});
    // Size is the only style, so when kept it is the last declaration, right before the closing
    // quote.
    QCOMPARE(html.contains(QStringLiteral("font-size: ") + size + u'"'), kept);
    // A dropped size leaves no span behind.
    if (!kept) QCOMPARE(html, QStringLiteral("<p>x</p>"));
  }
};

// Runs without a widget application, as only the model and HTML writer are tested here.
QTEST_GUILESS_MAIN(TestRichText)
#include "tst_rich_text.moc"
