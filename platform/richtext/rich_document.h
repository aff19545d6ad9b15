#pragma once
// The rich document as the editor keeps it: a list of insert operations. A text insert carries
// inline formats; a line's formats sit on the "\n" that ends it; an image is a block embed
// whose value is a local path or an http(s) URL. Every document ends with "\n".
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace platform::richtext {

struct TextFormat {
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool strike = false;
  QString font;        // family name
  QString size;        // a number with a unit: "18px"
  QString color;       // "#rgb" or "#rrggbb"
  QString background;  // same
  QString link;        // the link's URL
  bool operator==(const TextFormat &) const = default;
};

struct LineFormat {
  QString align;  // "", "left", "center", "right"
  QString list;   // "", "ordered", "bullet"
  bool blockquote = false;
  bool operator==(const LineFormat &) const = default;
};

struct DeltaOp {
  QString text;          // a text insert (empty for an embed)
  QString embedType;     // an embed: its type ("image"), else empty
  QString embedValue;    // the embed's value (the image's path or URL)
  TextFormat format;     // for the characters other than "\n"
  LineFormat line;       // for every "\n" of the text
  bool isEmbed() const { return !embedType.isEmpty(); }
  bool operator==(const DeltaOp &) const = default;

  static DeltaOp textOp(QString text, TextFormat format = {}, LineFormat line = {}) {
    DeltaOp op;
    op.text = std::move(text);
    op.format = std::move(format);
    op.line = std::move(line);
    return op;
  }
  static DeltaOp image(QString path) {
    DeltaOp op;
    op.embedType = QStringLiteral("image");
    op.embedValue = std::move(path);
    return op;
  }
};

using Delta = QList<DeltaOp>;

// The JSON form: [{"insert": "text", "attributes": {...}}, {"insert": {"image": "path"}}].
// Reading is lenient: what is not an operation, and attributes of the wrong type, are left out;
// text that is not JSON gives an empty document.
Delta deltaFromJson(const QByteArray &json);
QByteArray deltaToJson(const Delta &delta);

// `text` inserted unformatted into an empty document: the text, then the final "\n". Each
// U+FFFC (where plainText put an embed) becomes the next of `images` as an image embed, or is
// dropped when none is left: text never holds an object character of its own.
Delta deltaFromPlainText(const QString &text, const QStringList &images = {});

// The values of the document's image embeds, in order.
QStringList imagesOf(const Delta &delta);

// The document's text: every line ends with "\n" (the last one too), an embed is U+FFFC.
QString plainText(const Delta &delta);

// Nothing but white space, and no embed.
bool editorIsEmpty(const Delta &delta);

}  // namespace platform::richtext
