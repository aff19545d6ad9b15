#pragma once
// The one decoding of header text for the whole component: IMAP ENVELOPE strings and
// BODYSTRUCTURE parameters, message headers read from a full parse and list-cache fields all
// come through here, so the same bytes read the same wherever they were found.
#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <QString>

namespace platform::mail {

// Raw header bytes without any encoding mark: UTF-8 when valid, else Windows-1252 (what
// mailers that sent Latin-1 meant); no byte is dropped.
QString decodeRawText(QByteArrayView raw);

// RFC 2047 encoded words in unstructured text, adjacent words of one charset joined before
// conversion; raw 8-bit text as decodeRawText. CR/LF unfolded.
QString decodeEncodedWords(const QByteArray &raw);

// MIME parameters as name/value pairs (values unquoted, as a BODYSTRUCTURE lists them), in the
// order of first appearance: RFC 2231 charsets and continuations ("filename*0*", "filename*1*")
// merged and decoded, RFC 2047 words in plain values decoded; the extended form of a name wins
// over its plain form. Names come back lower case, without the "*" marks.
QList<QPair<QString, QString>> decodeMimeParameters(const QList<QPair<QByteArray, QByteArray>> &raw);

}  // namespace platform::mail
