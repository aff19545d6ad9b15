/*
 * Converts the Delta model to and from its JSON text and its plain text, and answers simple
 * questions about it. deltaFromJson parses without exceptions and skips any item that is not an
 * insert of non-empty text or a one-key embed object. readAttributes and writeAttributes handle
 * the same twelve attribute keys, and each skips values of the wrong type or default values.
 * plainText and deltaFromPlainText use U+FFFC as the placeholder for an embed, and both keep the
 * rule that the text ends with "\n".
 */
#include "platform/richtext/rich_document.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace platform::richtext {

namespace {

using Json = nlohmann::ordered_json;

// Every caller checks is_string first, because get<std::string> throws on a JSON value of any
// other type.
QString str(const Json &j) { return QString::fromStdString(j.get<std::string>()); }

// A key that is missing or has the wrong type leaves the op's default, so {"bold": "yes"} reads as
// not bold.
void readAttributes(const Json &attrs, DeltaOp &op) {
  if (!attrs.is_object()) return;
  auto flag = [&](const char *key, bool &out) {
    if (auto it = attrs.find(key); it != attrs.end() && it->is_boolean()) out = it->get<bool>();
  };
  auto text = [&](const char *key, QString &out) {
    if (auto it = attrs.find(key); it != attrs.end() && it->is_string()) out = str(*it);
  };
  flag("bold", op.format.bold);
  flag("italic", op.format.italic);
  flag("underline", op.format.underline);
  flag("strike", op.format.strike);
  text("font", op.format.font);
  text("size", op.format.size);
  text("color", op.format.color);
  text("background", op.format.background);
  text("link", op.format.link);
  text("align", op.line.align);
  text("list", op.line.list);
  flag("blockquote", op.line.blockquote);
}

// Writes only true flags and non-empty strings, so an unformatted op gives {} and deltaToJson then
// leaves out "attributes" altogether.
Json writeAttributes(const DeltaOp &op) {
  Json a = Json::object();
  auto flag = [&](const char *key, bool v) {
    if (v) a[key] = true;
  };
  auto text = [&](const char *key, const QString &v) {
    if (!v.isEmpty()) a[key] = v.toStdString();
  };
  flag("bold", op.format.bold);
  flag("italic", op.format.italic);
  flag("underline", op.format.underline);
  flag("strike", op.format.strike);
  text("font", op.format.font);
  text("size", op.format.size);
  text("color", op.format.color);
  text("background", op.format.background);
  text("link", op.format.link);
  text("align", op.line.align);
  text("list", op.line.list);
  flag("blockquote", op.line.blockquote);
  return a;
}

}  // namespace

Delta deltaFromJson(const QByteArray &json) {
  // With exceptions off, invalid JSON parses to a discarded value, which is not an array, so it
  // gives an empty Delta.
  const Json doc = Json::parse(json.constData(), json.constData() + json.size(), nullptr, false);
  Delta out;
  if (!doc.is_array()) return out;
  for (const Json &item : doc) {
    if (!item.is_object()) continue;
    const auto insert = item.find("insert");
    if (insert == item.end()) continue;
    DeltaOp op;
    if (insert->is_string()) {
      op.text = str(*insert);
      // An empty text insert adds nothing to the document, so it is dropped rather than kept as an
      // empty op.
      if (op.text.isEmpty()) continue;
    } else if (insert->is_object() && insert->size() == 1) {
      // The embed's single key is its type, so {"image": "a.png"} gives type "image" and value
      // "a.png". A non-string value leaves the value empty.
      op.embedType = QString::fromStdString(insert->begin().key());
      if (op.embedType.isEmpty()) continue;
      if (insert->begin().value().is_string()) op.embedValue = str(insert->begin().value());
    } else {
      continue;
    }
    // Attributes are read for embeds as well as text.
    if (const auto attrs = item.find("attributes"); attrs != item.end()) readAttributes(*attrs, op);
    out.append(std::move(op));
  }
  return out;
}

QByteArray deltaToJson(const Delta &delta) {
  Json doc = Json::array();
  for (const DeltaOp &op : delta) {
    Json item = Json::object();
    if (op.isEmbed())
      item["insert"] = Json::object({{op.embedType.toStdString(), op.embedValue.toStdString()}});
    else
      item["insert"] = op.text.toStdString();
    Json attrs = writeAttributes(op);
    if (!attrs.empty()) item["attributes"] = std::move(attrs);
    doc.push_back(std::move(item));
  }
  return QByteArray::fromStdString(doc.dump());
}

Delta deltaFromPlainText(const QString &text, const QStringList &images) {
  Delta out;
  qsizetype next = 0;
  QString run;
  for (const QChar c : text) {
    if (c != QChar::ObjectReplacementCharacter) {
      run += c;
      continue;
    }
    if (next >= images.size()) continue;
    // std::exchange empties run as it is appended, so the next text starts a new op.
    if (!run.isEmpty()) out.append(DeltaOp::textOp(std::exchange(run, QString())));
    out.append(DeltaOp::image(images[next++]));
  }
  // Always appended, so empty text still gives the one-op document "\n".
  out.append(DeltaOp::textOp(run + u'\n'));
  return out;
}

// Embeds of any other type are not counted here.
QStringList imagesOf(const Delta &delta) {
  QStringList out;
  for (const DeltaOp &op : delta)
    if (op.embedType == u"image") out.append(op.embedValue);
  return out;
}

// Any embed type becomes U+FFFC. An empty Delta gives "\n", because the final break is added when
// it is missing.
QString plainText(const Delta &delta) {
  QString out;
  for (const DeltaOp &op : delta) {
    if (op.isEmbed())
      out += QChar(0xFFFC);
    else
      out += op.text;
  }
  if (!out.endsWith(u'\n')) out += u'\n';
  return out;
}

// Whitespace-only text with no embed counts as empty. The loop also looks at each op for an embed
// directly.
bool editorIsEmpty(const Delta &delta) {
  if (!plainText(delta).trimmed().isEmpty()) return false;
  for (const DeltaOp &op : delta)
    if (op.isEmbed()) return false;
  return true;
}

}  // namespace platform::richtext
