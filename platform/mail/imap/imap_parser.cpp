/*
 * Frames the byte stream from an IMAP server into whole responses, skipping the literal bytes
 * announced by a trailing {n} so that line ends inside them do not split a response. Each response
 * is then lexed into flat nodes over its bytes. Non-FETCH responses become ImapValue trees and
 * drop their bytes, while FETCH responses keep their bytes and a copy of the nodes for the FETCH
 * decoder. Callers feed bytes and call next until it asks for more. After an error every call
 * returns Error until reset. Numeric and flag helpers and a per-thread block pool sit alongside.
 */
#include "platform/mail/imap/imap_parser.h"

#include <limits>
#include <vector>


namespace platform::mail {

namespace nodepool {

namespace {

// Blocks of 1 KiB << k; larger ones are not kept.
constexpr int kClasses = 9;
// At most four free blocks per size class are kept per thread; any others are freed.
constexpr int kKeptPerClass = 4;

// Class k holds blocks of 1 KiB shifted by k, so classes 0 to 8 span 1 KiB to 256 KiB.
std::size_t classBytes(int k) { return std::size_t(1024) << k; }

// Gives the smallest class that fits: 3000 bytes falls in class 2 (4 KiB), and anything over 256
// KiB falls in kClasses.
int classOf(std::size_t bytes) {
  int k = 0;
  while (k < kClasses && classBytes(k) < bytes) ++k;
  return k;  // kClasses: not pooled
}

struct Pool {
  void *kept[kClasses][kKeptPerClass] = {};
  int count[kClasses] = {};
  ~Pool();
};

// Once the pool's destructor has run, take and give go straight to the heap, so late calls during
// thread exit never touch the destroyed arrays.
thread_local bool poolGone = false;  // trivial: still readable while the thread ends
thread_local Pool pool;

Pool::~Pool() {
  poolGone = true;
  for (int k = 0; k < kClasses; ++k)
    for (int i = 0; i < count[k]; ++i) ::operator delete(kept[k][i]);
}

}  // namespace

// Pooled requests always get a full class-sized block, so any kept block serves any request in its
// class. give must be passed the same byte count so that the block lands back in the same class.
void *take(std::size_t bytes) {
  const int k = classOf(bytes);
  if (k == kClasses) return ::operator new(bytes);
  if (!poolGone && pool.count[k] > 0) return pool.kept[k][--pool.count[k]];
  return ::operator new(classBytes(k));
}

// Keeps the block while its class has room and the pool still exists, and frees it otherwise.
void give(void *block, std::size_t bytes) noexcept {
  const int k = classOf(bytes);
  if (k < kClasses && !poolGone && pool.count[k] < kKeptPerClass) {
    pool.kept[k][pool.count[k]++] = block;
    return;
  }
  ::operator delete(block);
}

}  // namespace nodepool

namespace {

bool isStatusWord(QByteArrayView w) {
  return w.compare("OK", Qt::CaseInsensitive) == 0 || w.compare("NO", Qt::CaseInsensitive) == 0 ||
         w.compare("BAD", Qt::CaseInsensitive) == 0 || w.compare("BYE", Qt::CaseInsensitive) == 0 ||
         w.compare("PREAUTH", Qt::CaseInsensitive) == 0;
}

// Does the line (without its line end) announce a literal? Gives its size.
std::optional<qint64> trailingLiteral(QByteArrayView line) {
  if (!line.endsWith('}')) return std::nullopt;
  const qsizetype open = line.lastIndexOf('{');
  if (open < 0) return std::nullopt;
  QByteArrayView digits = line.sliced(open + 1, line.size() - open - 2);
  if (digits.endsWith('+')) digits.chop(1);
  if (digits.isEmpty() || digits.size() > 12) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  return digits.toLongLong();
}

// Bytes that end an atom, or need a closer look inside one.
struct AtomTable {
  // Marks the bytes where atom scanning pauses. The atom reader then decides which of them end the
  // atom and which ('[', ']') it handles itself.
  bool stop[256] = {};
  constexpr AtomTable() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    for (uchar c : {' ', '(', ')', '"', '{', '[', ']', '\x7f'}) stop[c] = true;
  }
};
constexpr AtomTable kAtom;

// Bytes that end the plain run of a quoted string.
struct QuotedTable {
  bool stop[256] = {};
  constexpr QuotedTable() {
    for (uchar c : {'"', '\\', '\r', '\n', '\0'}) stop[c] = true;
  }
};
constexpr QuotedTable kQuoted;

// Recursive-descent reader over one framed response. Values come out as flat nodes over the
// bytes; the tree of ImapValue is built from them where a caller wants one.
class Lexer {
 public:
  // The lexer owns none of its buffers. Nodes are appended to *nodes, and quoted strings that
  // needed unescaping are copied into *unescaped, with their nodes marked and their offsets
  // pointing into that buffer.
  Lexer(QByteArrayView data, const ImapResponseParser::Limits &limits, std::vector<ImapNode> *nodes,
        QByteArray *unescaped)
      : d_(data), limits_(limits), nodes_(nodes), unescaped_(unescaped) {}

  // A CR or LF counts as the end, so values never run past the first line end outside a literal.
  bool atEnd() const { return pos_ >= d_.size() || atLineEnd(); }
  bool atLineEnd() const {
    return pos_ < d_.size() && (d_[pos_] == '\r' || d_[pos_] == '\n');
  }
  char peek() const { return pos_ < d_.size() ? d_[pos_] : '\0'; }
  void skipSpaces() {
    qsizetype p = pos_;
    while (p < d_.size() && d_[p] == ' ') ++p;
    pos_ = p;
  }
  bool expect(char c) {
    if (peek() != c) return fail(QStringLiteral("expected '%1'").arg(QLatin1Char(c)));
    ++pos_;
    return true;
  }
  // Only the first reason is kept, so the deepest failure is the one reported.
  bool fail(const QString &why) {
    if (error_.isEmpty()) error_ = why;
    return false;
  }
  QString error() const { return error_; }
  qsizetype pos() const { return pos_; }
  void setPos(qsizetype p) { pos_ = p; }

  // A bare word up to a space (tags, status words, numbers).
  QByteArrayView word() {
    const qsizetype start = pos_;
    while (pos_ < d_.size() && d_[pos_] != ' ' && d_[pos_] != '\r' && d_[pos_] != '\n') ++pos_;
    return d_.sliced(start, pos_ - start);
  }
  // The rest of the line.
  QByteArray rest() {
    const qsizetype start = pos_;
    while (pos_ < d_.size() && d_[pos_] != '\r' && d_[pos_] != '\n') ++pos_;
    return d_.sliced(start, pos_ - start).toByteArray();
  }

  // The list node is pushed before its members, so it sits ahead of them, and it is patched at ')'
  // with its size, member count and next index. An unclosed list fails at the line end; a literal
  // inside a list is fine, because the framed response already holds its bytes.
  bool value(int depth, bool inCode) {
    if (depth > limits_.maxDepth) return fail(QStringLiteral("nesting too deep"));
    if (pos_ >= d_.size()) return fail(QStringLiteral("unexpected end"));
    const char c = d_[pos_];
    if (c == '(') {
      const size_t self = nodes_->size();
      nodes_->push_back({ImapValue::Type::List, false, 0, 0, quint32(pos_)});
      ++pos_;
      quint32 count = 0;
      for (;;) {
        skipSpaces();
        if (pos_ >= d_.size() || atLineEnd()) return fail(QStringLiteral("unterminated list"));
        if (d_[pos_] == ')') {
          ++pos_;
          ImapNode &n = (*nodes_)[self];
          n.size = quint32(pos_ - n.at);
          n.count = count;
          n.next = quint32(nodes_->size());
          return true;
        }
        if (!value(depth + 1, inCode)) return false;
        ++count;
      }
    }
    if (c == '"') return quoted();
    // "~{" opens a binary literal and is read like "{".
    if (c == '{' || (c == '~' && pos_ + 1 < d_.size() && d_[pos_ + 1] == '{')) return literal();
    return atom(inCode);
  }

  // Values up to the end of the line (or ']' inside a response code).
  bool values(bool inCode) {
    for (;;) {
      skipSpaces();
      if (atEnd()) return true;
      if (inCode && peek() == ']') return true;
      if (peek() == ')') return fail(QStringLiteral("unbalanced ')'"));
      if (!value(1, inCode)) return false;
    }
  }

 private:
  // A leaf's next is its own index plus one, so a sibling walk steps over it by one.
  void leaf(ImapValue::Type type, qsizetype at, qsizetype size, bool unescaped = false) {
    nodes_->push_back({type, unescaped, 0, quint32(nodes_->size() + 1), quint32(at), quint32(size)});
  }

  // The fast path ends at the closing quote, and the node then points straight into the data.
  // Otherwise the string is rescanned from its start and copied with each backslash dropped, so
  // "a\"b" is stored as the three bytes a"b. A line end, a NUL or the end of the data fails.
  bool quoted() {
    ++pos_;
    // Most strings hold no escape: take them in one piece.
    const char *d = d_.data();
    qsizetype k = pos_;
    while (k < d_.size() && !kQuoted.stop[uchar(d[k])]) ++k;
    if (k < d_.size() && d[k] == '"') {
      leaf(ImapValue::Type::String, pos_, k - pos_);
      pos_ = k + 1;
      return true;
    }
    const qsizetype start = unescaped_->size();
    while (pos_ < d_.size()) {
      const char c = d_[pos_++];
      if (c == '"') {
        leaf(ImapValue::Type::String, start, unescaped_->size() - start, true);
        return true;
      }
      if (c == '\r' || c == '\n' || c == '\0') return fail(QStringLiteral("line end inside a quoted string"));
      if (c == '\\') {
        if (pos_ >= d_.size()) break;
        const char e = d_[pos_++];
        if (e == '\r' || e == '\n') return fail(QStringLiteral("line end inside a quoted string"));
        *unescaped_ += e;
        continue;
      }
      *unescaped_ += c;
    }
    return fail(QStringLiteral("unterminated quoted string"));
  }

  // Accepts CRLF or a bare LF after the brace. The node points at the literal's bytes inside the
  // data, which must already hold all n of them; framing in next guarantees this for literals it
  // saw.
  bool literal() {
    if (d_[pos_] == '~') ++pos_;
    ++pos_;  // '{'
    const qsizetype start = pos_;
    while (pos_ < d_.size() && d_[pos_] >= '0' && d_[pos_] <= '9') ++pos_;
    const auto n = parseNumber64(d_.sliced(start, pos_ - start));
    if (!n) return fail(QStringLiteral("bad literal size"));
    if (*n > limits_.maxLiteralSize) return fail(QStringLiteral("literal too large"));
    if (peek() == '+') ++pos_;
    if (!expect('}')) return false;
    if (peek() == '\r') ++pos_;
    if (!expect('\n')) return false;
    if (d_.size() - pos_ < *n) return fail(QStringLiteral("literal cut short"));
    leaf(ImapValue::Type::String, pos_, *n);
    pos_ += *n;
    return true;
  }

  // An atom ends at a space, parenthesis, quote, brace or line end. A '[' takes everything up to
  // the next ']', spaces included, plus an optional "<...>", so "BODY[HEADER.FIELDS (A B)]<0>" is
  // one atom. A stray ']' is kept as part of the atom except inside a response code. Any other
  // control byte fails.
  bool atom(bool inCode) {
    const qsizetype start = pos_;
    const char *d = d_.data();
    while (pos_ < d_.size()) {
      // A local index: bytes read through char may alias pos_, which would be stored per byte.
      qsizetype p = pos_;
      while (p < d_.size() && !kAtom.stop[uchar(d[p])]) ++p;
      pos_ = p;
      if (p == d_.size()) break;
      const uchar c = uchar(d[p]);
      if (c == ' ' || c == '(' || c == ')' || c == '"' || c == '\r' || c == '\n' || c == '{') break;
      if (c == ']') {
        if (inCode) break;
        ++pos_;
        continue;
      }
      if (c == '[') {
        // BODY[HEADER.FIELDS (A B)] and BODY[1]<0>: the section is part of the key.
        const qsizetype close = d_.indexOf(']', pos_);
        if (close < 0) return fail(QStringLiteral("unterminated section"));
        for (qsizetype k = pos_; k < close; ++k)
          if (d[k] == '\r' || d[k] == '\n') return fail(QStringLiteral("line end inside a section"));
        pos_ = close + 1;
        if (peek() == '<') {
          const qsizetype gt = d_.indexOf('>', pos_);
          if (gt < 0) return fail(QStringLiteral("unterminated partial"));
          pos_ = gt + 1;
        }
        continue;
      }
      return fail(QStringLiteral("control character in an atom"));
    }
    if (pos_ == start) return fail(QStringLiteral("unexpected character"));
    const QByteArrayView a = d_.sliced(start, pos_ - start);
    // "NIL" in any case becomes a Nil node with no bytes; "NILS" stays an atom.
    if (a.size() == 3 && (a[0] | 0x20) == 'n' && (a[1] | 0x20) == 'i' && (a[2] | 0x20) == 'l') {
      leaf(ImapValue::Type::Nil, start, 0);
      return true;
    }
    leaf(ImapValue::Type::Atom, start, a.size());
    return true;
  }

  QByteArrayView d_;
  const ImapResponseParser::Limits &limits_;
  std::vector<ImapNode> *nodes_;
  QByteArray *unescaped_;
  qsizetype pos_ = 0;
  QString error_;
};

// The tree of the nodes [from, to): what most responses are read through.
void buildValues(const ImapResponse &r, const std::vector<ImapNode> &nodes, size_t from, size_t to,
                 QList<ImapValue> *out) {
  for (size_t i = from; i < to; i = size_t(nodes[i].next)) {
    const ImapNode &n = nodes[i];
    ImapValue v;
    v.type = n.type;
    if (n.type == ImapValue::Type::List) {
      v.items.reserve(n.count);
      buildValues(r, nodes, i + 1, size_t(n.next), &v.items);
    } else if (n.type != ImapValue::Type::Nil) {
      const QByteArrayView b = r.bytesOf(n);
      v.bytes = n.type == ImapValue::Type::Atom && b.startsWith('\\') ? canonicalFlag(b) : b.toByteArray();
    }
    out->append(std::move(v));
  }
}

// "2 84 882": nz-numbers separated by spaces up to the line end, else false (and nothing kept).
bool numberList(QByteArrayView rest, QList<quint32> *out) {
  out->reserve(rest.size() / 2);
  qsizetype i = 0;
  while (i < rest.size()) {
    if (rest[i] == ' ') {
      ++i;
      continue;
    }
    if (rest[i] == '\r' || rest[i] == '\n') break;
    const qsizetype start = i;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    const auto n = parseNzNumber(rest.sliced(start, i - start));
    if (!n || (i < rest.size() && rest[i] != ' ' && rest[i] != '\r' && rest[i] != '\n')) {
      out->clear();
      return false;
    }
    out->append(*n);
  }
  return true;
}

// Values up to the line end (or ']') as a tree; the nodes are scratch, kept between responses.
bool lexValues(Lexer &lx, bool inCode, std::vector<ImapNode> &nodes, const ImapResponse &r, QList<ImapValue> *out) {
  // Only the nodes added here are dropped afterwards, so nodes already in the vector stay intact.
  const size_t first = nodes.size();
  if (!lx.values(inCode)) return false;
  buildValues(r, nodes, first, nodes.size(), out);
  nodes.resize(first);
  return true;
}

// Reads an optional "[CODE args]" and then the free text. The code name is uppercased, and its
// arguments are lexed in code mode so that ']' stops them. Arguments that fail, or a missing ']',
// clear the code and rewind to the '[', so the bracket then stays in text. The function always
// returns true.
bool parseStatusTail(Lexer &lx, std::vector<ImapNode> &nodes, ImapResponse *out) {
  lx.skipSpaces();
  if (lx.peek() == '[') {
    lx.setPos(lx.pos() + 1);
    const qsizetype codeStart = lx.pos();
    QByteArray name;
    while (!lx.atEnd() && lx.peek() != ' ' && lx.peek() != ']') {
      name += lx.peek();
      lx.setPos(lx.pos() + 1);
    }
    out->code = name.toUpper();
    QList<ImapValue> args;
    if (lexValues(lx, true, nodes, *out, &args) && lx.peek() == ']') {
      out->codeArgs = std::move(args);
      lx.setPos(lx.pos() + 1);
    } else {
      // An unreadable code is kept as text, not treated as a broken stream.
      out->code.clear();
      lx.setPos(codeStart - 1);
    }
    lx.skipSpaces();
  }
  out->text = lx.rest();
  return true;
}

}  // namespace

namespace {

// Upper case; names that come on every response are shared, not allocated.
QByteArray upperName(QByteArrayView w) {
  // Only exact upper-case spellings hit the shared copies; "fetch" is uppercased into a new array.
  static const QByteArray common[] = {"FETCH", "OK", "EXISTS", "EXPUNGE", "RECENT", "NO", "BAD"};
  for (const QByteArray &c : common)
    if (w == c) return c;
  return w.toByteArray().toUpper();
}

}  // namespace

// Offsets in nodes are 32-bit, hence the size cap. The first word decides the form: continuation,
// untagged or tagged. "* n NAME" is a numbered response, and only FETCH keeps its bytes and nodes,
// with the tree built only when fetchValues is set. Tagged responses must carry OK, NO or BAD.
bool ImapResponseParser::parseResponse(QByteArray bytes, const Limits &limits, ImapResponse *out, QString *error,
                                       bool fetchValues) {
  *out = ImapResponse();
  if (bytes.size() > qsizetype(std::numeric_limits<quint32>::max())) {
    if (error) *error = QStringLiteral("response too large");
    return false;
  }
  thread_local std::vector<ImapNode> nodes;
  nodes.clear();
  // Kept between responses, but a huge one leaves no huge scratch behind.
  struct Trim {
    ~Trim() {
      // The scratch is dropped when its capacity exceeds 65536 nodes, so one huge response does
      // not pin that memory.
      if (nodes.capacity() > 65536) std::vector<ImapNode>().swap(nodes);
    }
  } trim;
  out->raw = std::move(bytes);
  const QByteArrayView d(out->raw);
  Lexer lx(d, limits, &nodes, &out->unescaped);
  auto bad = [&](const QString &why) {
    if (error) *error = why;
    return false;
  };
  // Only FETCH responses keep their bytes.
  auto done = [&] {
    out->raw.clear();
    out->unescaped.clear();
    return true;
  };
  if (d.startsWith('+')) {
    out->kind = ImapResponse::Kind::Continuation;
    lx.setPos(1);
    lx.skipSpaces();
    out->text = lx.rest();
    return done();
  }
  const QByteArrayView first = lx.word();
  if (first.isEmpty()) return bad(QStringLiteral("empty response"));
  // A lone word such as "A1" is rejected: a status or data must follow a space.
  if (lx.peek() != ' ') return bad(QStringLiteral("response without a status or data"));
  lx.skipSpaces();
  if (first == "*") {
    out->kind = ImapResponse::Kind::Untagged;
  } else {
    // Tags may not hold control bytes, spaces, DEL, '(', ')', '{', '"', '%' or '*'.
    for (char c : first)
      if (uchar(c) <= 0x20 || uchar(c) >= 0x7f || c == '(' || c == ')' || c == '{' || c == '"' || c == '%' ||
          c == '*')
        return bad(QStringLiteral("bad tag"));
    out->kind = ImapResponse::Kind::Tagged;
    out->tag = first.toByteArray();
  }
  QByteArrayView word = lx.word();
  if (word.isEmpty()) return bad(QStringLiteral("missing response name"));
  if (out->kind == ImapResponse::Kind::Untagged && word[0] >= '0' && word[0] <= '9') {
    out->number = parseNumber(word);
    if (!out->number) return bad(QStringLiteral("bad message number"));
    lx.skipSpaces();
    word = lx.word();
    if (word.isEmpty()) return bad(QStringLiteral("missing response name"));
    out->name = upperName(word);
    if (out->name != "FETCH") {
      if (!lexValues(lx, false, nodes, *out, &out->values)) return bad(lx.error());
      return done();
    }
    if (!lx.values(false)) return bad(lx.error());
    // The items must be exactly one list spanning every node, so "* 1 FETCH (UID 5) X" is
    // rejected.
    if (nodes.empty() || nodes[0].type != ImapValue::Type::List || size_t(nodes[0].next) != nodes.size())
      return bad(QStringLiteral("FETCH without a list"));
    if (fetchValues) buildValues(*out, nodes, 0, nodes.size(), &out->values);
    // The nodes are copied out because the scratch vector is reused by the next response on this
    // thread.
    out->nodes.assign(nodes.cbegin(), nodes.cend());
    return true;
  }
  if (isStatusWord(word)) {
    out->status = upperName(word);
    out->name = out->status;
    if (out->kind == ImapResponse::Kind::Tagged && out->status != "OK" && out->status != "NO" &&
        out->status != "BAD")
      return bad(QStringLiteral("bad tagged status"));
    parseStatusTail(lx, nodes, out);
    return done();
  }
  if (out->kind == ImapResponse::Kind::Tagged) return bad(QStringLiteral("bad tagged status"));
  out->name = upperName(word);
  // A SORT or SEARCH that is not a plain number list falls through to generic lexing, for example
  // when it carries a parenthesised modifier.
  if ((out->name == "SORT" || out->name == "SEARCH") && numberList(d.sliced(lx.pos()), &out->numbers))
    return done();
  if (!lexValues(lx, false, nodes, *out, &out->values)) return bad(lx.error());
  return done();
}

// Copies the bytes. Bytes arriving after an error are dropped until reset.
void ImapResponseParser::feed(QByteArrayView bytes) {
  if (!error_.isEmpty()) return;
  buf_.append(bytes.data(), bytes.size());
}

void ImapResponseParser::feed(QByteArray bytes) {
  if (!error_.isEmpty()) return;
  // An empty buffer adopts an owned array instead of copying it; arrays from fromRawData are
  // copied, since their memory is not owned.
  if (buf_.isEmpty() && bytes.data_ptr().isMutable())  // not raw data that may go away
    buf_ = std::move(bytes);
  else
    buf_.append(bytes);
}

void ImapResponseParser::reset() {
  buf_.clear();
  scan_ = lineStart_ = literalLeft_ = 0;
  firstLineKind_ = -1;
  error_.clear();
}

// Frees the buffer. error_ stays set, so next keeps returning Error until reset.
ImapResponseParser::Status ImapResponseParser::fail(const QString &why) {
  error_ = why;
  buf_.clear();
  buf_.squeeze();
  scan_ = lineStart_ = literalLeft_ = 0;
  return Status::Error;
}

// scan_ marks how far the buffer was searched for '\n', and lineStart_ is where the current line
// of this response begins. literalLeft_ counts announced literal bytes still to skip.
// firstLineKind_ is -1 before a response's first line is seen, 0 when its literals are followed
// and 1 when they are not. Each Response result removes one whole response from the front of the
// buffer.
ImapResponseParser::Status ImapResponseParser::next(ImapResponse *out) {
  if (!error_.isEmpty()) return Status::Error;
  for (;;) {
    if (literalLeft_ > 0) {
      // Literal bytes may hold any byte, '\n' included, so they are skipped by count, not
      // searched.
      const qsizetype take = qMin<qsizetype>(literalLeft_, buf_.size() - scan_);
      scan_ += take;
      literalLeft_ -= take;
      if (literalLeft_ > 0) return Status::NeedMore;
      lineStart_ = scan_;
    }
    const qsizetype lf = buf_.indexOf('\n', scan_);
    if (lf < 0) {
      if (buf_.size() - lineStart_ > limits_.maxLineLength) return fail(QStringLiteral("response line too long"));
      if (buf_.size() > limits_.maxResponseSize) return fail(QStringLiteral("response too large"));
      // The next call searches only bytes that arrive after this point.
      scan_ = buf_.size();
      return Status::NeedMore;
    }
    if (lf - lineStart_ > limits_.maxLineLength) return fail(QStringLiteral("response line too long"));
    if (lf + 1 > limits_.maxResponseSize) return fail(QStringLiteral("response too large"));
    QByteArrayView line = QByteArrayView(buf_).sliced(lineStart_, lf - lineStart_);
    if (line.endsWith('\r')) line.chop(1);
    // Decided once per response from its first line. Tagged, continuation and untagged status
    // responses ("* OK ...") never follow literals, so "A1 OK done {5}" ends at its line. Data
    // responses such as "* 1 FETCH" do follow them.
    if (firstLineKind_ < 0) {
      firstLineKind_ = 1;
      if (line.startsWith("* ")) {
        QByteArrayView w = line.sliced(2);
        const qsizetype sp = w.indexOf(' ');
        if (sp >= 0) w = w.first(sp);
        if (!isStatusWord(w)) firstLineKind_ = 0;
      }
    }
    if (firstLineKind_ == 0) {
      // For "* 1 FETCH (BODY[] {5}" followed by "hello)", the five bytes are skipped, and the
      // response ends at the line end after ")". A zero-length literal just moves on to the next
      // line.
      if (const auto n = trailingLiteral(line)) {
        if (*n > limits_.maxLiteralSize) return fail(QStringLiteral("literal too large"));
        if (lf + 1 + *n > limits_.maxResponseSize) return fail(QStringLiteral("response too large"));
        literalLeft_ = *n;
        scan_ = lf + 1;
        lineStart_ = scan_;
        if (literalLeft_ == 0) continue;
        continue;
      }
    }
    // A whole response: [0, lf]; mostly the whole buffer, taken without a copy.
    QByteArray whole;
    // When the response fills the buffer exactly, which is the usual case, the buffer is moved
    // rather than copied.
    if (lf + 1 == buf_.size()) {
      whole = std::move(buf_);
      buf_ = QByteArray();
    } else {
      whole = buf_.left(lf + 1);
      buf_.remove(0, lf + 1);
    }
    // The cursors restart at zero because the consumed bytes were removed from the front of the
    // buffer.
    scan_ = lineStart_ = 0;
    firstLineKind_ = -1;
    QString why;
    if (!parseResponse(std::move(whole), limits_, out, &why, fetchValues_)) return fail(why);
    return Status::Response;
  }
}

// Accepts 1 to 10 digits, leading zeros included, up to 4294967295; "4294967296", "" and "-1" give
// none.
std::optional<quint32> parseNumber(QByteArrayView d) {
  if (d.isEmpty() || d.size() > 10) return std::nullopt;
  quint64 v = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + quint64(c - '0');
  }
  if (v > 0xffffffffull) return std::nullopt;
  return quint32(v);
}

// A leading zero is refused, so "0" and "01" give none.
std::optional<quint32> parseNzNumber(QByteArrayView d) {
  if (d.isEmpty() || d[0] == '0') return std::nullopt;
  return parseNumber(d);
}

// At most 18 digits, which is always below the qint64 limit, so the loop cannot overflow.
std::optional<qint64> parseNumber64(QByteArrayView d) {
  if (d.isEmpty() || d.size() > 18) return std::nullopt;
  qint64 v = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The six system flags match in any case and come back in canonical spelling, so "\SEEN" gives
// "\Seen". Keywords and other flags are copied unchanged.
QByteArray canonicalFlag(QByteArrayView flag) {
  static const char *const system[] = {"\\Seen", "\\Answered", "\\Flagged", "\\Deleted", "\\Draft", "\\Recent"};
  for (const char *s : system)
    if (flag.compare(QByteArrayView(s), Qt::CaseInsensitive) == 0) return QByteArray(s);
  return flag.toByteArray();
}

}  // namespace platform::mail
