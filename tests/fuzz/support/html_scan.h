#pragma once
// The start tags of an HTML text as a browser's tokenizer reads them (HTML Living Standard 13.2.5,
// with scripting off): names and attribute names in lower case, attribute values with their
// character references decoded, the first of a repeated attribute kept; nothing inside comments,
// markup declarations or the raw text of script, style, textarea, title, xmp, iframe, noembed,
// noframes and plaintext. For checking what a page could make a browser do.
#include <QList>
#include <QPair>
#include <QString>

namespace fuzzsupport {

struct HtmlTag {
  QString name;
  QList<QPair<QString, QString>> attributes;
  QString value(const QString &attribute) const;
  bool has(const QString &attribute) const;
};

QList<HtmlTag> startTags(const QString &html);

// A URL a browser would fetch from the network: http, https, ftp, ws or wss, or one that
// starts with "//" (or "\\"), after the white space and controls browsers strip.
bool isRemoteUrl(const QString &url);

}  // namespace fuzzsupport
