#pragma once
// Building IMAP commands: every name, text and flag goes out quoted or as a literal, never
// spliced raw. The command is rendered into pieces at each synchronising literal: after every
// piece but the last, the client waits for the server's "+".
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace platform::mail {

class ImapCommand {
 public:
  // verb: our own fixed words, e.g. "UID FETCH".
  explicit ImapCommand(QByteArray verb);

  ImapCommand &raw(QByteArray fixedText);          // our own fixed syntax: "(UID FLAGS)", "1:*"
  ImapCommand &number(quint32 n);
  ImapCommand &sequenceSet(QList<quint32> numbers);  // "1:3,7"; numbers must be non-zero
  ImapCommand &string(QByteArray text);             // quoted, or a literal for CR, LF, NUL, 8-bit
  ImapCommand &mailbox(QByteArray encodedPath);     // a name already in modified UTF-7
  ImapCommand &literal(QByteArray data);            // always a literal (APPEND)
  // "(\Seen \Draft)"; throws MailError(Protocol) for a flag that is not a valid atom.
  ImapCommand &flagList(const QStringList &flags);

  struct Piece {
    QByteArray bytes;
    bool awaitContinuation = false;
  };
  // literalPlus: the server takes {n+} (RFC 7888); used for small literals only, so the
  // server can still refuse a large one before it is sent.
  QList<Piece> render(const QByteArray &tag, bool literalPlus) const;
  QByteArray verb() const { return verb_; }

  static QByteArray quote(const QByteArray &text);   // "..." with \ and " escaped
  static bool needsLiteral(const QByteArray &text);  // CR, LF, NUL or 8-bit
  static bool isAtom(const QByteArray &text);

 private:
  struct Arg {
    bool isLiteral = false;
    QByteArray bytes;
  };
  QByteArray verb_;
  QList<Arg> args_;
};

QByteArray compressSequenceSet(QList<quint32> numbers);

}  // namespace platform::mail
