#include "tests/fuzz/support/html_scan.h"

#include <QHash>

namespace fuzzsupport {

namespace {

bool isSpace(QChar c) { return c == u'\t' || c == u'\n' || c == u'\f' || c == u' '; }
bool isAlpha(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
QChar lower(QChar c) { return c >= u'A' && c <= u'Z' ? QChar(c.unicode() + 32) : c; }

// The named references a URL could be spelled with, and those browsers read without ";".
const QHash<QString, QString> &namedReferences() {
  static const QHash<QString, QString> refs{
      {"amp", "&"},   {"lt", "<"},      {"gt", ">"},       {"quot", "\""},   {"apos", "'"},   {"colon", ":"},
      {"sol", "/"},   {"bsol", "\\"},   {"Tab", "\t"},     {"NewLine", "\n"}, {"period", "."}, {"lpar", "("},
      {"rpar", ")"},  {"num", "#"},     {"excl", "!"},     {"equals", "="},   {"percnt", "%"}, {"plus", "+"},
      {"comma", ","}, {"semi", ";"},    {"quest", "?"},    {"commat", "@"},   {"nbsp", QString(QChar(0xa0))},
      {"lowbar", "_"}, {"hyphen", "-"}, {"dash", "-"},
  };
  return refs;
}

// Decodes one character reference at s[i] == '&' inside an attribute value; returns the text
// and moves i past it, or returns "&" when there is none.
QString characterReference(const QString &s, qsizetype &i) {
  const qsizetype start = i;
  ++i;
  if (i < s.size() && s[i] == u'#') {
    qsizetype j = i + 1;
    const bool hex = j < s.size() && (s[j] == u'x' || s[j] == u'X');
    if (hex) ++j;
    uint value = 0;
    const qsizetype digits = j;
    while (j < s.size() && (hex ? isxdigit(s[j].toLatin1()) : (s[j] >= u'0' && s[j] <= u'9'))) {
      value = std::min<uint>(0x110000, value * (hex ? 16 : 10) + uint(QString(s[j]).toUInt(nullptr, 16)));
      ++j;
    }
    if (j == digits) {
      i = start + 1;
      return QStringLiteral("&");
    }
    if (j < s.size() && s[j] == u';') ++j;
    i = j;
    if (value == 0 || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return QString(QChar(0xfffd));
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(&value), 1);
  }
  qsizetype j = i;
  while (j < s.size() && (isAlpha(s[j]) || s[j].isDigit())) ++j;
  const QString name = s.mid(i, j - i);
  const auto it = namedReferences().constFind(name);
  if (it != namedReferences().cend()) {
    const bool semicolon = j < s.size() && s[j] == u';';
    // Without ";", only the legacy few count, and not before "=" or an alphanumeric.
    const bool legacy = name == u"amp" || name == u"lt" || name == u"gt" || name == u"quot" || name == u"nbsp";
    if (semicolon || legacy) {
      i = semicolon ? j + 1 : j;
      return *it;
    }
  }
  i = start + 1;
  return QStringLiteral("&");
}

bool rawTextElement(const QString &name) {
  static const QStringList raw{"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"};
  return raw.contains(name);
}

// Reads a tag from its name at s[k] to its ">", leaving k after it; false when the text ends first.
bool readTag(const QString &s, qsizetype &k, HtmlTag &tag) {
  const qsizetype n = s.size();
  while (k < n && !isSpace(s[k]) && s[k] != u'/' && s[k] != u'>') {
    tag.name += s[k] == QChar(0) ? QChar(0xfffd) : lower(s[k]);
    ++k;
  }
  while (k < n) {
    // Before an attribute name.
    while (k < n && (isSpace(s[k]) || s[k] == u'/')) {
      if (s[k] == u'/' && k + 1 < n && s[k + 1] == u'>') break;
      ++k;
    }
    if (k >= n) return false;
    if (s[k] == u'/') {  // "/>"
      k += 2;
      return true;
    }
    if (s[k] == u'>') {
      ++k;
      return true;
    }
    QString name;
    if (s[k] == u'=') name += s[k++];
    while (k < n && !isSpace(s[k]) && s[k] != u'/' && s[k] != u'>' && s[k] != u'=') {
      name += s[k] == QChar(0) ? QChar(0xfffd) : lower(s[k]);
      ++k;
    }
    // After the name.
    while (k < n && isSpace(s[k])) ++k;
    QString value;
    if (k < n && s[k] == u'=') {
      ++k;
      while (k < n && isSpace(s[k])) ++k;
      const bool quoted = k < n && (s[k] == u'"' || s[k] == u'\'');
      const QChar quote = quoted ? s[k++] : QChar();
      while (k < n && (quoted ? s[k] != quote : !isSpace(s[k]) && s[k] != u'>')) {
        if (s[k] == u'&') value += characterReference(s, k);
        else value += s[k++] == QChar(0) ? QChar(0xfffd) : s[k - 1];
      }
      if (quoted && k < n) ++k;  // the closing quote
    }
    if (!tag.has(name)) tag.attributes.append({name, value});
  }
  return false;
}

}  // namespace

QString HtmlTag::value(const QString &attribute) const {
  for (const auto &[name, value] : attributes)
    if (name == attribute) return value;
  return {};
}

bool HtmlTag::has(const QString &attribute) const {
  for (const auto &a : attributes)
    if (a.first == attribute) return true;
  return false;
}

QList<HtmlTag> startTags(const QString &input) {
  // Input stream preprocessing: CR LF and CR become LF.
  QString s = input;
  s.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');
  QList<HtmlTag> tags;
  const qsizetype n = s.size();
  qsizetype i = 0;
  while (i < n) {
    if (s[i] != u'<') {
      ++i;
      continue;
    }
    if (i + 1 >= n) break;
    const QChar next = s[i + 1];
    if (next == u'!') {
      if (s.mid(i + 2, 2) == QLatin1String("--")) {
        // "<!-->" and "<!--->" end at once; else at "-->" or "--!>".
        const qsizetype from = i + 4;
        if (s.mid(from, 1) == QLatin1String(">") || s.mid(from, 2) == QLatin1String("->")) {
          i = s.indexOf(u'>', from) + 1;
          continue;
        }
        const qsizetype a = s.indexOf(QLatin1String("-->"), from), b = s.indexOf(QLatin1String("--!>"), from);
        qsizetype end = n;
        if (a >= 0 && (b < 0 || a < b)) end = a + 3;
        else if (b >= 0) end = b + 4;
        i = end;
        continue;
      }
      const qsizetype gt = s.indexOf(u'>', i + 2);
      i = gt < 0 ? n : gt + 1;
      continue;
    }
    if (next == u'?') {
      const qsizetype gt = s.indexOf(u'>', i + 2);
      i = gt < 0 ? n : gt + 1;
      continue;
    }
    if (next == u'/') {
      if (i + 2 < n && isAlpha(s[i + 2])) {
        // An end tag: read like a start tag (its quotes matter), then dropped.
        HtmlTag ignored;
        qsizetype k = i + 2;
        if (!readTag(s, k, ignored)) break;
        i = k;
      } else if (i + 2 < n && s[i + 2] == u'>') {
        i += 3;
      } else {
        const qsizetype gt = s.indexOf(u'>', i + 2);
        i = gt < 0 ? n : gt + 1;
      }
      continue;
    }
    if (!isAlpha(next)) {
      ++i;
      continue;
    }
    // A start tag.
    HtmlTag tag;
    qsizetype k = i + 1;
    if (!readTag(s, k, tag)) break;  // a tag cut by the end of the text is no tag
    tags.append(tag);
    i = k;
    if (tag.name == u"plaintext") break;
    if (rawTextElement(tag.name)) {
      // Up to "</name" followed by white space, "/" or ">".
      const QString close = QStringLiteral("</") + tag.name;
      qsizetype at = i;
      for (;;) {
        at = s.indexOf(close, at, Qt::CaseInsensitive);
        if (at < 0) {
          at = n;
          break;
        }
        const qsizetype after = at + close.size();
        if (after >= n || isSpace(s[after]) || s[after] == u'/' || s[after] == u'>') break;
        at = after;
      }
      i = at;
    }
  }
  return tags;
}

bool isRemoteUrl(const QString &url) {
  // Browsers strip leading and trailing C0 controls and spaces, and every tab and line feed.
  QString u;
  for (const QChar c : url)
    if (c != u'\t' && c != u'\n' && c != u'\r') u += c;
  qsizetype a = 0, b = u.size();
  while (a < b && u[a].unicode() <= 0x20) ++a;
  while (b > a && u[b - 1].unicode() <= 0x20) --b;
  u = u.mid(a, b - a).toLower();
  if (u.startsWith(QLatin1String("//")) || u.startsWith(QLatin1String("\\\\")) || u.startsWith(QLatin1String("/\\")) ||
      u.startsWith(QLatin1String("\\/")))
    return true;
  for (const char *scheme : {"http:", "https:", "ftp:", "ws:", "wss:"})
    if (u.startsWith(QLatin1String(scheme))) return true;
  return false;
}

}  // namespace fuzzsupport
