#include "platform/mail/imap/imap_parser.h"

#include <vector>


namespace platform::mail {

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

// Recursive-descent reader over one framed response.
class Lexer {
 public:
  Lexer(QByteArrayView data, const ImapResponseParser::Limits &limits) : d_(data), limits_(limits) {
    thread_local std::vector<std::vector<ImapValue>> scratch;
    if (scratch.size() < size_t(limits.maxDepth) + 2) scratch.resize(size_t(limits.maxDepth) + 2);
    for (std::vector<ImapValue> &v : scratch) v.clear();  // what a failed parse left
    scratch_ = scratch.data();
  }

  bool atEnd() const { return pos_ >= d_.size() || atLineEnd(); }
  bool atLineEnd() const {
    return pos_ < d_.size() && (d_[pos_] == '\r' || d_[pos_] == '\n');
  }
  char peek() const { return pos_ < d_.size() ? d_[pos_] : '\0'; }
  void skipSpaces() {
    while (pos_ < d_.size() && d_[pos_] == ' ') ++pos_;
  }
  bool expect(char c) {
    if (peek() != c) return fail(QStringLiteral("expected '%1'").arg(QLatin1Char(c)));
    ++pos_;
    return true;
  }
  bool fail(const QString &why) {
    if (error_.isEmpty()) error_ = why;
    return false;
  }
  QString error() const { return error_; }
  qsizetype pos() const { return pos_; }
  void setPos(qsizetype p) { pos_ = p; }

  // A bare word up to a space (tags, status words, numbers).
  QByteArray word() {
    const qsizetype start = pos_;
    while (pos_ < d_.size() && d_[pos_] != ' ' && d_[pos_] != '\r' && d_[pos_] != '\n') ++pos_;
    return d_.sliced(start, pos_ - start).toByteArray();
  }
  // The rest of the line.
  QByteArray rest() {
    const qsizetype start = pos_;
    while (pos_ < d_.size() && d_[pos_] != '\r' && d_[pos_] != '\n') ++pos_;
    return d_.sliced(start, pos_ - start).toByteArray();
  }

  bool value(ImapValue *out, int depth, bool inCode) {
    if (depth > limits_.maxDepth) return fail(QStringLiteral("nesting too deep"));
    if (pos_ >= d_.size()) return fail(QStringLiteral("unexpected end"));
    const char c = d_[pos_];
    if (c == '(') {
      ++pos_;
      out->type = ImapValue::Type::List;
      // Gathered at this depth's scratch first, so the list is allocated once at its size.
      std::vector<ImapValue> &scratch = scratch_[size_t(depth)];
      const size_t first = scratch.size();
      for (;;) {
        skipSpaces();
        if (pos_ >= d_.size() || atLineEnd()) return fail(QStringLiteral("unterminated list"));
        if (d_[pos_] == ')') {
          ++pos_;
          out->items.reserve(qsizetype(scratch.size() - first));
          for (size_t k = first; k < scratch.size(); ++k) out->items.append(std::move(scratch[k]));
          scratch.resize(first);
          return true;
        }
        ImapValue item;
        if (!value(&item, depth + 1, inCode)) return false;
        scratch.push_back(std::move(item));
      }
    }
    if (c == '"') return quoted(out);
    if (c == '{' || (c == '~' && pos_ + 1 < d_.size() && d_[pos_ + 1] == '{')) return literal(out);
    return atom(out, inCode);
  }

  // Values up to the end of the line (or ']' inside a response code).
  bool values(QList<ImapValue> *out, bool inCode) {
    for (;;) {
      skipSpaces();
      if (atEnd()) return true;
      if (inCode && peek() == ']') return true;
      if (peek() == ')') return fail(QStringLiteral("unbalanced ')'"));
      ImapValue v;
      if (!value(&v, 1, inCode)) return false;
      out->append(std::move(v));
    }
  }

 private:
  bool quoted(ImapValue *out) {
    ++pos_;
    // Most strings hold no escape: take them in one piece.
    for (qsizetype k = pos_; k < d_.size(); ++k) {
      const char c = d_[k];
      if (c == '\\' || c == '\r' || c == '\n' || c == '\0') break;
      if (c == '"') {
        out->type = ImapValue::Type::String;
        out->bytes = d_.sliced(pos_, k - pos_).toByteArray();
        pos_ = k + 1;
        return true;
      }
    }
    QByteArray s;
    while (pos_ < d_.size()) {
      const char c = d_[pos_++];
      if (c == '"') {
        out->type = ImapValue::Type::String;
        out->bytes = std::move(s);
        return true;
      }
      if (c == '\r' || c == '\n' || c == '\0') return fail(QStringLiteral("line end inside a quoted string"));
      if (c == '\\') {
        if (pos_ >= d_.size()) break;
        const char e = d_[pos_++];
        if (e == '\r' || e == '\n') return fail(QStringLiteral("line end inside a quoted string"));
        s += e;
        continue;
      }
      s += c;
    }
    return fail(QStringLiteral("unterminated quoted string"));
  }

  bool literal(ImapValue *out) {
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
    out->type = ImapValue::Type::String;
    out->bytes = d_.sliced(pos_, *n).toByteArray();
    pos_ += *n;
    return true;
  }

  bool atom(ImapValue *out, bool inCode) {
    const qsizetype start = pos_;
    while (pos_ < d_.size()) {
      const uchar c = uchar(d_[pos_]);
      if (c == ' ' || c == '(' || c == ')' || c == '"' || c == '\r' || c == '\n' || c == '{') break;
      if (c == ']' && inCode) break;
      if (c < 0x20 || c == 0x7f) return fail(QStringLiteral("control character in an atom"));
      if (c == '[') {
        // BODY[HEADER.FIELDS (A B)] and BODY[1]<0>: the section is part of the key.
        const qsizetype close = d_.indexOf(']', pos_);
        if (close < 0) return fail(QStringLiteral("unterminated section"));
        for (qsizetype k = pos_; k < close; ++k)
          if (d_[k] == '\r' || d_[k] == '\n') return fail(QStringLiteral("line end inside a section"));
        pos_ = close + 1;
        if (peek() == '<') {
          const qsizetype gt = d_.indexOf('>', pos_);
          if (gt < 0) return fail(QStringLiteral("unterminated partial"));
          pos_ = gt + 1;
        }
        continue;
      }
      ++pos_;
    }
    if (pos_ == start) return fail(QStringLiteral("unexpected character"));
    const QByteArrayView a = d_.sliced(start, pos_ - start);
    if (a.size() == 3 && (a[0] == 'N' || a[0] == 'n') && a.compare("NIL", Qt::CaseInsensitive) == 0) {
      out->type = ImapValue::Type::Nil;
      return true;
    }
    out->type = ImapValue::Type::Atom;
    out->bytes = a.startsWith('\\') ? canonicalFlag(a) : a.toByteArray();
    return true;
  }

  QByteArrayView d_;
  const ImapResponseParser::Limits &limits_;
  std::vector<ImapValue> *scratch_;  // one per depth, kept between responses
  qsizetype pos_ = 0;
  QString error_;
};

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

bool parseStatusTail(Lexer &lx, ImapResponse *out) {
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
    if (lx.values(&args, true) && lx.peek() == ']') {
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

bool ImapResponseParser::parseResponse(QByteArrayView bytes, const Limits &limits, ImapResponse *out,
                                       QString *error) {
  *out = ImapResponse();
  Lexer lx(bytes, limits);
  auto bad = [&](const QString &why) {
    if (error) *error = why;
    return false;
  };
  if (bytes.startsWith('+')) {
    out->kind = ImapResponse::Kind::Continuation;
    lx.setPos(1);
    lx.skipSpaces();
    out->text = lx.rest();
    return true;
  }
  const QByteArray first = lx.word();
  if (first.isEmpty()) return bad(QStringLiteral("empty response"));
  if (lx.peek() != ' ') return bad(QStringLiteral("response without a status or data"));
  lx.skipSpaces();
  if (first == "*") {
    out->kind = ImapResponse::Kind::Untagged;
  } else {
    for (char c : first)
      if (uchar(c) <= 0x20 || uchar(c) >= 0x7f || c == '(' || c == ')' || c == '{' || c == '"' || c == '%' ||
          c == '*')
        return bad(QStringLiteral("bad tag"));
    out->kind = ImapResponse::Kind::Tagged;
    out->tag = first;
  }
  QByteArray word = lx.word();
  if (word.isEmpty()) return bad(QStringLiteral("missing response name"));
  if (out->kind == ImapResponse::Kind::Untagged && word[0] >= '0' && word[0] <= '9') {
    out->number = parseNumber(word);
    if (!out->number) return bad(QStringLiteral("bad message number"));
    lx.skipSpaces();
    word = lx.word();
    if (word.isEmpty()) return bad(QStringLiteral("missing response name"));
    out->name = word.toUpper();
    if (!lx.values(&out->values, false)) return bad(lx.error());
    if (out->name == "FETCH" && (out->values.size() != 1 || !out->values[0].isList()))
      return bad(QStringLiteral("FETCH without a list"));
    return true;
  }
  if (isStatusWord(word)) {
    out->status = word.toUpper();
    out->name = out->status;
    if (out->kind == ImapResponse::Kind::Tagged && out->status != "OK" && out->status != "NO" &&
        out->status != "BAD")
      return bad(QStringLiteral("bad tagged status"));
    return parseStatusTail(lx, out);
  }
  if (out->kind == ImapResponse::Kind::Tagged) return bad(QStringLiteral("bad tagged status"));
  out->name = word.toUpper();
  if ((out->name == "SORT" || out->name == "SEARCH") && numberList(bytes.sliced(lx.pos()), &out->numbers))
    return true;
  if (!lx.values(&out->values, false)) return bad(lx.error());
  return true;
}

void ImapResponseParser::feed(QByteArrayView bytes) {
  if (!error_.isEmpty()) return;
  buf_.append(bytes.data(), bytes.size());
}

void ImapResponseParser::reset() {
  buf_.clear();
  scan_ = lineStart_ = literalLeft_ = 0;
  firstLineKind_ = -1;
  error_.clear();
}

ImapResponseParser::Status ImapResponseParser::fail(const QString &why) {
  error_ = why;
  buf_.clear();
  buf_.squeeze();
  scan_ = lineStart_ = literalLeft_ = 0;
  return Status::Error;
}

ImapResponseParser::Status ImapResponseParser::next(ImapResponse *out) {
  if (!error_.isEmpty()) return Status::Error;
  for (;;) {
    if (literalLeft_ > 0) {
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
      scan_ = buf_.size();
      return Status::NeedMore;
    }
    if (lf - lineStart_ > limits_.maxLineLength) return fail(QStringLiteral("response line too long"));
    if (lf + 1 > limits_.maxResponseSize) return fail(QStringLiteral("response too large"));
    QByteArrayView line = QByteArrayView(buf_).sliced(lineStart_, lf - lineStart_);
    if (line.endsWith('\r')) line.chop(1);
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
    // A whole response: [0, lf].
    const QByteArray whole = buf_.left(lf + 1);
    buf_.remove(0, lf + 1);
    scan_ = lineStart_ = 0;
    firstLineKind_ = -1;
    QString why;
    if (!parseResponse(whole, limits_, out, &why)) return fail(why);
    return Status::Response;
  }
}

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

std::optional<quint32> parseNzNumber(QByteArrayView d) {
  if (d.isEmpty() || d[0] == '0') return std::nullopt;
  return parseNumber(d);
}

std::optional<qint64> parseNumber64(QByteArrayView d) {
  if (d.isEmpty() || d.size() > 18) return std::nullopt;
  qint64 v = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

QByteArray canonicalFlag(QByteArrayView flag) {
  static const char *const system[] = {"\\Seen", "\\Answered", "\\Flagged", "\\Deleted", "\\Draft", "\\Recent"};
  for (const char *s : system)
    if (flag.compare(QByteArrayView(s), Qt::CaseInsensitive) == 0) return QByteArray(s);
  return flag.toByteArray();
}

}  // namespace platform::mail
