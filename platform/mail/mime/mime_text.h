#pragma once
// Header text decoding for callers that receive header pieces outside a message (IMAP
// ENVELOPE strings, BODYSTRUCTURE parameters).
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace platform::mail {

// RFC 2047 encoded words in unstructured text, adjacent words of one charset joined before
// conversion; raw 8-bit text read as UTF-8 when valid, else Windows-1252. CR/LF unfolded.
QString decodeEncodedWords(const QByteArray &raw);

// MIME parameters as name/value pairs (values unquoted, as a BODYSTRUCTURE lists them):
// RFC 2231 charsets and continuations ("filename*0*", "filename*1*") merged and decoded,
// RFC 2047 words in values decoded. Names come back lower case, without the "*" marks.
QList<QPair<QString, QString>> decodeMimeParameters(const QList<QPair<QByteArray, QByteArray>> &raw);

}  // namespace platform::mail
