/*
 * Writes the Delta model into a QTextDocument and reads it back. charFormatOf, applyLine,
 * insertDelta and writeDocument build formats from the model's attributes. Each attribute is
 * stored twice: as a user property from the Property enum and as the visible format. readRange and
 * readDocument read back only those user properties, while deltaFromHtml reads what an imported
 * HTML document shows through visibleFormatOf and drops its pictures. RichTextController owns the
 * QTextDocument and an ImageEmbed for it. It writes the opening document with undo switched off,
 * and it clamps each insert to the document's positions.
 */
#include "platform/richtext/rich_text_controller.h"

#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextList>
#include <QVariant>

#include "platform/richtext/email_html.h"
#include "platform/richtext/image_embed.h"

namespace platform::richtext {

namespace {

// The model's attributes, kept beside the visible formats made from them.
enum Property {
  // These values run on from UserProperty + 1 and stay well below kImageValue, which is
  // UserProperty + 100.
  kBold = QTextFormat::UserProperty + 1,
  kItalic,
  kUnderline,
  kStrike,
  kFont,
  kSize,
  kColor,
  kBackground,
  kLink,
  kQuote,
};

// The left margin in pixels of a quoted line. The bar beside it is drawn by the editor.
constexpr int kQuoteIndent = 16;
// The visible colour of a link that has no valid colour of its own.
const QColor kLinkColor(0x1a, 0x73, 0xe8);

// Reads foreign documents only: nothing they name is ever loaded.
class InertDocument : public QTextDocument {
 protected:
  // Returning an empty variant for every resource means images and style sheets named in the HTML
  // are never fetched or read.
  QVariant loadResource(int, const QUrl &) override { return {}; }
};

// Only the short and long hex forms are accepted: "#abc" (4 characters) and "#aabbcc" (7). "red"
// and "#aabbccdd" are rejected before Qt parses anything.
bool isColor(const QString &v) {
  if ((v.size() != 4 && v.size() != 7) || v[0] != u'#') return false;
  return QColor::isValidColorName(v);
}

// Empty values are not stored, and stringProperty of an absent property is empty, so both cases
// read back the same.
void setText(QTextFormat &f, int property, const QString &value) {
  if (!value.isEmpty()) f.setProperty(property, value);
}

// Any value other than "ordered" gives a disc. applyLine calls this only for "ordered" or
// "bullet".
QTextListFormat::Style listStyle(const QString &list) {
  return list == u"ordered" ? QTextListFormat::ListDecimal : QTextListFormat::ListDisc;
}

// Each Qt list style is folded into one of the model's two kinds. Any other style gives "", which
// means no list.
QString listKind(const QTextList *list) {
  if (!list) return {};
  switch (list->format().style()) {
    case QTextListFormat::ListDisc:
    case QTextListFormat::ListCircle:
    case QTextListFormat::ListSquare: return QStringLiteral("bullet");
    case QTextListFormat::ListDecimal:
    case QTextListFormat::ListLowerAlpha:
    case QTextListFormat::ListUpperAlpha:
    case QTextListFormat::ListLowerRoman:
    case QTextListFormat::ListUpperRoman: return QStringLiteral("ordered");
    default: return {};
  }
}

// Returns null for an invalid block (such as the block before the first one), for a block with no
// list, or for a list of the other kind.
QTextList *listOf(const QTextBlock &block, const QString &kind) {
  QTextList *list = block.isValid() ? block.textList() : nullptr;
  return list && listKind(list) == kind ? list : nullptr;
}

bool isImage(const QTextCharFormat &f) { return f.objectType() == kImageObject; }

// Adds one run of text or one embed, merging it with the previous operation when their
// attributes are the same, as the model's normal form does.
void append(Delta &out, DeltaOp op) {
  if (!op.isEmbed() && !out.isEmpty()) {
    DeltaOp &last = out.last();
    if (!last.isEmbed() && last.format == op.format && last.line == op.line) {
      last.text += op.text;
      return;
    }
  }
  out.append(std::move(op));
}

void appendText(Delta &out, const QString &text, const TextFormat &format, const LineFormat &line) {
  // A soft line break (Shift+Enter) is a line of its own in the model.
  qsizetype start = 0;
  for (qsizetype i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != QChar::LineSeparator) continue;
    if (i > start) append(out, DeltaOp::textOp(text.mid(start, i - start), format));
    if (i < text.size()) append(out, DeltaOp::textOp(QStringLiteral("\n"), {}, line));
    start = i + 1;
  }
}

using FormatReader = TextFormat (*)(const QTextCharFormat &);

// `foreign`: a document made from outside HTML, whose pictures are left out and whose "left"
// alignment is only the importer's default.
Delta readBlocks(const QTextDocument &doc, int from, int to, FormatReader formatOf, bool foreign) {
  Delta out;
  // Starts at the block containing `from` and stops at the first block that begins at or after
  // `to`.
  for (QTextBlock block = doc.findBlock(from); block.isValid() && block.position() < to; block = block.next()) {
    LineFormat line = lineFormatOf(block);
    // Qt's HTML import sets left alignment by default, so "left" from foreign HTML is treated as
    // no alignment.
    if (foreign && line.align == u"left") line.align.clear();
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment frag = it.fragment();
      // Clips the fragment to [from, to), so a range that begins mid-fragment reads only its own
      // characters.
      const int start = qMax(frag.position(), from);
      const int end = qMin(frag.position() + frag.length(), to);
      if (start >= end) continue;
      const QString text = frag.text().mid(start - frag.position(), end - start);
      const QTextCharFormat cf = frag.charFormat();
      // isImageFormat matches Qt's own <img> characters, which come from HTML. These are dropped
      // along with foreign embeds.
      if (cf.isImageFormat() || isImage(cf)) {
        // Each object character is one embed; only our own are kept.
        if (!foreign && isImage(cf))
          for (qsizetype i = 0; i < text.size(); ++i) out.append(DeltaOp::image(cf.stringProperty(kImageValue)));
        continue;
      }
      appendText(out, text, formatOf(cf), line);
    }
    // The block's last position is its paragraph separator. Example: block "ab" at position 0 with
    // length 3 has breakAt 2, so readRange(0, 2) gives "ab" without "\n". readDocument reads to
    // characterCount, which includes the final separator.
    const int breakAt = block.position() + block.length() - 1;
    if (breakAt >= from && breakAt < to) append(out, DeltaOp::textOp(QStringLiteral("\n"), {}, line));
  }
  return out;
}

// What a foreign document shows, as the model's attributes.
TextFormat visibleFormatOf(const QTextCharFormat &cf) {
  // Bold means any weight from Bold upward, so Black also counts.
  TextFormat f;
  f.bold = cf.fontWeight() >= QFont::Bold;
  f.italic = cf.fontItalic();
  f.strike = cf.fontStrikeOut();
  const QStringList families = cf.fontFamilies().toStringList();
  if (!families.isEmpty()) f.font = families.first();
  // A pixel size wins over a point size. The point size keeps the "pt" unit in the model.
  if (cf.hasProperty(QTextFormat::FontPixelSize))
    f.size = QString::number(cf.intProperty(QTextFormat::FontPixelSize)) + QLatin1String("px");
  else if (cf.hasProperty(QTextFormat::FontPointSize))
    f.size = QString::number(cf.fontPointSize()) + QLatin1String("pt");
  // An unsafe href is dropped completely, and the link's underline and colour are not read.
  if (cf.isAnchor()) {
    if (isSafeLink(cf.anchorHref())) f.link = cf.anchorHref();
    return f;  // the importer's own underline and colour of links are not the author's
  }
  f.underline = cf.fontUnderline();
  // A property holding NoBrush means no colour, so it is not turned into "#000000".
  if (cf.hasProperty(QTextFormat::ForegroundBrush) && cf.foreground().style() != Qt::NoBrush)
    f.color = cf.foreground().color().name();
  if (cf.hasProperty(QTextFormat::BackgroundBrush) && cf.background().style() != Qt::NoBrush)
    f.background = cf.background().color().name();
  return f;
}

}  // namespace

// Reads only the model's user properties, so a visible format with no matching property (from Qt's
// own editing) is ignored. An unsafe stored link reads as no link.
TextFormat textFormatOf(const QTextCharFormat &cf) {
  TextFormat f;
  f.bold = cf.boolProperty(kBold);
  f.italic = cf.boolProperty(kItalic);
  f.underline = cf.boolProperty(kUnderline);
  f.strike = cf.boolProperty(kStrike);
  f.font = cf.stringProperty(kFont);
  f.size = cf.stringProperty(kSize);
  f.color = cf.stringProperty(kColor);
  f.background = cf.stringProperty(kBackground);
  if (isSafeLink(cf.stringProperty(kLink))) f.link = cf.stringProperty(kLink);
  return f;
}

// Each attribute is stored both as its user property and as the visible format, so textFormatOf
// returns exactly the attributes written here.
QTextCharFormat charFormatOf(const TextFormat &f) {
  QTextCharFormat cf;
  if (f.bold) {
    cf.setProperty(kBold, true);
    cf.setFontWeight(QFont::Bold);
  }
  if (f.italic) {
    cf.setProperty(kItalic, true);
    cf.setFontItalic(true);
  }
  if (f.underline) cf.setProperty(kUnderline, true);
  if (f.strike) {
    cf.setProperty(kStrike, true);
    cf.setFontStrikeOut(true);
  }
  setText(cf, kFont, f.font);
  if (!f.font.isEmpty()) cf.setFontFamilies(QStringList{f.font});
  setText(cf, kSize, f.size);
  // The visible size is capped and rounded: "18px" gives 18, "250px" gives 200, and "300pt" gives
  // 150. A value that does not parse, such as "bigpx", is 0, so it gets no visible size but keeps
  // its kSize property.
  if (f.size.endsWith(QLatin1String("px")) && f.size.chopped(2).toDouble() > 0)
    cf.setProperty(QTextFormat::FontPixelSize, qRound(qMin(f.size.chopped(2).toDouble(), 200.0)));
  else if (f.size.endsWith(QLatin1String("pt")) && f.size.chopped(2).toDouble() > 0)
    cf.setFontPointSize(qMin(f.size.chopped(2).toDouble(), 150.0));
  setText(cf, kColor, f.color);
  // A colour that is not valid is still kept as a property but is never shown.
  if (isColor(f.color)) cf.setForeground(QColor(f.color));
  setText(cf, kBackground, f.background);
  if (isColor(f.background)) cf.setBackground(QColor(f.background));
  const bool link = isSafeLink(f.link);
  if (link) {
    cf.setProperty(kLink, f.link);
    cf.setAnchor(true);
    cf.setAnchorHref(f.link);
    // A link with no valid colour of its own is drawn in kLinkColor.
    if (!isColor(f.color)) cf.setForeground(kLinkColor);
  }
  // A link is always shown underlined, but kUnderline is set only for a real underline, so reading
  // a link back does not add underline.
  cf.setFontUnderline(f.underline || link);
  return cf;
}

// Alignment is read only when the block sets it. Centre is checked first, then right (or
// trailing), then left (or leading).
LineFormat lineFormatOf(const QTextBlock &block) {
  LineFormat f;
  const QTextBlockFormat bf = block.blockFormat();
  if (bf.hasProperty(QTextFormat::BlockAlignment)) {
    const Qt::Alignment a = bf.alignment() & Qt::AlignHorizontal_Mask;
    if (a & Qt::AlignHCenter) f.align = QStringLiteral("center");
    else if (a & (Qt::AlignRight | Qt::AlignTrailing)) f.align = QStringLiteral("right");
    else if (a & (Qt::AlignLeft | Qt::AlignLeading)) f.align = QStringLiteral("left");
  }
  f.list = listKind(block.textList());
  // BlockQuoteLevel comes from Qt's HTML import, and kQuote from the model.
  f.blockquote = bf.boolProperty(kQuote) || bf.intProperty(QTextFormat::BlockQuoteLevel) > 0;
  return f;
}

void applyLine(QTextCursor &cursor, const LineFormat &f) {
  QTextBlock block = cursor.block();
  // A block in a list of the other kind is taken out first, so switching between bullet and
  // ordered moves it.
  if (QTextList *old = block.textList(); old && listKind(old) != f.list) old->remove(block);
  // A fresh block format replaces the old one entirely, so alignment, margin and quote not in `f`
  // are cleared.
  QTextBlockFormat bf;
  if (f.align == u"center") bf.setAlignment(Qt::AlignHCenter);
  else if (f.align == u"right") bf.setAlignment(Qt::AlignRight);
  else if (f.align == u"left") bf.setAlignment(Qt::AlignLeft);
  if (f.blockquote) {
    bf.setProperty(kQuote, true);
    bf.setLeftMargin(kQuoteIndent);
  }
  // Carrying the kept list's object index stops setBlockFormat from detaching the block from its
  // list.
  if (QTextList *kept = listOf(block, f.list)) bf.setObjectIndex(kept->objectIndex());
  cursor.setBlockFormat(bf);
  if (f.list != u"ordered" && f.list != u"bullet") return;
  // The block is already in a list of the right kind.
  if (listOf(block, f.list)) return;
  // Joins the previous block's list if it is the same kind, otherwise the next block's list, and
  // only when neither fits does it start a new list.
  if (QTextList *prev = listOf(block.previous(), f.list)) prev->add(block);
  else if (QTextList *next = listOf(block.next(), f.list)) next->add(block);
  else cursor.createList(listStyle(f.list));
}

void insertDelta(QTextCursor &cursor, const Delta &delta) {
  // The line the text goes into keeps its format for the part after the cursor.
  const LineFormat tail = lineFormatOf(cursor.block());
  cursor.beginEditBlock();
  for (qsizetype i = 0; i < delta.size(); ++i) {
    const DeltaOp &op = delta[i];
    const bool lastOp = i == delta.size() - 1;
    if (op.isEmbed()) {
      // Embed types other than "image" are dropped.
      if (op.embedType != u"image") continue;
      QTextCharFormat image;
      image.setObjectType(kImageObject);
      image.setProperty(kImageValue, op.embedValue);
      // The picture is one object character whose kImageValue holds the path or URL. ImageEmbed
      // draws it.
      cursor.insertText(QString(QChar::ObjectReplacementCharacter), image);
      continue;
    }
    const QTextCharFormat cf = charFormatOf(op.format);
    qsizetype start = 0;
    // Example: inserting ["x\n" centred, "y\n"] at "ab|cd" centres "abx" and starts a new block
    // with the old line's format. The last "\n" is skipped, so "y" joins to give "ycd".
    for (qsizetype nl = op.text.indexOf(u'\n');; nl = op.text.indexOf(u'\n', start)) {
      const qsizetype end = nl < 0 ? op.text.size() : nl;
      if (end > start) cursor.insertText(op.text.mid(start, end - start), cf);
      if (nl < 0) break;
      start = nl + 1;
      if (lastOp && start == op.text.size()) break;  // the final line break joins the text after
      // The "\n" ends the current line, so the op's line format goes on this block before the
      // split.
      applyLine(cursor, op.line);
      cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
      applyLine(cursor, tail);
    }
  }
  cursor.endEditBlock();
}

// Clears the document first, so the Delta replaces everything and is not appended.
void writeDocument(QTextDocument &doc, const Delta &delta) {
  doc.clear();
  QTextCursor cursor(&doc);
  insertDelta(cursor, delta);
  // The final line break is the document's last block: its formats are set here.
  if (!delta.isEmpty() && !delta.last().isEmbed() && delta.last().text.endsWith(u'\n'))
    applyLine(cursor, delta.last().line);
}

// Uses the model's properties and keeps image embeds.
Delta readRange(const QTextDocument &doc, int from, int to) {
  return readBlocks(doc, from, to, &textFormatOf, false);
}

Delta readDocument(const QTextDocument &doc) { return readRange(doc, 0, doc.characterCount()); }

// The InertDocument loads nothing, and foreign = true drops pictures and default left alignment.
Delta deltaFromHtml(const QString &html) {
  InertDocument doc;
  doc.setHtml(html);
  return readBlocks(doc, 0, doc.characterCount(), &visibleFormatOf, true);
}

RichTextController::RichTextController(QObject *parent) : RichTextController(Delta(), parent) {}

RichTextController::RichTextController(const Delta &document, QObject *parent)
    : QObject(parent), doc_(new QTextDocument(this)), images_(new ImageEmbed(doc_)) {
  // Turning undo off while the opening document is written means canUndo is false right after
  // construction.
  doc_->setUndoRedoEnabled(false);  // the document it opens with is not an edit
  doc_->setDocumentMargin(0);       // the editor pads its viewport instead
  writeDocument(*doc_, document);
  doc_->setUndoRedoEnabled(true);
}

RichTextController::~RichTextController() = default;

Delta RichTextController::document() const { return readDocument(*doc_); }

QString RichTextController::plainText() const { return richtext::plainText(document()); }

// Includes the final paragraph separator, so an empty document has length 1.
int RichTextController::length() const { return doc_->characterCount(); }

void RichTextController::insertPlainText(int offset, const QString &text) {
  QTextCursor c(doc_);
  // Clamped to [0, length() - 1], the last position a cursor can take. Example: in an empty
  // document any offset, negative or large, becomes 0.
  c.setPosition(qBound(0, offset, length() - 1));
  // Only the model makes embeds: an object character of the text would be sent as text.
  c.insertText(QString(text).remove(QChar::ObjectReplacementCharacter), QTextCharFormat());
}

// Example: at "ab|cd" the result is "ab", then a line holding only the picture, then "cd". The
// whole insert is one edit block, so one undo step removes it.
void RichTextController::insertImage(int offset, const QString &path) {
  QTextCursor c(doc_);
  c.setPosition(qBound(0, offset, length() - 1));
  c.beginEditBlock();
  // Splits before the picture unless it would start its line anyway.
  if (!c.atBlockStart()) c.insertBlock();
  QTextCharFormat image;
  image.setObjectType(kImageObject);
  image.setProperty(kImageValue, path);
  // The object character's position is recorded, so the picture's own block can be found after the
  // split that follows.
  const int at = c.position();
  c.insertText(QString(QChar::ObjectReplacementCharacter), image);
  // Splits after the picture unless it already ends its line.
  if (!c.atBlockEnd()) c.insertBlock();
  // The picture's line takes no list, quote or alignment from the line it was split from.
  QTextCursor line(doc_);
  line.setPosition(at);
  // An empty LineFormat clears alignment, quote and list from the picture's line.
  applyLine(line, LineFormat());
  c.endEditBlock();
}

// Undo and redo act on the QTextDocument's own history.
bool RichTextController::canUndo() const { return doc_->isUndoAvailable(); }
void RichTextController::undo() { doc_->undo(); }
void RichTextController::redo() { doc_->redo(); }

// Both overloads read the whole document through document() first.
QString deltaToHtml(const RichTextController &controller) { return deltaToHtml(controller.document()); }

bool editorIsEmpty(const RichTextController &controller) { return editorIsEmpty(controller.document()); }

}  // namespace platform::richtext
