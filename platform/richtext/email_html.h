#pragma once
// The rich document as the HTML of an e-mail: every format as an inline style, paragraphs "p",
// list items "li" in "ol" or "ul", quotes as styled "blockquote", images as "img" with their
// path as src. Text is escaped, and only values of a safe form reach an attribute.
#include <QString>

#include "platform/richtext/rich_document.h"

namespace platform::richtext {

QString deltaToHtml(const Delta &delta);

// Text made safe for element content and attribute values alike (& < > " ').
QString escapeHtml(const QString &text);

// The links an e-mail keeps: http, https and mailto, without control characters.
bool isSafeLink(const QString &url);

}  // namespace platform::richtext
