// libFuzzer target: the rich editor's outside input. The input is read as the document model's
// JSON (a stored signature, say) and as HTML pasted into the editor. Beside not crashing:
// - a document written to JSON reads back the same;
// - a document put into the editor and read out is stable from then on;
// - pasted HTML keeps no picture, only safe links, and formats of a safe form;
// - the e-mail HTML made from any document holds only the elements and attributes it makes,
//   with safe links and no style that could load anything.
#include <QGuiApplication>
#include <QRegularExpression>
#include <QTextDocument>
#include <cstddef>
#include <cstdint>

#include "platform/richtext/email_html.h"
#include "platform/richtext/rich_document.h"
#include "platform/richtext/rich_text_controller.h"
#include "tests/fuzz/support/fuzz_support.h"
#include "tests/fuzz/support/html_scan.h"

using namespace platform::richtext;
using fuzzsupport::check;

namespace {

QString describe(const Delta &d) { return QString::fromUtf8(deltaToJson(d)); }

void checkEmailHtml(const Delta &d) {
  static const QStringList elements{"p", "li", "ol", "ul", "blockquote", "br", "s", "u", "em", "strong", "span", "a", "img"};
  const QString html = deltaToHtml(d);
  for (const fuzzsupport::HtmlTag &t : fuzzsupport::startTags(html)) {
    check(elements.contains(t.name), "the e-mail HTML holds an element of its document's text", t.name);
    for (const auto &[name, value] : t.attributes) {
      check(name == u"style" || name == u"href" || name == u"src", "the e-mail HTML holds a foreign attribute", name);
      if (name == u"href") check(isSafeLink(value), "the e-mail HTML links to an unsafe address", value);
      if (name == u"style")
        check(!value.contains(QLatin1String("url("), Qt::CaseInsensitive) && !value.contains(u'\\'),
              "a style that could load something", value);
    }
  }
}

bool safeColor(const QString &c) {
  static const QRegularExpression re(QStringLiteral("^#([0-9a-fA-F]{3}|[0-9a-fA-F]{6})$"));
  return c.isEmpty() || re.match(c).hasMatch();
}

void checkPasted(const Delta &d) {
  for (const DeltaOp &op : d) {
    check(!op.isEmbed(), "pasted HTML kept a picture", describe(d));
    check(op.format.link.isEmpty() || isSafeLink(op.format.link), "pasted HTML kept an unsafe link", op.format.link);
    check(safeColor(op.format.color) && safeColor(op.format.background), "pasted HTML kept a colour of no safe form",
          op.format.color + u' ' + op.format.background);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzzsupport::initApp(argc, argv, fuzzsupport::App::Gui);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));

  const Delta model = deltaFromJson(input);
  const Delta again = deltaFromJson(deltaToJson(model));
  check(again == model, "a document does not read back from its JSON", describe(model));
  (void)plainText(model);
  (void)editorIsEmpty(model);
  checkEmailHtml(model);

  QTextDocument doc;
  writeDocument(doc, model);
  const Delta read = readDocument(doc);
  QTextDocument doc2;
  writeDocument(doc2, read);
  check(readDocument(doc2) == read, "a document read from the editor changes when put back", describe(read));
  checkEmailHtml(read);

  const Delta pasted = deltaFromHtml(QString::fromUtf8(input));
  checkPasted(pasted);
  checkEmailHtml(pasted);
  return 0;
}
