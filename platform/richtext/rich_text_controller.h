#pragma once
// The rich document controller: the document an editor edits, its selection and its history.
// The document lives in a QTextDocument; the Delta is read from it and written into it. Every
// format in the text document is made from the model's attributes (kept as user properties
// beside the visible ones), so reading gives back exactly what was written.
#include <QObject>

#include "platform/richtext/rich_document.h"

class QTextBlock;
class QTextCharFormat;
class QTextCursor;
class QTextDocument;

namespace platform::richtext {

class ImageEmbed;

// The text document of `delta` (replacing what `doc` held).
void writeDocument(QTextDocument &doc, const Delta &delta);
// The text between two positions as operations; a block ending inside the range gives its "\n".
Delta readRange(const QTextDocument &doc, int from, int to);
// The whole document, ending with its final "\n".
Delta readDocument(const QTextDocument &doc);
// Inserts `delta` at the cursor inside one undo step; its final line break is not inserted, so
// the last line joins the text after the cursor.
void insertDelta(QTextCursor &cursor, const Delta &delta);
// Foreign HTML reduced to what the model holds: text formats, safe links, alignment, lists and
// quotes. Pictures, scripts, styles and everything else are left out; nothing is loaded.
Delta deltaFromHtml(const QString &html);

// The model's attributes of text and lines, and the text document's formats made from them.
TextFormat textFormatOf(const QTextCharFormat &format);
QTextCharFormat charFormatOf(const TextFormat &format);
LineFormat lineFormatOf(const QTextBlock &block);
// Sets the line formats of the cursor's block, joining a neighbouring list of the same kind.
void applyLine(QTextCursor &cursor, const LineFormat &format);

class RichTextController : public QObject {
  Q_OBJECT

 public:
  // An empty document: a single line break.
  explicit RichTextController(QObject *parent = nullptr);
  explicit RichTextController(const Delta &document, QObject *parent = nullptr);
  ~RichTextController() override;

  QTextDocument *textDocument() const { return doc_; }
  ImageEmbed *images() const { return images_; }

  Delta document() const;
  QByteArray toJson() const { return deltaToJson(document()); }
  // Each line ends with "\n"; an embed is U+FFFC.
  QString plainText() const;
  // Characters with the final line break; an embed counts one.
  int length() const;

  // Base and extent; base below 0 when the editor never placed a caret.
  struct Selection {
    int base = -1;
    int extent = -1;
    bool operator==(const Selection &) const = default;
  };
  Selection selection() const { return selection_; }
  void setSelection(Selection selection) { selection_ = selection; }

  // Unformatted text at `offset` (clamped to the document), without object characters.
  void insertPlainText(int offset, const QString &text);
  // A block image embed at `offset`, replacing nothing: it gets a line of its own.
  void insertImage(int offset, const QString &path);

  bool canUndo() const;
  void undo();
  void redo();

 private:
  QTextDocument *doc_;
  ImageEmbed *images_;
  Selection selection_;
};

// The controller's document, for the composer and the signature.
QString deltaToHtml(const RichTextController &controller);
bool editorIsEmpty(const RichTextController &controller);

}  // namespace platform::richtext
