// The editor over QTextEdit: documents written into a text document and read back, typing and
// the toolbar, pasting, image embeds (also hostile files) and the history.
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QMimeData>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QToolButton>

#include "platform/richtext/image_embed.h"
#include "platform/richtext/rich_text_controller.h"
#include "platform/richtext/rich_text_editor.h"

using namespace platform::richtext;
using Action = RichTextEditor::Action;

namespace {

// JSON written with single quotes, for readable tables.
Delta doc(QByteArray json) { return deltaFromJson(json.replace('\'', '"')); }

// The operation whose text holds `text`.
DeltaOp opWith(const Delta &d, const QString &text) {
  // First operation whose text contains the search string; a default operation when none does, so
  // format checks on a missing text fail rather than crash.
  for (const DeltaOp &op : d)
    if (op.text.contains(text)) return op;
  return {};
}

// The line format of the line holding `text`: that of the first line break after it.
LineFormat lineOf(const Delta &d, const QString &text) {
  // Finds the first operation holding the text; if that operation has a line break after the text,
  // its line format applies, else the next operation holding any line break gives it; default when
  // none is found.
  qsizetype i = 0;
  while (i < d.size() && !d[i].text.contains(text)) ++i;
  if (i < d.size() && d[i].text.indexOf(u'\n', d[i].text.indexOf(text)) >= 0) return d[i].line;
  for (++i; i < d.size(); ++i)
    if (d[i].text.contains(u'\n')) return d[i].line;
  return {};
}

quint32 crc32(const QByteArray &data) {
  // Bitwise CRC-32 as PNG uses it: start from all ones, finish by complementing.
  quint32 crc = 0xffffffffu;
  for (char ch : data) {
    crc ^= quint8(ch);
    // For each bit, shift right and xor the polynomial when the low bit was set; subtracting that
    // bit from zero gives an all-ones or all-zero mask, choosing without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

QByteArray be32(quint32 v) {
  // Big-endian: the most significant byte first, so 13 is written as three zero bytes then 13.
  QByteArray b(4, 0);
  for (int i = 0; i < 4; ++i) b[i] = char((v >> (24 - 8 * i)) & 0xff);
  return b;
}

// A PNG whose header declares a picture of w x h pixels, and nothing else.
QByteArray pngHeader(quint32 w, quint32 h) {
  // The 13 declared after the signature is the IHDR data length: 4 bytes of width, 4 of height and
  // 5 more.
  const QByteArray body = QByteArray("IHDR") + be32(w) + be32(h) + QByteArray("\x08\x06\x00\x00\x00", 5);
  // The checksum covers the chunk type and data, not the length field, so the header is well
  // formed though no pixel data follows.
  return QByteArray("\x89PNG\r\n\x1a\n", 8) + be32(13) + body + be32(crc32(body));
}

// Writes raw bytes at a name in the temporary folder and returns the full path for use as an image
// value.
QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes) {
  const QString path = dir.filePath(name);
  QFile f(path);
  f.open(QIODevice::WriteOnly);
  f.write(bytes);
  return path;
}

QString writePng(const QTemporaryDir &dir, const QString &name, QSize size) {
  // A solid picture of the given size, so size checks depend only on its dimensions.
  QImage img(size, QImage::Format_RGB32);
  img.fill(Qt::darkCyan);
  const QString path = dir.filePath(name);
  img.save(path, "PNG");
  return path;
}

// A character format like the one the document gives an image object, used to ask the image loader
// for the size it draws.
QTextCharFormat imageFormat(const QString &value) {
  QTextCharFormat f;
  f.setObjectType(kImageObject);
  f.setProperty(kImageValue, value);
  return f;
}

// A loopback web server answering each path with fixed bytes; it counts the requests.
class TinyWeb : public QTcpServer {
 public:
  // Replies keyed by request path; a path without one gets an empty 404.
  QHash<QByteArray, QByteArray> replies;
  // Counts each request line read, so tests can check how many fetches were made.
  int requests = 0;

  TinyWeb() {
    // Port 0 lets the system choose a free port; url() reads it back through serverPort().
    listen(QHostAddress::LocalHost, 0);
    connect(this, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket *s = nextPendingConnection()) {
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        connect(s, &QTcpSocket::readyRead, s, [this, s] {
          if (!s->canReadLine()) return;
          // A request line such as a GET followed by the path splits on spaces with the path as
          // element 1; a line with no space gives an empty key and thus the 404.
          const QList<QByteArray> request = s->readLine().split(' ');
          ++requests;
          // The reply is written and the socket left open; sockets are freed when the client
          // disconnects.
          s->write(replies.value(request.value(1), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
        });
      }
    });
  }
  QString url(const char *path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(serverPort()).arg(path); }
  // By default the declared length matches the body; a declared value lets a reply claim a size
  // other than what it sends.
  static QByteArray ok(const QByteArray &body, qint64 declared = -1) {
    return "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " +
           QByteArray::number(declared < 0 ? body.size() : declared) + "\r\n\r\n" + body;
  }
};

// The same solid picture as writePng, encoded in memory for the web server to send.
QByteArray pngBytes(QSize size) {
  QImage img(size, QImage::Format_RGB32);
  img.fill(Qt::darkCyan);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  img.save(&buffer, "PNG");
  return bytes;
}

}  // namespace

class TestRichTextEditor : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Runs before each test, so every test starts with French labels even after languageSwitch
  // changes them.
  void init() { setEditorLanguage(EditorLanguage::French); }

  // Every document of the model's normal form comes back unchanged from the text document.
  void roundTrip_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("empty document") << QByteArray("[{'insert':'\\n'}]");
    QTest::newRow("bold, italic, underline, strike")
        << QByteArray("[{'insert':'b','attributes':{'bold':true}},{'insert':'i','attributes':{'italic':true}},"
                      "{'insert':'u','attributes':{'underline':true}},{'insert':'s','attributes':{'strike':true}},"
                      "{'insert':'all','attributes':{'bold':true,'italic':true,'underline':true,'strike':true}},"
                      "{'insert':'\\n'}]");
    QTest::newRow("font, size, colours")
        << QByteArray("[{'insert':'x','attributes':{'font':'Georgia','size':'18px','color':'#f00',"
                      "'background':'#00ff00'}},{'insert':' em','attributes':{'size':'1.5em'}},{'insert':'\\n'}]");
    QTest::newRow("links")
        << QByteArray("[{'insert':'web','attributes':{'link':'https://x.org/?a=1&b=2'}},{'insert':' '},"
                      "{'insert':'plain','attributes':{'link':'http://y.org'}},{'insert':' '},"
                      "{'insert':'mail','attributes':{'underline':true,'link':'mailto:a@b.c'}},{'insert':'\\n'}]");
    QTest::newRow("lists, grouped and apart")
        << QByteArray("[{'insert':'a'},{'insert':'\\n','attributes':{'list':'ordered'}},"
                      "{'insert':'b'},{'insert':'\\n','attributes':{'list':'ordered'}},"
                      "{'insert':'c'},{'insert':'\\n','attributes':{'list':'bullet'}},{'insert':'d\\ne'},"
                      "{'insert':'\\n','attributes':{'list':'ordered'}}]");
    QTest::newRow("alignment")
        << QByteArray("[{'insert':'l'},{'insert':'\\n','attributes':{'align':'left'}},"
                      "{'insert':'c'},{'insert':'\\n','attributes':{'align':'center'}},"
                      "{'insert':'r'},{'insert':'\\n','attributes':{'align':'right'}}]");
    QTest::newRow("quotes, one in a centred list")
        << QByteArray("[{'insert':'q1'},{'insert':'\\n','attributes':{'blockquote':true}},"
                      "{'insert':'q2'},{'insert':'\\n','attributes':{'align':'center','list':'bullet','blockquote':true}}]");
    QTest::newRow("embedded images")
        << QByteArray("[{'insert':'before\\n'},{'insert':{'image':'/tmp/a b#1?.png'}},{'insert':'\\n'},"
                      "{'insert':{'image':'https://x.org/i.png'}},{'insert':'\\n','attributes':{'align':'center'}}]");
    QTest::newRow("empty lines") << QByteArray("[{'insert':'\\n\\nmiddle\\n\\n\\n'}]");
    QTest::newRow("empty list items") << QByteArray("[{'insert':'\\n\\n','attributes':{'list':'bullet'}}]");
    QTest::newRow("surrogate pairs")
        << QByteArray("[{'insert':'😀','attributes':{'bold':true}},{'insert':' 𝄞 é'},"
                      "{'insert':'👍🏽','attributes':{'color':'#123456'}},{'insert':'\\n'}]");
  }
  // Three checks for each row: writing into a text document and reading back, building a
  // controller, and the controller's length matching the plain text's.
  void roundTrip() {
    QFETCH(QByteArray, json);
    const Delta d = doc(json);
    QVERIFY(!d.isEmpty());
    QTextDocument text;
    writeDocument(text, d);
    QCOMPARE(readDocument(text), d);
    const RichTextController controller(d);
    QCOMPARE(controller.document(), d);
    QCOMPARE(controller.length(), plainText(d).size());
  }

  // What the model does not hold, or holds in another form, comes back in the normal form.
  void normalised_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QByteArray>("expected");
    // Each row pairs an input with its normal form: a missing final break is added, adjacent runs
    // of one format merge, and unsafe links, unknown line values and other embeds are dropped.
    QTest::newRow("no operation") << QByteArray("[]") << QByteArray("[{'insert':'\\n'}]");
    QTest::newRow("no final line break") << QByteArray("[{'insert':'tail'}]") << QByteArray("[{'insert':'tail\\n'}]");
    QTest::newRow("runs of one format merged")
        << QByteArray("[{'insert':'a'},{'insert':'b\\n'}]") << QByteArray("[{'insert':'ab\\n'}]");
    QTest::newRow("unsafe link left out")
        << QByteArray("[{'insert':'x','attributes':{'link':'javascript:alert(1)'}},{'insert':'\\n'}]")
        << QByteArray("[{'insert':'x\\n'}]");
    QTest::newRow("unknown line values left out")
        << QByteArray("[{'insert':'x'},{'insert':'\\n','attributes':{'list':'checked','align':'justify'}}]")
        << QByteArray("[{'insert':'x\\n'}]");
    QTest::newRow("other embeds left out")
        << QByteArray("[{'insert':{'video':'v.mp4'}},{'insert':'\\n'}]") << QByteArray("[{'insert':'\\n'}]");
  }
  void normalised() {
    QFETCH(QByteArray, json);
    QFETCH(QByteArray, expected);
    // Both sides go through the JSON reader; only the controller's normalisation may differ.
    QCOMPARE(RichTextController(doc(json)).document(), doc(expected));
  }

  void insertImage_data() {
    QTest::addColumn<QByteArray>("json");
    // For "hello\n" the length is 6, so -1 means offset 5, the end of the line; the picture then
    // goes on a line of its own after it.
    QTest::addColumn<int>("offset");  // -1: the end, before the final line break
    QTest::addColumn<QByteArray>("expected");
    const QByteArray img = "{'insert':{'image':'/p.png'}}";
    QTest::newRow("empty document") << QByteArray("[{'insert':'\\n'}]") << -1
                                    << "[" + img + ",{'insert':'\\n'}]";
    QTest::newRow("after the last line") << QByteArray("[{'insert':'hello\\n'}]") << -1
                                         << "[{'insert':'hello\\n'}," + img + ",{'insert':'\\n'}]";
    QTest::newRow("at a line's start") << QByteArray("[{'insert':'hello\\n'}]") << 0
                                       << "[" + img + ",{'insert':'\\nhello\\n'}]";
    QTest::newRow("after a quoted list item: a line without formats")
        << QByteArray("[{'insert':'cite'},{'insert':'\\n','attributes':{'list':'bullet','blockquote':true}}]") << -1
        << "[{'insert':'cite'},{'insert':'\\n','attributes':{'list':'bullet','blockquote':true}}," + img +
               ",{'insert':'\\n'}]";
    // Offset 2 splits "hello" into "he" and "llo", with the picture on its own line between them.
    QTest::newRow("inside a line: a line of its own") << QByteArray("[{'insert':'hello\\n'}]") << 2
                                                      << "[{'insert':'he\\n'}," + img + ",{'insert':'\\nllo\\n'}]";
  }
  void insertImage() {
    QFETCH(QByteArray, json);
    QFETCH(int, offset);
    QFETCH(QByteArray, expected);
    RichTextController c(doc(json));
    c.insertImage(offset < 0 ? c.length() - 1 : offset, QStringLiteral("/p.png"));
    QCOMPARE(c.document(), doc(expected));
    // One step of the history.
    QVERIFY(c.canUndo());
    c.undo();
    QCOMPARE(c.document(), RichTextController(doc(json)).document());
    QVERIFY(!c.canUndo());
    c.redo();
    QCOMPARE(c.document(), doc(expected));
  }

  void insertPlainTextAtStart() {
    RichTextController c(doc("[{'insert':'sig','attributes':{'bold':true}},{'insert':'\\n'}]"));
    // The inserted text takes no format from the bold text it is put before, and its line break
    // splits the first line in two.
    c.insertPlainText(0, QStringLiteral("Hello\nthere "));
    QCOMPARE(c.document(), doc("[{'insert':'Hello\\nthere '},{'insert':'sig','attributes':{'bold':true}},"
                               "{'insert':'\\n'}]"));
    QCOMPARE(c.plainText(), QStringLiteral("Hello\nthere sig\n"));
  }

  void typingAndFormatting() {
    RichTextController c;
    RichTextEditor editor(&c);
    // A fresh controller reports a selection base of -1 until the editor places a caret.
    QCOMPARE(c.selection().base, -1);  // no caret placed yet
    editor.resize(900, 300);
    editor.show();
    // Keys are sent only once the window is shown, so the edit area can take them.
    QVERIFY(QTest::qWaitForWindowExposed(&editor));
    editor.edit()->setFocus();
    QTest::keyClicks(editor.edit(), QStringLiteral("Hello "));
    // Bold toggled with no selection applies to the text typed next, and the button shows the
    // state at once.
    editor.button(Action::Bold)->click();
    QVERIFY(editor.button(Action::Bold)->isChecked());
    QTest::keyClicks(editor.edit(), QStringLiteral("world"));
    editor.button(Action::Bold)->click();
    QTest::keyClicks(editor.edit(), QStringLiteral("!"));
    QCOMPARE(c.document(), doc("[{'insert':'Hello '},{'insert':'world','attributes':{'bold':true}},"
                               "{'insert':'!\\n'}]"));
    // "Hello world!" is 12 characters, so the caret ends at 12 with nothing selected.
    QCOMPARE(c.selection(), (RichTextController::Selection{12, 12}));

    // A list started on the line goes on at Enter; the colour applies to the selection only.
    editor.button(Action::Ordered)->click();
    QTest::keyClick(editor.edit(), Qt::Key_Return);
    QTest::keyClicks(editor.edit(), QStringLiteral("two"));
    // Two shift-left presses select "wo" in "two", so colour and size apply to those two letters
    // only and "t" keeps no format.
    QTest::keyClick(editor.edit(), Qt::Key_Left, Qt::ShiftModifier);
    QTest::keyClick(editor.edit(), Qt::Key_Left, Qt::ShiftModifier);
    editor.trigger(Action::Color);
    auto *picker = editor.findChild<QFrame *>(QStringLiteral("colorPicker"));
    QVERIFY(picker && picker->isVisible());
    // The swatch is found by its colour; choosing it closes the picker.
    picker->findChild<QToolButton *>(QStringLiteral("swatch#d93025"))->click();
    QVERIFY(!picker->isVisible());
    // The size applies to the same selection as the colour.
    editor.setFontSize(QStringLiteral("24px"));
    QCOMPARE(c.document(),
             doc("[{'insert':'Hello '},{'insert':'world','attributes':{'bold':true}},{'insert':'!'},"
                 "{'insert':'\\n','attributes':{'list':'ordered'}},{'insert':'t'},"
                 "{'insert':'wo','attributes':{'size':'24px','color':'#d93025'}},"
                 "{'insert':'\\n','attributes':{'list':'ordered'}}]"));

    // Clear formatting takes inline and line formats off the selection.
    QTest::keyClick(editor.edit(), Qt::Key_A, Qt::ControlModifier);
    editor.trigger(Action::Clear);
    QCOMPARE(c.document(), doc("[{'insert':'Hello world!\\ntwo\\n'}]"));
  }

  // A click on the toolbar leaves the caret in the text; Ctrl+B, I and U format as the buttons do.
  void toolbarKeepsTheCaret() {
    RichTextController c;
    RichTextEditor editor(&c);
    editor.resize(900, 300);
    editor.show();
    // The window must be active for focus checks to mean anything.
    QApplication::setActiveWindow(&editor);
    QVERIFY(QTest::qWaitForWindowActive(&editor));
    editor.edit()->setFocus();
    QTest::keyClicks(editor.edit(), QStringLiteral("a"));
    // A real mouse click, unlike click(), could move focus to the button; focus must come back to
    // the edit area.
    QTest::mouseClick(editor.button(Action::Bold), Qt::LeftButton);
    QVERIFY(editor.edit()->hasFocus());
    // Keys go to whichever widget holds focus, so a toolbar that kept focus would break the typed
    // result.
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("b"));
    QTest::mouseClick(editor.button(Action::Bullet), Qt::LeftButton);
    QVERIFY(editor.edit()->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_B, Qt::ControlModifier);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_I, Qt::ControlModifier);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_U, Qt::ControlModifier);
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("c"));
    QCOMPARE(c.document(), doc("[{'insert':'a'},{'insert':'b','attributes':{'bold':true}},"
                               "{'insert':'c','attributes':{'italic':true,'underline':true}},"
                               "{'insert':'\\n','attributes':{'list':'bullet'}}]"));
  }

  // A quoted line keeps its quote when it becomes a list item, and the list when it is quoted.
  void quoteAndListTogether() {
    RichTextController c(doc("[{'insert':'one\\ntwo\\n'}]"));
    RichTextEditor editor(&c);
    // The caret starts at offset 0, so quote then bullet apply to the line "one".
    editor.trigger(Action::Quote);
    editor.trigger(Action::Bullet);
    QTextCursor second(c.textDocument());
    // "one\n" is 4 characters, so offset 4 is the start of "two", which gets the same two formats
    // in the other order.
    second.setPosition(4);
    editor.edit()->setTextCursor(second);
    editor.trigger(Action::Bullet);
    editor.trigger(Action::Quote);
    // No alignment, a bullet list and a quote.
    const LineFormat both{QString(), QStringLiteral("bullet"), true};
    QCOMPARE(lineOf(c.document(), QStringLiteral("one")), both);
    QCOMPARE(lineOf(c.document(), QStringLiteral("two")), both);
    // The result is already in normal form: a controller built from it gives it back unchanged.
    QCOMPARE(RichTextController(c.document()).document(), c.document());
  }

  // Text put next to a picture, pasted or typed, goes on a line of its own: the picture stays a
  // block before and after it.
  void pictureStaysABlock_data() {
    QTest::addColumn<bool>("after");
    QTest::addColumn<bool>("typed");
    QTest::addColumn<QByteArray>("expected");
    // Text after the picture goes on a new line below it, text before it on a new line above it;
    // the picture keeps its own line in both.
    const QByteArray below = "[{'insert':'a\\n'},{'insert':{'image':'/x.png'}},{'insert':'\\nxy\\nb\\n'}]";
    const QByteArray above = "[{'insert':'a\\nxy\\n'},{'insert':{'image':'/x.png'}},{'insert':'\\nb\\n'}]";
    QTest::newRow("pasted after it") << true << false << below;
    QTest::newRow("pasted before it") << false << false << above;
    QTest::newRow("typed after it") << true << true << below;
    QTest::newRow("typed before it") << false << true << above;
  }
  void pictureStaysABlock() {
    QFETCH(bool, after);
    QFETCH(bool, typed);
    QFETCH(QByteArray, expected);
    RichTextController c(doc("[{'insert':'a\\n'},{'insert':{'image':'/x.png'}},{'insert':'\\nb\\n'}]"));
    RichTextEditor editor(&c);
    QTextCursor at(c.textDocument());
    // "a\n" is 2 characters, so offset 2 is just before the picture and 3 just after it, before
    // its line break.
    at.setPosition(after ? 3 : 2);
    editor.edit()->setTextCursor(at);
    if (typed) {
      QTest::keyClicks(editor.edit(), QStringLiteral("xy"));
    } else {
      QMimeData text;
      text.setText(QStringLiteral("xy"));
      // Pastes straight from mime data, leaving the system clipboard out.
      editor.edit()->insertFromMimeData(&text);
    }
    QCOMPARE(c.document(), doc(expected));
  }

  void toolbarFollowsTheCaret() {
    RichTextController c(doc("[{'insert':'plain '},{'insert':'bold','attributes':{'bold':true,'italic':true,"
                             "'font':'Georgia','size':'18px','link':'https://a.b'}},"
                             "{'insert':'\\n','attributes':{'align':'center','list':'bullet'}},"
                             "{'insert':'quoted'},{'insert':'\\n','attributes':{'align':'right','blockquote':true}}]"));
    RichTextEditor editor(&c);
    editor.show();
    // Moves the editor's caret, which should update the toolbar to the formats found there.
    auto at = [&](int pos) {
      QTextCursor cur(c.textDocument());
      cur.setPosition(pos);
      editor.edit()->setTextCursor(cur);
    };
    // "plain " is 6 characters, so 8 is inside "bold", 3 inside "plain", and 13 inside "quoted",
    // which starts at 11 after the first line's break.
    at(8);
    QVERIFY(editor.button(Action::Bold)->isChecked());
    QVERIFY(editor.button(Action::Italic)->isChecked());
    QVERIFY(!editor.button(Action::Underline)->isChecked());  // a link is drawn underlined, not stored so
    QVERIFY(editor.button(Action::Link)->isChecked());
    QVERIFY(editor.button(Action::AlignCenter)->isChecked());
    QVERIFY(!editor.button(Action::AlignLeft)->isChecked());
    QVERIFY(editor.button(Action::Bullet)->isChecked());
    QVERIFY(!editor.button(Action::Ordered)->isChecked());
    QCOMPARE(editor.fontBox()->currentData().toString(), QStringLiteral("Georgia"));
    QCOMPARE(editor.sizeBox()->currentData().toString(), QStringLiteral("18px"));
    at(3);
    QVERIFY(!editor.button(Action::Bold)->isChecked());
    QVERIFY(!editor.button(Action::Link)->isChecked());
    // Index 0 of the font box is the default font entry, shown where no font is set.
    QCOMPARE(editor.fontBox()->currentIndex(), 0);
    at(13);
    QVERIFY(editor.button(Action::Quote)->isChecked());
    QVERIFY(editor.button(Action::AlignRight)->isChecked());
    QVERIFY(!editor.button(Action::Bullet)->isChecked());
  }

  void links() {
    RichTextController c(doc("[{'insert':'see here\\n'}]"));
    RichTextEditor editor(&c);
    QTextCursor cur(c.textDocument());
    cur.setPosition(4);
    cur.setPosition(8, QTextCursor::KeepAnchor);
    editor.edit()->setTextCursor(cur);
    // Rejected schemes return false and leave the document as it was.
    QVERIFY(!editor.applyLink(QStringLiteral("javascript:alert(1)")));
    QVERIFY(!editor.applyLink(QStringLiteral("file:///etc/passwd")));
    QCOMPARE(c.document(), doc("[{'insert':'see here\\n'}]"));
    // An address without a scheme is kept with https prefixed; positions 4 to 8 select "here".
    QVERIFY(editor.applyLink(QStringLiteral("example.org/x")));
    QCOMPARE(c.document(), doc("[{'insert':'see '},{'insert':'here','attributes':{'link':'https://example.org/x'}},"
                               "{'insert':'\\n'}]"));
    // With the caret inside a link, the whole link is changed or removed.
    cur.setPosition(6);
    editor.edit()->setTextCursor(cur);
    // An empty address removes the link; the caret at 6 lies inside "here", so no selection is
    // needed.
    QVERIFY(editor.applyLink(QString()));
    QCOMPARE(c.document(), doc("[{'insert':'see here\\n'}]"));
    // With no text chosen, the address becomes the text.
    cur.setPosition(0);
    editor.edit()->setTextCursor(cur);
    // A bare e-mail address becomes a mailto link and, with nothing selected, is inserted at the
    // caret as its own text.
    QVERIFY(editor.applyLink(QStringLiteral("me@x.org")));
    QCOMPARE(c.document(), doc("[{'insert':'mailto:me@x.org','attributes':{'link':'mailto:me@x.org'}},"
                               "{'insert':'see here\\n'}]"));
  }

  void undoRedo() {
    RichTextController c;
    RichTextEditor editor(&c);
    editor.show();
    editor.edit()->setFocus();
    // A fresh editor has nothing to undo.
    QVERIFY(!editor.button(Action::Undo)->isEnabled());
    QTest::keyClicks(editor.edit(), QStringLiteral("abc"));
    QTest::keyClick(editor.edit(), Qt::Key_A, Qt::ControlModifier);
    editor.trigger(Action::Italic);
    const Delta italic = doc("[{'insert':'abc','attributes':{'italic':true}},{'insert':'\\n'}]");
    QCOMPARE(c.document(), italic);
    QVERIFY(editor.button(Action::Undo)->isEnabled());
    editor.button(Action::Undo)->click();
    QCOMPARE(c.document(), doc("[{'insert':'abc\\n'}]"));
    QVERIFY(editor.button(Action::Redo)->isEnabled());
    editor.button(Action::Redo)->click();
    QCOMPARE(c.document(), italic);
    // Two undos reach the empty document, so the three typed characters form one history step
    // after the italic step.
    editor.button(Action::Undo)->click();
    editor.button(Action::Undo)->click();
    QCOMPARE(c.document(), doc("[{'insert':'\\n'}]"));
    QVERIFY(!editor.button(Action::Undo)->isEnabled());
  }

  // Pasted HTML keeps what the model holds: no script, no style sheet text, no picture, no unsafe link.
  void pasteHtml() {
    // Both a local picture and a web picture are offered; the counting server shows whether
    // anything was fetched.
    QTemporaryDir dir;
    const QString local = writePng(dir, QStringLiteral("local.png"), QSize(8, 8));
    TinyWeb web;
    const QString html =
        QStringLiteral("<html><head><script>document.write('SCRIPT')</script></head><body>"
                       "<h1>Title</h1><p>Some <b>bold</b> and <span style=\"color:#ff0000\">red</span> "
                       "<a href=\"https://ok.org\">ok</a> <a href=\"javascript:alert(1)\">bad</a>"
                       "<img src=\"") + web.url("/p.gif") + QStringLiteral("\"><img src=\"") +
        local +
        QStringLiteral("\"></p><ol><li>one</li></ol><p align=\"center\">mid</p>"
                       "<p style=\"text-align: left\">left</p><p align=\"left\">left too</p>"
                       "<blockquote>q</blockquote><p>end</p></body></html>");
    // The brackets mark where the paste starts and ends; offset 1 lies between them.
    RichTextController c(doc("[{'insert':'[]\\n'}]"));
    RichTextEditor editor(&c);
    QTextCursor cur(c.textDocument());
    cur.setPosition(1);
    editor.edit()->setTextCursor(cur);
    QMimeData mime;
    mime.setHtml(html);
    editor.edit()->insertFromMimeData(&mime);
    const Delta d = c.document();
    editor.show();
    // Painting the editor and waiting give any picture load the chance to start; the server must
    // still see no request.
    QVERIFY(!editor.grab().isNull());
    QTest::qWait(50);
    QCOMPARE(web.requests, 0);
    const QString json = QString::fromUtf8(deltaToJson(d));
    QVERIFY2(!json.contains(QLatin1String("SCRIPT")), qPrintable(json));
    QVERIFY2(!json.contains(QLatin1String("javascript")), qPrintable(json));
    // No image embed survives the paste, neither the web one nor the local one.
    QVERIFY2(!json.contains(QLatin1String("image")), qPrintable(json));
    // A heading is kept as bold text.
    QVERIFY(opWith(d, QStringLiteral("Title")).format.bold);
    QVERIFY(opWith(d, QStringLiteral("bold")).format.bold);
    QCOMPARE(opWith(d, QStringLiteral("red")).format.color, QStringLiteral("#ff0000"));
    QCOMPARE(opWith(d, QStringLiteral("ok")).format.link, QStringLiteral("https://ok.org"));
    // The link is stored without underline, even if the pasted HTML may draw it underlined.
    QCOMPARE(opWith(d, QStringLiteral("ok")).format.underline, false);
    QCOMPARE(opWith(d, QStringLiteral("bad")).format.link, QString());
    QCOMPARE(lineOf(d, QStringLiteral("one")).list, QStringLiteral("ordered"));
    QCOMPARE(lineOf(d, QStringLiteral("mid")).align, QStringLiteral("center"));
    QVERIFY(lineOf(d, QStringLiteral("q")).blockquote);
    // Left is where lines stand anyway: only other alignments are kept.
    QCOMPARE(lineOf(d, QStringLiteral("Some")).align, QString());
    QCOMPARE(lineOf(d, QStringLiteral("left")).align, QString());
    // The text went in at the caret; the last pasted line joined the text after it.
    QVERIFY2(plainText(d).startsWith(QLatin1String("[Title\n")), qPrintable(plainText(d)));
    QVERIFY2(plainText(d).endsWith(QLatin1String("\nend]\n")), qPrintable(plainText(d)));
  }

  // A copy within the editor keeps everything, pictures included; plain text is plain.
  void copyAndPaste() {
    RichTextController c(doc("[{'insert':'ab','attributes':{'bold':true}},{'insert':'\\n'},"
                             "{'insert':{'image':'/x.png'}},{'insert':'\\n\\n'}]"));
    RichTextEditor editor(&c);
    editor.show();
    QTextCursor all(c.textDocument());
    // The length is 6 here, so the selection runs from 0 to 4: the bold line and the picture,
    // stopping before the picture's line break.
    all.setPosition(c.length() - 2, QTextCursor::KeepAnchor);
    editor.edit()->setTextCursor(all);
    editor.edit()->copy();
    const QMimeData *copied = QApplication::clipboard()->mimeData();
    // The copy carries the editor's own format, which keeps the picture; its plain text leaves the
    // picture out.
    QVERIFY(copied->hasFormat(QLatin1String(RichTextEdit::kDeltaMime)));
    QCOMPARE(copied->text(), QStringLiteral("ab\n"));
    QTextCursor end(c.textDocument());
    // The paste goes on the empty last line, so the copied lines and picture come before its final
    // break.
    end.movePosition(QTextCursor::End);
    editor.edit()->setTextCursor(end);
    editor.edit()->paste();
    QCOMPARE(c.document(), doc("[{'insert':'ab','attributes':{'bold':true}},{'insert':'\\n'},"
                               "{'insert':{'image':'/x.png'}},{'insert':'\\n'},"
                               "{'insert':'ab','attributes':{'bold':true}},{'insert':'\\n'},"
                               "{'insert':{'image':'/x.png'}},{'insert':'\\n'}]"));
    QMimeData plain;
    // Windows line endings become single breaks and the U+FFFC character is dropped from pasted
    // plain text.
    plain.setText(QStringLiteral("one\r\ntwo\uFFFC"));
    RichTextController other;
    RichTextEditor second(&other);
    second.edit()->insertFromMimeData(&plain);
    QCOMPARE(other.document(), doc("[{'insert':'one\\ntwo\\n'}]"));
  }

  // Pictures: a good one is read and scaled; anything else is the broken picture, never a crash.
  void pictures_data() {
    // The kind picks which file or value is offered as the picture.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("ready");
    QTest::newRow("a large picture") << "big" << true;
    QTest::newRow("a small picture") << "small" << true;
    QTest::newRow("bytes that are no picture") << "garbage" << false;
    QTest::newRow("a header declaring 100000 x 100000") << "bomb" << false;
    QTest::newRow("an empty file") << "empty" << false;
    QTest::newRow("a folder") << "folder" << false;
    QTest::newRow("a missing file") << "missing" << false;
    QTest::newRow("neither a path nor a web address") << "other" << false;
  }
  void pictures() {
    QFETCH(QString, kind);
    QFETCH(bool, ready);
    QTemporaryDir dir;
    QString value;
    if (kind == u"big") value = writePng(dir, QStringLiteral("big.png"), QSize(2000, 1000));
    else if (kind == u"small") value = writePng(dir, QStringLiteral("small.png"), QSize(40, 30));
    else if (kind == u"garbage") value = writeFile(dir, QStringLiteral("g.png"), QByteArray(5000, '\x5a'));
    else if (kind == u"bomb") value = writeFile(dir, QStringLiteral("bomb.png"), pngHeader(100000, 100000));
    else if (kind == u"empty") value = writeFile(dir, QStringLiteral("e.png"), QByteArray());
    else if (kind == u"folder") value = dir.path();
    else if (kind == u"missing") value = dir.filePath(QStringLiteral("gone.png"));
    else value = QStringLiteral("data:image/png;base64,AAAA");

    RichTextController c;
    // Inserting the picture starts its loading; the state is polled until it leaves Loading.
    c.insertImage(0, value);
    ImageEmbed *images = c.images();
    QTRY_VERIFY(images->state(value) != ImageEmbed::State::Loading);
    QCOMPARE(images->state(value) == ImageEmbed::State::Ready, ready);
    // The picture is at offset 0, as inserted.
    const QSizeF drawn = images->intrinsicSize(c.textDocument(), 0, imageFormat(value));
    // The 2000 x 1000 picture is drawn at 480 x 240, keeping its 2:1 ratio; the small one keeps
    // its size; any broken one is drawn at 48 x 48.
    if (kind == u"big") QCOMPARE(drawn, QSizeF(480, 240));
    else if (kind == u"small") QCOMPARE(drawn, QSizeF(40, 30));
    else QCOMPARE(drawn, QSizeF(48, 48));
    // Drawing never fails, and the document keeps the value whatever became of the file.
    RichTextEditor editor(&c);
    editor.resize(700, 500);
    editor.show();
    QVERIFY(!editor.grab().isNull());
    // The document keeps the image value as given, whether it loaded or not.
    QCOMPARE(c.document().first(), DeltaOp::image(value));
  }

  // Web pictures are fetched within the same limits; a failed or oversized fetch is broken.
  void webPictures_data() {
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("ready");
    QTest::newRow("a picture") << QByteArray("/ok.png") << true;
    QTest::newRow("not found") << QByteArray("/missing.png") << false;
    QTest::newRow("not a picture") << QByteArray("/text.png") << false;
    QTest::newRow("declared larger than the limit") << QByteArray("/huge.png") << false;
    QTest::newRow("larger than the limit, undeclared") << QByteArray("/endless.png") << false;
  }
  void webPictures() {
    QFETCH(QByteArray, path);
    QFETCH(bool, ready);
    TinyWeb web;
    web.replies.insert("/ok.png", TinyWeb::ok(pngBytes(QSize(800, 800))));
    web.replies.insert("/text.png", TinyWeb::ok("<html>no</html>"));
    // Declares one byte more than the limit but sends 1024 bytes, so only the declared length can
    // reject it.
    web.replies.insert("/huge.png", TinyWeb::ok(QByteArray(1024, 'x'), ImageEmbed::kMaxBytes + 1));
    if (path == "/endless.png")
      web.replies.insert(path, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" +
                                   pngBytes(QSize(4, 4)) + QByteArray(ImageEmbed::kMaxBytes + 4096, 'x'));
    const QString value = web.url(path.constData());
    // Building the controller with the web picture starts the fetch; no editor is needed.
    RichTextController c({DeltaOp::image(value), DeltaOp::textOp(QStringLiteral("\n"))});
    QTRY_VERIFY(c.images()->state(value) != ImageEmbed::State::Loading);
    QCOMPARE(c.images()->state(value) == ImageEmbed::State::Ready, ready);
    // Every case, failed ones included, makes exactly one request.
    QCOMPARE(web.requests, 1);
    // The 800 x 800 web picture is drawn at 360 x 360.
    if (ready) QCOMPARE(c.images()->intrinsicSize(c.textDocument(), 0, imageFormat(value)), QSizeF(360, 360));
  }

  void deletedPictureIsBroken() {
    QTemporaryDir dir;
    const QString path = writePng(dir, QStringLiteral("p.png"), QSize(10, 10));
    const Delta d = {DeltaOp::image(path), DeltaOp::textOp(QStringLiteral("\n"))};
    // The file is removed before the controller sees the document.
    QVERIFY(QFile::remove(path));
    RichTextController c(d);
    QTRY_COMPARE(c.images()->state(path), ImageEmbed::State::Broken);
    QCOMPARE(c.document(), d);

    // Also when the picture was shown before its file went away.
    const QString shown = writePng(dir, QStringLiteral("shown.png"), QSize(100, 50));
    // Inserted just before the final line break, after the first picture's line.
    c.insertImage(c.length() - 1, shown);
    QTRY_COMPARE(c.images()->state(shown), ImageEmbed::State::Ready);
    QVERIFY(QFile::remove(shown));
    RichTextEditor editor(&c);
    editor.show();
    QVERIFY(!editor.grab().isNull());
    // Drawing the editor is enough for the removed picture to turn broken, with no wait; its drawn
    // size then becomes the broken one.
    QCOMPARE(c.images()->state(shown), ImageEmbed::State::Broken);
    QTRY_COMPARE(c.images()->intrinsicSize(c.textDocument(), 0, imageFormat(shown)), QSizeF(48, 48));
    // Two pictures, each followed by its own line break, make 4 operations.
    QCOMPARE(c.document().size(), 4);
  }

  void languageSwitch() {
    RichTextController c;
    RichTextEditor editor(&c);
    // The French label comes from init().
    QCOMPARE(editor.button(Action::Bold)->toolTip(), QStringLiteral("Gras"));
    setEditorLanguage(EditorLanguage::English);
    QCOMPARE(editor.button(Action::Bold)->toolTip(), QStringLiteral("Bold"));
    // Switching the language relabels an existing editor, the font box's default entry included.
    QCOMPARE(editor.fontBox()->itemText(0), QStringLiteral("Default font"));
  }

  // A narrow editor scrolls its toolbar sideways with arrows; a wide one shows no arrows.
  void toolbarArrows() {
    RichTextController c;
    RichTextEditor editor(&c);
    editor.resize(1600, 300);
    editor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&editor));
    auto *bar = editor.findChild<QFrame *>(QStringLiteral("richTextToolbar"));
    QCOMPARE(bar->height(), 42);
    // Only the two arrows are direct children of the toolbar frame.
    const QList<QToolButton *> arrows = bar->findChildren<QToolButton *>(QString(), Qt::FindDirectChildrenOnly);
    QCOMPARE(arrows.size(), 2);
    // Arrow visibility follows layout, so it is polled rather than checked at once.
    QTRY_VERIFY(!arrows[0]->isVisible() && !arrows[1]->isVisible());
    editor.resize(300, 300);
    QTRY_VERIFY(arrows[0]->isVisible() && arrows[1]->isVisible());
  }

  // The editing area grows with its content, from its minimum height.
  void growsWithContent() {
    RichTextController c;
    RichTextEditor editor(&c);
    editor.setMinimumEditorHeight(220);
    editor.resize(600, 200);
    editor.show();
    // The edit area's minimum height starts at the editor minimum set before showing.
    QTRY_COMPARE(editor.edit()->minimumHeight(), 220);
    c.insertPlainText(0, QStringLiteral("line\n").repeated(40));
    // Forty lines take the edit area well past its minimum.
    QTRY_VERIFY(editor.edit()->minimumHeight() > 400);
  }

  void releasedController() {
    // Made on the heap so it can be deleted while the editor still lives.
    auto *c = new RichTextController(doc("[{'insert':'x\\n'}]"));
    RichTextEditor editor(c);
    editor.show();
    delete c;
    // Once the controller is gone, the editor reports none.
    QVERIFY(editor.controller() == nullptr);
    // Typing with no controller must not crash.
    QTest::keyClicks(editor.edit(), QStringLiteral("still fine"));
  }
};

// Runs with a full widget application, as the editor tests show windows and use the clipboard.
QTEST_MAIN(TestRichTextEditor)
#include "tst_rich_text_editor.moc"
