/*
 * Builds the reader's page from a parsed message with plain functions that keep no state between
 * calls. makePage chooses the HTML body when it is not blank, else the plain text; an HTML body
 * has its cid images inlined and its meta (and, when blocked, link) tags renamed, a plain one is
 * escaped and linked. It then counts the remote image tags in that body and wraps it in the
 * template under the strict or permissive policy. The other functions format the banner, sizes and
 * dates in French or English.
 */
#include "app/ui/reader_page.h"

#include "app/settings.h"
#include "platform/richtext/email_html.h"

#include <QRegularExpression>

namespace velun::ui {

namespace mail = platform::mail;
using platform::richtext::escapeHtml;

namespace {

using RE = QRegularExpression;

// The text/html part first; without one, bodyAsHtml's result, which may itself be empty.
std::optional<QString> htmlText(const mail::MimeMessage *mime) {
  if (!mime) return std::nullopt;
  std::optional<QString> html = mime->textHtml();
  if (!html) html = mime->bodyAsHtml();
  return html;
}

// Same fallback order for plain text; no message or no text gives an empty string, so makePage
// still gets a plain page.
QString plainText(const mail::MimeMessage *mime) {
  if (!mime) return QString();
  std::optional<QString> text = mime->textPlain();
  if (!text) text = mime->bodyAsPlain();
  return text.value_or(QString());
}

}  // namespace

// A body of only white space counts as none, so such a message is shown as plain text.
bool hasHtmlBody(const mail::MimeMessage *mime) {
  const std::optional<QString> html = htmlText(mime);
  return html && !html->trimmed().isEmpty();
}

// Matches that get no data URL are left as they were: the next replacement copies the text from
// `last`, so untouched matches go out unchanged.
QString inlineImages(const QString &html, const mail::MimeMessage &mime) {
  static const RE cid(QStringLiteral(R"((src\s*=\s*["']?)cid:([^"'\s>]+))"), RE::CaseInsensitiveOption);
  // The media type goes into an attribute: a crafted Content-Type must not be able to end it.
  static const RE mediaType(QStringLiteral("^image/[a-z0-9.+-]+$"));
  QString out;
  qsizetype last = 0;
  auto it = cid.globalMatch(html);
  while (it.hasNext()) {
    const QRegularExpressionMatch m = it.next();
    std::optional<QByteArray> content;
    QString type;
    if (const std::optional<mail::MimePart> part = mime.partByContentId(m.captured(2))) {
      type = part->mediaType();
      if (mediaType.match(type).hasMatch()) content = part->content();
    }
    // Unknown content ID, a non-image type or missing content: the src keeps its cid: address.
    if (!content) continue;
    out += QStringView(html).mid(last, m.capturedStart() - last);
    out += m.captured(1) + QStringLiteral("data:") + type + QStringLiteral(";base64,") +
           QString::fromLatin1(content->toBase64());
    last = m.capturedEnd();
  }
  // No match was replaced, so the input is returned as it is.
  if (last == 0) return html;
  out += QStringView(html).mid(last);
  return out;
}

QString disarmBody(const QString &html, bool allowRemote) {
  // Where the tokenizer reads a tag name "meta" or "link": "<", the name in any case, then white
  // space, "/" or ">". Renamed, they are unknown elements that do nothing.
  static const RE meta(QStringLiteral("<(meta)(?=[\\t\\n\\f\\r />])"), RE::CaseInsensitiveOption);
  static const RE metaOrLink(QStringLiteral("<(meta|link)(?=[\\t\\n\\f\\r />])"), RE::CaseInsensitiveOption);
  QString out = html;
  // The replacement keeps the name's own case: "<LINK rel" becomes "<x-LINK rel". With remote
  // content allowed only meta is renamed.
  out.replace(allowRemote ? meta : metaOrLink, QStringLiteral("<x-\\1"));
  return out;
}

QString plainBody(const QString &text) {
  static const RE link(QStringLiteral(R"((https?://[^\s<]+))"));
  QString escaped = escapeHtml(text);
  // The address ends at white space or "<", and escaping has already turned "<" into an entity, so
  // an address stops at an escaped tag.
  escaped.replace(link, QStringLiteral(R"(<a href="\1">\1</a>)"));
  return QStringLiteral(R"(<div class="plain">)") + escaped + QStringLiteral("</div>");
}

RemoteCount countRemoteImages(const QString &body) {
  // Applied to one tag at a time, from "<img" to the next ">", which is exactly what the
  // pattern <img[^>]+src\s*=\s*["']?https?://[^>]*> can match: the scan stays linear on
  // hostile input.
  static const RE remote(QStringLiteral(R"(^<img[^>]+src\s*=\s*["']?https?://)"), RE::CaseInsensitiveOption);
  // A 0 or 1 pixel size, then a quote, space, ">" or "p": width="1" and height=0px match,
  // width="10" does not.
  static const RE size(QStringLiteral(R"((width|height)\s*=\s*["']?[01]["'\s>p])"), RE::CaseInsensitiveOption);
  static const RE keyword(QStringLiteral(R"((track|pixel|open\.|/o/|beacon|mailtrack|list-manage\.com/track|)"
                                         R"(sendgrid|mandrill|hubspot|mailchimp))"),
                          RE::CaseInsensitiveOption);
  // Counted on the body after inlining, so cid images that became data: URLs are not remote; the
  // count is the same whether or not images are allowed.
  RemoteCount count;
  qsizetype from = 0;
  while (true) {
    const qsizetype start = body.indexOf(QLatin1String("<img"), from, Qt::CaseInsensitive);
    if (start < 0) break;
    const qsizetype end = body.indexOf(QLatin1Char('>'), start);
    // An "<img" with no closing ">" ends the scan; it is not counted.
    if (end < 0) break;
    const QString tag = body.mid(start, end - start + 1);
    if (remote.match(tag).hasMatch()) {
      ++count.images;
      if (size.match(tag).hasMatch() || keyword.match(tag).hasMatch()) ++count.trackers;
    }
    // A later "<img" before this ">" lies inside the same tag and cannot match if it did not.
    from = end + 1;
  }
  return count;
}

QString pageTemplate(const QString &policy, const QString &background, const QString &text, const QString &link,
                     const QString &body) {
  // The policy and colours are put in unescaped; callers pass the policy constants and colour
  // names.
  const QStringList lines{
      QStringLiteral(R"(<!doctype html><html><head><meta charset="utf-8">)"),
      QStringLiteral(R"(<meta http-equiv="Content-Security-Policy" content=")") + policy + QStringLiteral(R"(">)"),
      QStringLiteral(R"(<meta name="viewport" content="width=device-width, initial-scale=1">)"),
      QStringLiteral("<style>"),
      QStringLiteral("html,body{margin:0;background:") + background + QStringLiteral(";color:") + text +
          QStringLiteral(R"(;font:14.5px/1.55 "Segoe UI",system-ui,sans-serif;word-wrap:break-word})"),
      QStringLiteral("body{padding:22px 26px}"),
      QStringLiteral(".plain{white-space:pre-wrap}"),
      QStringLiteral("a{color:") + link + QStringLiteral("}"),
      QStringLiteral("img{max-width:100%;height:auto}"),
      QStringLiteral("blockquote{margin:8px 0;padding-left:12px;border-left:3px solid #00b8e6;color:#667}"),
      QStringLiteral("::-webkit-scrollbar{width:10px}::-webkit-scrollbar-thumb{background:#8885;border-radius:5px}"),
      QStringLiteral("</style></head><body>") + body + QStringLiteral("</body></html>"),
  };
  return lines.join(QLatin1Char('\n'));
}

ReaderPage makePage(const mail::MimeMessage *mime, bool dark, bool allowRemote, const QColor &panel) {
  ReaderPage page;
  const std::optional<QString> html = htmlText(mime);
  const bool isHtml = html && !html->trimmed().isEmpty();
  const QString body = isHtml ? disarmBody(inlineImages(*html, *mime), allowRemote) : plainBody(plainText(mime));
  const RemoteCount count = countRemoteImages(body);
  page.remoteImages = count.images;
  page.trackers = count.trackers;
  page.allowRemote = allowRemote;
  // Blocking depends only on the policy; the body's remote tags are kept, and counted above for
  // the banner.
  const QString policy = allowRemote ? kPermissivePolicy : kStrictPolicy;
  // Only a plain page follows the dark theme; an HTML page is always on white with dark text, as
  // its own styles expect.
  if (!isHtml && dark) {
    // An invalid colour, the default argument, gives a transparent page that shows the panel
    // behind it.
    const QString ground = panel.isValid() ? panel.name(QColor::HexRgb) : QStringLiteral("transparent");
    page.html = pageTemplate(policy, ground, QStringLiteral("#E6EAF2"),
                             QStringLiteral("#4FDFFF"), body);
  } else {
    page.html = pageTemplate(policy, QStringLiteral("#ffffff"), QStringLiteral("#1b1f27"), QStringLiteral("#0a66c2"),
                             body);
  }
  return page;
}

QString bannerText(int remoteImages, int trackers) {
  const QString n = QString::number(remoteImages);
  // With no trackers the banner names only the images; tr takes the French text first, then the
  // English.
  if (trackers == 0)
    return tr(n + QStringLiteral(" image(s) distante(s) bloquée(s)"), n + QStringLiteral(" remote image(s) blocked"));
  const QString t = QString::number(trackers);
  return tr(t + QStringLiteral(" traqueur(s) et ") + n + QStringLiteral(" image(s) bloqués"),
            t + QStringLiteral(" tracker(s) and ") + n + QStringLiteral(" image(s) blocked"));
}

// Worked through: 1023 gives "1023 o", 1536 gives round(1.5) = "2 Ko", 1572864 gives "1.5 Mo".
QString _size(qint64 bytes) {
  if (bytes < 1024) return QString::number(bytes) + QStringLiteral(" o");
  if (bytes >= 1048576) return QString::number(double(bytes) / 1024 / 1024, 'f', 1) + QStringLiteral(" Mo");
  return QString::number(qRound64(double(bytes) / 1024)) + QStringLiteral(" Ko");
}

namespace {

QString monthOf(int month) {
  static const char *const fr[] = {"janvier", "février", "mars",      "avril",   "mai",      "juin",
                                   "juillet", "août",    "septembre", "octobre", "novembre", "décembre"};
  static const char *const en[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
  // Out of range gives an empty name instead of reading outside the tables.
  if (month < 1 || month > 12) return QString();
  return tr(QString::fromUtf8(fr[month - 1]), QString::fromUtf8(en[month - 1]));
}

}  // namespace

QString _fullDate(const QDateTime &date) {
  // In the user's time, as the list shows it, not the sender's.
  const QDateTime local = date.toLocalTime();
  const QDate d = local.date();
  const QString time = local.time().toString(QStringLiteral("HH:mm"));
  const QString month = monthOf(d.month());
  // French puts the day before the month, English the month before the day.
  if (isFr()) return QStringLiteral("%1 %2 %3, %4").arg(d.day()).arg(month).arg(d.year()).arg(time);
  return QStringLiteral("%1 %2, %3, %4").arg(month).arg(d.day()).arg(d.year()).arg(time);
}

}  // namespace velun::ui
