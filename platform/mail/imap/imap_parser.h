#pragma once
// IMAP4rev1 server responses (RFC 3501), parsed without any socket: bytes go in, whole
// responses come out. Everything is bounded: line length, literal size, total size and
// nesting depth; anything else is an error, never a crash or unbounded growth.
#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <cstddef>
#include <optional>
#include <vector>

namespace platform::mail {

struct ImapValue {
  enum class Type : quint8 { Nil, Atom, String, List };
  Type type = Type::Nil;
  QByteArray bytes;        // atom or string contents (quoted, or a literal)
  QList<ImapValue> items;  // list members

  bool isNil() const { return type == Type::Nil; }
  bool isList() const { return type == Type::List; }
  bool isAtom() const { return type == Type::Atom; }
  bool isString() const { return type == Type::String; }
  bool isText() const { return type == Type::Atom || type == Type::String; }  // astring
};

// One value of a FETCH response, flat: a list's members follow it, `next` is the index after
// them. Bytes lie in the response's `raw` (or `unescaped`, for quoted strings with escapes);
// a list's bytes are its source text, parentheses included.
struct ImapNode {
  ImapValue::Type type = ImapValue::Type::Nil;
  bool unescaped = false;
  quint32 count = 0;  // list members
  quint32 next = 0;
  quint32 at = 0;     // a response is at most 4 GiB
  quint32 size = 0;
};

// Storage for the nodes of FETCH responses, kept by the thread that frees it for the next
// response: a listing parses one response per message, each with a block of a few KB, and
// every fresh block of that size makes glibc sort its free small blocks first.
namespace nodepool {
void *take(std::size_t bytes);
void give(void *block, std::size_t bytes) noexcept;
}  // namespace nodepool

template <class T>
struct RecycledAllocator {
  using value_type = T;
  RecycledAllocator() = default;
  template <class U>
  RecycledAllocator(const RecycledAllocator<U> &) {}
  T *allocate(std::size_t n) { return static_cast<T *>(nodepool::take(n * sizeof(T))); }
  void deallocate(T *p, std::size_t n) noexcept { nodepool::give(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const RecycledAllocator<U> &) const { return true; }
};

using ImapNodes = std::vector<ImapNode, RecycledAllocator<ImapNode>>;

struct ImapResponse {
  enum class Kind { Untagged, Tagged, Continuation };
  Kind kind = Kind::Untagged;
  QByteArray tag;
  QByteArray status;          // OK NO BAD BYE PREAUTH (upper case); empty for data responses
  QByteArray code;            // response code name, upper case: "CAPABILITY", "UIDVALIDITY"
  QList<ImapValue> codeArgs;  // its arguments
  QByteArray text;            // human-readable text (status) or the continuation's text
  std::optional<quint32> number;  // "* 5 EXISTS": 5
  QByteArray name;            // EXISTS EXPUNGE FETCH LIST SEARCH SORT ... (upper case)
  QList<ImapValue> values;    // what follows the name
  // SORT and SEARCH answers that are nothing but numbers come here instead of `values`: one
  // value each for 100,000 UIDs would cost an allocation apiece.
  QList<quint32> numbers;
  // FETCH responses: their bytes and their values as flat nodes (nodes[0] is the item list),
  // read by decodeFetch without a value allocated apiece.
  QByteArray raw;
  QByteArray unescaped;
  ImapNodes nodes;

  QByteArrayView bytesOf(const ImapNode &n) const {
    return QByteArrayView(n.unescaped ? unescaped : raw).sliced(n.at, n.size);
  }

  bool isStatus() const { return !status.isEmpty(); }
  QString humanText() const { return QString::fromUtf8(text).trimmed(); }
};

class ImapResponseParser {
 public:
  struct Limits {
    qsizetype maxLineLength = 16 * 1024 * 1024;   // a SEARCH of many UIDs is one line
    qsizetype maxLiteralSize = 64 * 1024 * 1024;
    qsizetype maxResponseSize = 96 * 1024 * 1024;
    int maxDepth = 48;
  };
  enum class Status { NeedMore, Response, Error };

  ImapResponseParser() = default;
  // fetchValues: FETCH responses get their `values` tree too, beside the flat nodes.
  explicit ImapResponseParser(Limits limits, bool fetchValues = true) : limits_(limits), fetchValues_(fetchValues) {}

  void feed(QByteArrayView bytes);
  // The same; bytes that start a response are kept without a copy.
  void feed(QByteArray bytes);
  // One complete response into *out, or NeedMore, or Error (sticky: the stream is unusable).
  Status next(ImapResponse *out);
  QString errorText() const { return error_; }
  // Bytes of an announced literal still missing (so a reader can take them in one piece).
  qsizetype literalBytesWanted() const { return literalLeft_; }
  qsizetype bufferedBytes() const { return buf_.size(); }
  void reset();

  // Parses one complete response (as framed by next()); used by next() and the fuzzer.
  static bool parseResponse(QByteArray bytes, const Limits &limits, ImapResponse *out, QString *error,
                            bool fetchValues = true);

 private:
  Status fail(const QString &why);
  Limits limits_;
  bool fetchValues_ = true;
  QByteArray buf_;
  qsizetype scan_ = 0;       // where framing continues
  qsizetype lineStart_ = 0;  // start of the current line within buf_
  qsizetype literalLeft_ = 0;
  int firstLineKind_ = -1;   // -1 unknown, 0 may carry literals, 1 status/continuation (no literals)
  QString error_;
};

// Numbers, strictly. nz-number: 1..2^32-1, no sign, no leading zero.
std::optional<quint32> parseNzNumber(QByteArrayView digits);
std::optional<quint32> parseNumber(QByteArrayView digits);      // 0..2^32-1
std::optional<qint64> parseNumber64(QByteArrayView digits);     // 0..2^63-1

// "\SEEN" -> "\Seen"; keywords unchanged.
QByteArray canonicalFlag(QByteArrayView flag);

}  // namespace platform::mail
