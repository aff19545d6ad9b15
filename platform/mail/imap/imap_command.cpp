/*
 * Builds an IMAP command line from a fixed verb and an ordered list of arguments, then turns it
 * into bytes to send. Each builder method appends one Arg to args_ and returns the command, so
 * calls chain; `string` sends text as a quoted string or as a literal, and `flagList` rejects any
 * flag that is not an atom. `render` writes the tag, verb and arguments, and starts a new piece
 * after each literal the server must confirm. `compressSequenceSet` turns message numbers into the
 * ranges used in sequence sets.
 */
#include "platform/mail/imap/imap_command.h"

#include <algorithm>

#include "platform/mail/mail_error.h"

namespace platform::mail {

namespace {
// Literals of at most this many bytes use the non-synchronising {n+} form when `render` is given
// literalPlus; larger ones always wait for the server's "+".
constexpr qsizetype kNonSyncLiteralMax = 4096;
}

ImapCommand::ImapCommand(QByteArray verb) : verb_(std::move(verb)) {}

ImapCommand &ImapCommand::raw(QByteArray fixedText) {
  args_.append({false, std::move(fixedText)});
  return *this;
}

ImapCommand &ImapCommand::number(quint32 n) { return raw(QByteArray::number(n)); }

// A zero anywhere throws before the emptiness check, and both checks run before anything is
// appended, so a refused set leaves args_ unchanged.
ImapCommand &ImapCommand::sequenceSet(QList<quint32> numbers) {
  for (quint32 n : numbers)
    if (n == 0) throw MailError(MailError::Kind::Protocol, QStringLiteral("invalid message number"));
  if (numbers.isEmpty()) throw MailError(MailError::Kind::Protocol, QStringLiteral("empty message set"));
  return raw(compressSequenceSet(std::move(numbers)));
}

bool ImapCommand::needsLiteral(const QByteArray &text) {
  for (char c : text)
    if (c == '\r' || c == '\n' || c == '\0' || uchar(c) >= 0x80) return true;
  return false;
}

QByteArray ImapCommand::quote(const QByteArray &text) {
  QByteArray out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool ImapCommand::isAtom(const QByteArray &text) {
  if (text.isEmpty()) return false;
  for (char c : text) {
    const uchar u = uchar(c);
    if (u <= 0x20 || u >= 0x7f || c == '(' || c == ')' || c == '{' || c == '"' || c == '%' || c == '*' ||
        c == ']' || c == '\\')
      return false;
  }
  return true;
}

ImapCommand &ImapCommand::string(QByteArray text) {
  if (needsLiteral(text)) return literal(std::move(text));
  return raw(quote(text));
}

ImapCommand &ImapCommand::mailbox(QByteArray encodedPath) { return string(std::move(encodedPath)); }

ImapCommand &ImapCommand::literal(QByteArray data) {
  args_.append({true, std::move(data)});
  return *this;
}

ImapCommand &ImapCommand::flagList(const QStringList &flags) {
  QByteArray out = "(";
  for (const QString &f : flags) {
    const QByteArray b = f.toUtf8();
    // "\Seen" passes as a system flag because "Seen" is an atom; a lone "\" fails because isAtom
    // rejects empty text.
    const bool system = b.startsWith('\\') && isAtom(b.mid(1));
    if (!system && !isAtom(b)) throw MailError(MailError::Kind::Protocol, QStringLiteral("invalid flag"));
    if (out.size() > 1) out += ' ';
    out += b;
  }
  out += ')';
  return raw(out);
}

QList<ImapCommand::Piece> ImapCommand::render(const QByteArray &tag, bool literalPlus) const {
  QList<Piece> pieces;
  QByteArray cur = tag + ' ' + verb_;
  for (const Arg &a : args_) {
    cur += ' ';
    if (!a.isLiteral) {
      cur += a.bytes;
      continue;
    }
    // With literalPlus, 10 bytes add "{10+}\r\n" and stay in the current piece; 5000 bytes add
    // "{5000}\r\n", end a piece marked awaitContinuation, and the data starts the next piece.
    const bool nonSync = literalPlus && a.bytes.size() <= kNonSyncLiteralMax;
    cur += '{' + QByteArray::number(a.bytes.size()) + (nonSync ? "+}\r\n" : "}\r\n");
    if (!nonSync) {
      pieces.append({cur, true});
      cur.clear();
    }
    cur += a.bytes;
  }
  cur += "\r\n";
  pieces.append({cur, false});
  return pieces;
}

// Sorting and removing duplicates come first, so 7,3,1,2,2 becomes 1,2,3,7 and then "1:3,7"; an
// empty list gives empty text.
QByteArray compressSequenceSet(QList<quint32> numbers) {
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  QByteArray out;
  for (qsizetype i = 0; i < numbers.size();) {
    qsizetype j = i;
    while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
    if (!out.isEmpty()) out += ',';
    out += QByteArray::number(numbers[i]);
    if (j > i) out += ':' + QByteArray::number(numbers[j]);
    i = j + 1;
  }
  return out;
}

}  // namespace platform::mail
