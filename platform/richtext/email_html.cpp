/*
 * Turns a rich-text delta into e-mail HTML. linesOf cuts the operations into lines of formatted
 * segments, and deltaToHtml walks those lines, opening and closing blockquote and list elements as
 * each line's format changes. Text and attribute values pass through escapeHtml, and a style value
 * is written only when safeColor, safeSize or safeFont accepts its form.
 */
#include "platform/richtext/email_html.h"

namespace platform::richtext {

namespace {

// Exactly one of text and image is set; lineContent tells them apart by whether image is empty.
struct Segment {
  QString text;   // a run of text, or
  QString image;  // an image's path or URL
  TextFormat format;
};

struct Line {
  QList<Segment> segments;
  LineFormat format;
};

// Each newline closes the current line with the line format of the operation holding that newline.
// Text after the last newline makes a final line with a default format. For example, one op
// "a\n\nb" gives a line "a", an empty line, and a line "b".
QList<Line> linesOf(const Delta &delta) {
  QList<Line> lines;
  Line current;
  for (const DeltaOp &op : delta) {
    if (op.isEmbed()) {
      // Only image embeds with a value are kept; other embeds are dropped.
      if (op.embedType == u"image" && !op.embedValue.isEmpty()) current.segments.append({{}, op.embedValue, {}});
      continue;
    }
    qsizetype start = 0;
    for (qsizetype nl = op.text.indexOf(u'\n'); ; nl = op.text.indexOf(u'\n', start)) {
      const qsizetype end = nl < 0 ? op.text.size() : nl;
      if (end > start) current.segments.append({op.text.mid(start, end - start), {}, op.format});
      if (nl < 0) break;
      current.format = op.line;
      lines.append(std::move(current));
      current = Line();
      start = nl + 1;
    }
  }
  if (!current.segments.isEmpty()) lines.append(std::move(current));
  return lines;
}

bool isHex(QChar c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// "#rgb" or "#rrggbb".
bool safeColor(const QString &v) {
  if ((v.size() != 4 && v.size() != 7) || v[0] != u'#') return false;
  for (qsizetype i = 1; i < v.size(); ++i)
    if (!isHex(v[i])) return false;
  return true;
}

// Digits, an optional fraction, then a unit.
bool safeSize(const QString &v) {
  static const QLatin1String units[] = {QLatin1String("px"), QLatin1String("pt"), QLatin1String("rem"),
                                        QLatin1String("em"), QLatin1String("%")};  // "rem" before "em"
  // The loop returns on the first unit the value ends with, so order matters: with "em" first,
  // "2rem" would leave "2r" as its number and be refused.
  for (QLatin1String unit : units) {
    // Skipped when only the unit is left, so the number below is never empty and its front and
    // back can be read.
    if (!v.endsWith(unit) || v.size() == unit.size() || v.size() > 12) continue;
    const QStringView number = QStringView(v).chopped(unit.size());
    int dots = 0;
    for (QChar c : number) {
      if (c == u'.') ++dots;
      else if (c < u'0' || c > u'9') return false;
    }
    return dots <= 1 && number.front() != u'.' && number.back() != u'.';
  }
  return false;
}

// A plain family name: letters, digits, blanks, "-" and "_".
bool safeFont(const QString &v) {
  if (v.trimmed().isEmpty() || v.size() > 64) return false;
  // No quote of any kind passes, so the name cannot leave the single quotes textHtml puts it in.
  for (QChar c : v)
    if (!c.isLetterOrNumber() && c != u' ' && c != u'-' && c != u'_') return false;
  return true;
}

}  // namespace

bool isSafeLink(const QString &v) {
  for (QChar c : v)
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) return false;
  return v.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
         v.startsWith(QLatin1String("https://"), Qt::CaseInsensitive) ||
         v.startsWith(QLatin1String("mailto:"), Qt::CaseInsensitive);
}

namespace {

// Wraps from the inside out: s, u, em, strong, a styled span, then the link, so bold italic "x"
// becomes <strong><em>x</em></strong>. Style values enter the attribute unescaped and are kept
// safe only by the checks above.
QString textHtml(const Segment &s) {
  const TextFormat &f = s.format;
  QString html = escapeHtml(s.text);
  if (f.strike) html = QLatin1String("<s>") + html + QLatin1String("</s>");
  if (f.underline) html = QLatin1String("<u>") + html + QLatin1String("</u>");
  if (f.italic) html = QLatin1String("<em>") + html + QLatin1String("</em>");
  if (f.bold) html = QLatin1String("<strong>") + html + QLatin1String("</strong>");
  QStringList style;
  if (safeFont(f.font)) style << QLatin1String("font-family: '") + f.font + u'\'';
  if (safeSize(f.size)) style << QLatin1String("font-size: ") + f.size;
  if (safeColor(f.color)) style << QLatin1String("color: ") + f.color;
  if (safeColor(f.background)) style << QLatin1String("background-color: ") + f.background;
  if (!style.isEmpty())
    html = QLatin1String("<span style=\"") + style.join(QLatin1String("; ")) + QLatin1String("\">") + html +
           QLatin1String("</span>");
  if (isSafeLink(f.link))
    html = QLatin1String("<a href=\"") + escapeHtml(f.link) + QLatin1String("\">") + html + QLatin1String("</a>");
  return html;
}

QString lineContent(const Line &line) {
  QString html;
  for (const Segment &s : line.segments) {
    if (!s.image.isEmpty())
      html += QLatin1String("<img src=\"") + escapeHtml(s.image) +
              QLatin1String("\" style=\"max-width: 100%; object-fit: contain\">");
    else
      html += textHtml(s);
  }
  // An empty line gives <br> so its paragraph keeps a line's height.
  return html.isEmpty() ? QStringLiteral("<br>") : html;
}

QString lineStyle(const LineFormat &f) {
  if (f.align == u"left" || f.align == u"center" || f.align == u"right")
    return QLatin1String(" style=\"text-align: ") + f.align + QLatin1String("\"");
  return {};
}

enum class List { None, Ordered, Bullet };

List listOf(const LineFormat &f) {
  if (f.list == u"ordered") return List::Ordered;
  if (f.list == u"bullet") return List::Bullet;
  return List::None;
}

QLatin1String opening(List l) {
  switch (l) {
    case List::Ordered: return QLatin1String("<ol>");
    case List::Bullet: return QLatin1String("<ul>");
    case List::None: break;
  }
  return QLatin1String("");
}

QLatin1String closing(List l) {
  switch (l) {
    case List::Ordered: return QLatin1String("</ol>");
    case List::Bullet: return QLatin1String("</ul>");
    case List::None: break;
  }
  return QLatin1String("");
}

const QLatin1String kQuoteOpen("<blockquote style=\"border-left: 4px solid #ccc; padding-left: 16px\">");
const QLatin1String kQuoteClose("</blockquote>");

}  // namespace

QString escapeHtml(const QString &text) {
  QString out;
  out.reserve(text.size() + text.size() / 8);
  for (QChar c : text) {
    switch (c.unicode()) {
      case '&': out += QLatin1String("&amp;"); break;
      case '<': out += QLatin1String("&lt;"); break;
      case '>': out += QLatin1String("&gt;"); break;
      case '"': out += QLatin1String("&quot;"); break;
      case '\'': out += QLatin1String("&#39;"); break;
      default: out += c;
    }
  }
  return out;
}

QString deltaToHtml(const Delta &delta) {
  QString html;
  bool quoted = false;  // a list of quoted lines stands inside the quote
  List open = List::None;
  for (const Line &line : linesOf(delta)) {
    const List list = listOf(line.format);
    // A change of quote closes any open list first, so no list straddles the quote's edge; the
    // list check below then reopens it. For example, two quoted bullet lines then a plain one give
    // <blockquote><ul><li>…</li><li>…</li></ul></blockquote><p>…</p>.
    if (line.format.blockquote != quoted) {
      html += closing(open);
      open = List::None;
      quoted = line.format.blockquote;
      html += quoted ? kQuoteOpen : kQuoteClose;
    }
    // Adjacent ordered and bullet lines close one list and open the other.
    if (list != open) {
      html += closing(open);
      html += opening(list);
      open = list;
    }
    const bool item = list != List::None;
    html += item ? QLatin1String("<li") : QLatin1String("<p");
    html += lineStyle(line.format) + u'>' + lineContent(line);
    html += item ? QLatin1String("</li>") : QLatin1String("</p>");
  }
  // Whatever is still open is closed at the end, list before quote.
  html += closing(open);
  if (quoted) html += kQuoteClose;
  return html;
}

}  // namespace platform::richtext
