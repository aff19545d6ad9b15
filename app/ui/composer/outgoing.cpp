/*
 * Turns a Draft into a finished MIME message and holds the rules for answering one. buildMessage
 * checks the account and the recipients, then renders the body as HTML and plain text. It appends
 * the signature and the quoted original, and passes the HTML through inlineImages, which swaps
 * embedded and inserted local pictures for cid: references. Attached files and forwarded parts
 * then go into the MimeBuilder. prepareReply, replySubject and referencesOf derive a reply's
 * addresses, subject and threading headers from the source message, while single-pass helpers
 * clean and scan the quoted HTML and readLocal reads files on a worker thread.
 */
#include "app/ui/composer/outgoing.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>
#include <chrono>
#include <stdexcept>

#include "app/mail/account.h"
#include "app/mail/mail_hub.h"
#include "app/settings.h"
#include "app/ui/composer/address.h"
#include "platform/mail/mime/mime_builder.h"
#include "platform/richtext/email_html.h"

namespace velun::composer {

using platform::mail::MimeBuilder;
using platform::mail::MimeError;
using platform::mail::MimePart;
namespace rt = platform::richtext;

namespace {

// Reply prefixes that replySubject recognises, compared as whole strings with case against the
// text before the first colon, or the text between a leading bracketed tag and that colon. The
// list is built once, on first use.
const QStringList &replyPrefixes() {
  static const QStringList p = {
      QStringLiteral("Re"),   QStringLiteral("RE"),   QStringLiteral("رد"),   QStringLiteral("回复"),
      QStringLiteral("回覆"), QStringLiteral("SV"),   QStringLiteral("Antw"), QStringLiteral("VS"),
      QStringLiteral("REF"),  QStringLiteral("AW"),   QStringLiteral("ΑΠ"),   QStringLiteral("ΣΧΕΤ"),
      QStringLiteral("השב"),  QStringLiteral("Vá"),   QStringLiteral("R"),    QStringLiteral("RIF"),
      QStringLiteral("BLS"),  QStringLiteral("RES"),  QStringLiteral("Odp"),  QStringLiteral("YNT"),
      QStringLiteral("ATB")};
  return p;
}

// `own` (by address, in any case) as the first of `lists` that holds it writes it.
std::optional<MailAddress> findOwn(const QString &own, std::initializer_list<const QList<MailAddress> *> lists) {
  // Lists are searched in the order given, so with {&senders, &to, &cc} a sender entry wins over a
  // To entry. `own` must already be lower-case, since only the list side is lowered. The returned
  // copy keeps the display name and the spelling the source used.
  for (const QList<MailAddress> *list : lists)
    for (const MailAddress &a : *list)
      if (a.address.toLower() == own) return a;
  return std::nullopt;
}

QList<MailAddress> withoutOwn(QList<MailAddress> list, const QString &own) {
  // Removes every entry that matches `own` case-insensitively, not just the first one; `own` is
  // expected in lower case.
  list.removeIf([&own](const MailAddress &a) { return a.address.toLower() == own; });
  return list;
}

// The HTML of outside mail is scanned by hand, in one pass: a backtracking pattern can take
// quadratic time on a hostile body.

// PCRE's \s.
bool isBlank(QChar c) {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f' || c == u'\v';
}

bool hasAt(const QString &s, qsizetype pos, QLatin1String word) {
  // Compares at most word.size() characters from pos. Near the end mid() yields fewer characters,
  // so the comparison fails instead of reading past the string.
  return QStringView(s).mid(pos, word.size()).compare(word, Qt::CaseInsensitive) == 0;
}

// Drops every script, style and head element with its content: from "<name" up to the first
// "</name>" after the opening tag's ">" (shortest match), names in any case.
QString withoutActiveElements(const QString &html) {
  // names and noClosing are indexed together: noClosing[n] belongs to names[n].
  static const QLatin1String names[] = {QLatin1String("script"), QLatin1String("style"), QLatin1String("head")};
  bool noClosing[3] = {false, false, false};  // no "</name>" after this point: later openers fail too
  QString out;
  qsizetype copied = 0;
  qsizetype i = html.indexOf(u'<');
  while (i >= 0) {
    qsizetype next = i + 1;
    for (int n = 0; n < 3; ++n) {
      // A '<' directly followed by the name, in any case, counts as an opener. A name already
      // known to have no closer is skipped, which keeps the whole scan linear.
      if (noClosing[n] || !hasAt(html, i + 1, names[n])) continue;
      const qsizetype gt = html.indexOf(u'>', i + 1 + names[n].size());
      if (gt < 0) return out.append(QStringView(html).mid(copied));  // nothing later can close either
      const QString closer = QLatin1String("</") + names[n] + u'>';
      // Example: in "a<script x>b</SCRIPT>c" the opener is at 1, gt is 10 and end is 12. "a" is
      // copied, copied jumps past "</SCRIPT>" to 21, and the result is "ac".
      const qsizetype end = html.indexOf(closer, gt + 1, Qt::CaseInsensitive);
      if (end < 0) {
        // The unclosed opener stays in the output, and the loop goes on from the next '<' after
        // it.
        noClosing[n] = true;
        break;
      }
      // The text since the last removal, up to the opener, is kept; the element itself is not.
      out += QStringView(html).mid(copied, i - copied);
      copied = next = end + closer.size();
      break;
    }
    // After a removal the search resumes past the closer, so a '<' inside removed content is never
    // examined.
    i = html.indexOf(u'<', next);
  }
  return out.append(QStringView(html).mid(copied));
}

// The plain form of an HTML signature: "<br>", "<br/>", "<BR />" become line breaks, then
// every tag is dropped, then the ends are trimmed. Entities stay.
QString plainSignature(const QString &html) {
  QString broken;
  qsizetype copied = 0;
  for (qsizetype i = html.indexOf(u'<'); i >= 0; i = html.indexOf(u'<', i + 1)) {
    // First pass: each "<br" followed by optional blanks, an optional '/' and '>' becomes a
    // newline. Anything else that starts with "<br", such as "<bra>", is left for the tag pass.
    if (!hasAt(html, i + 1, QLatin1String("br"))) continue;
    qsizetype j = i + 3;
    while (j < html.size() && isBlank(html[j])) ++j;
    if (j < html.size() && html[j] == u'/') ++j;
    if (j >= html.size() || html[j] != u'>') continue;
    broken += QStringView(html).mid(copied, i - copied);
    broken += u'\n';
    copied = j + 1;
    // Moves i onto the '>' so the next search starts after this tag.
    i = j;
  }
  broken += QStringView(html).mid(copied);

  QString out;
  copied = 0;
  // Second pass: drops every "<...>" with at least one character inside. A '<' with no later '>'
  // ends the scan, and the rest is kept as it is. Example: "Ann<br/>Lee <b>x</b>" becomes
  // "Ann\nLee <b>x</b>" and then "Ann\nLee x".
  for (qsizetype i = broken.indexOf(u'<'); i >= 0;) {
    const qsizetype gt = broken.indexOf(u'>', i + 1);
    if (gt < 0) break;
    if (gt == i + 1) {  // "<>" is no tag
      i = broken.indexOf(u'<', i + 1);
      continue;
    }
    out += QStringView(broken).mid(copied, i - copied);
    copied = gt + 1;
    i = broken.indexOf(u'<', copied);
  }
  out += QStringView(broken).mid(copied);
  return out.trimmed();
}

// One src="..." or src='...' attribute: the whole match and its value.
struct SrcMatch {
  // start is the index of "src" and end is one past the closing quote, so [start, end) is the span
  // inlineImages replaces.
  qsizetype start, end;
  QString value;
};

QList<SrcMatch> srcAttributes(const QString &html) {
  QList<SrcMatch> out;
  // Any "src", in any case and inside a tag or not, starts a candidate. It is kept only when
  // optional blanks, '=', optional blanks and a quote follow it.
  qsizetype i = html.indexOf(QLatin1String("src"), 0, Qt::CaseInsensitive);
  while (i >= 0) {
    qsizetype j = i + 3;
    while (j < html.size() && isBlank(html[j])) ++j;
    bool ok = j < html.size() && html[j] == u'=';
    if (ok) {
      ++j;
      while (j < html.size() && isBlank(html[j])) ++j;
      ok = j < html.size() && (html[j] == u'"' || html[j] == u'\'');
    }
    if (ok) {
      const qsizetype valueStart = j + 1;
      qsizetype k = valueStart;
      while (k < html.size() && html[k] != u'"' && html[k] != u'\'') ++k;
      if (k >= html.size()) break;  // no closing quote anywhere after this
      // An empty value is not recorded, and the search goes on from the next character after
      // "src".
      if (k > valueStart) {
        out.append({i, k + 1, html.mid(valueStart, k - valueStart)});
        // After a match the search restarts past the closing quote, so a "src" inside a value is
        // never taken as a new attribute.
        i = html.indexOf(QLatin1String("src"), k + 1, Qt::CaseInsensitive);
        continue;
      }
    }
    i = html.indexOf(QLatin1String("src"), i + 1, Qt::CaseInsensitive);
  }
  return out;
}

// The entities our own HTML writes into attribute values.
QString unescapedAttribute(QString v) {
  // Without any '&' nothing can change, so the string is returned untouched.
  if (!v.contains(u'&')) return v;
  v.replace(QLatin1String("&quot;"), QLatin1String("\""));
  v.replace(QLatin1String("&#39;"), QLatin1String("'"));
  v.replace(QLatin1String("&lt;"), QLatin1String("<"));
  v.replace(QLatin1String("&gt;"), QLatin1String(">"));
  // &amp; is replaced last, so "&amp;lt;" becomes "&lt;" and not "<".
  v.replace(QLatin1String("&amp;"), QLatin1String("&"));
  return v;
}

// "data:<type>;base64,<text>" on one line.
std::optional<std::pair<QString, QString>> splitDataUrl(const QString &v) {
  // The search starts at index 5, just after "data:", and semi <= 5 rejects both a missing ';' and
  // an empty type. Example: "data:image/png;base64,AAAA" gives ("image/png", "AAAA").
  const qsizetype semi = v.indexOf(u';', 5);
  if (semi <= 5 || !QStringView(v).mid(semi).startsWith(QLatin1String(";base64,"))) return std::nullopt;
  QString data = v.mid(semi + 8);
  // One trailing newline is tolerated. Any other line break rejects the URL, and inlineImages then
  // leaves it untouched.
  if (data.endsWith(u'\n')) data.chop(1);
  if (data.contains(u'\n')) return std::nullopt;
  return std::make_pair(v.mid(5, semi - 5), data);
}

// A file as it was read: a regular file or not, and its bytes when they could be read.
struct LocalFile {
  // exists without data marks a regular file that could not be opened or fully read. Callers throw
  // for that case but skip a file that does not exist.
  bool exists = false;
  std::optional<QByteArray> data;
  QDateTime modified;
};

LocalFile readLocalNow(const QString &path) {
  LocalFile f;
  const QFileInfo info(path);
  if (!info.isFile()) return f;  // missing, a folder, a pipe or a device
  f.exists = true;
  f.modified = info.lastModified();
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return f;
  QByteArray bytes = file.readAll();
  // Bytes are kept only when the read ended without error, so partial content never reaches the
  // message.
  if (file.error() == QFileDevice::NoError) f.data = std::move(bytes);
  return f;
}

QCoro::Task<LocalFile> readLocal(QString path) {
  // Runs the blocking read through QtConcurrent::run, so the awaiting coroutine's thread is not
  // held while the file is read.
  co_return co_await QtConcurrent::run(readLocalNow, path);
}

std::runtime_error unreadableFile(const QString &path) {
  return std::runtime_error(tr(QStringLiteral("Impossible de lire le fichier : ") + path,
                               QStringLiteral("Cannot read the file: ") + path)
                                .toStdString());
}

QString withoutFileScheme(QString path) {
#ifdef _WIN32
  const QLatin1String scheme("file:///");
#else
  const QLatin1String scheme("file://");  // keeps the leading "/" of the absolute path
#endif
  if (path.startsWith(QLatin1String("file:///"))) path.remove(0, scheme.size());
  return path;
}

// Entities are undone before the scheme is stripped, which gives the same form insertedPictures
// produces from the editor's embeds.
QString localPathOf(const QString &src) { return withoutFileScheme(unescapedAttribute(src)); }

QString imageTypeOf(const QString &path) {
  QString ext = QFileInfo(path).suffix().toLower();
  // The lower-cased extension becomes the subtype: "JPG" and "jpg" both give image/jpeg, and "png"
  // gives image/png.
  if (ext == u"jpg") ext = QStringLiteral("jpeg");
  return QStringLiteral("image/") + ext;
}

QString contentIdFor(int counter) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The counter keeps ids distinct within one message even when the clock has not moved between
  // calls. Example: counter 2 gives "img2.<microseconds>@velun".
  return QStringLiteral("img%1.%2@velun").arg(counter).arg(micros);
}

// The recipients as typed, each one the message can carry; else the first that it cannot is
// named in the user's language.
QList<MailAddress> checkedRecipients(QList<MailAddress> list) {
  // Throws on the first address MimeBuilder cannot write, quoting it trimmed. Otherwise the list
  // comes back unchanged, an empty one included.
  for (const MailAddress &a : list)
    if (!MimeBuilder::canWriteAddress(a.address))
      throw std::runtime_error(tr(QStringLiteral("« %1 » n'est pas une adresse valide."),
                                  QStringLiteral("“%1” is not a valid address."))
                                   .arg(a.address.trimmed())
                                   .toStdString());
  return list;
}

QString quoteDate(const MimeMessage *source) {
  const std::optional<QDateTime> date = source ? source->date() : std::nullopt;
  // A missing source, a missing date and an invalid date are all written as the word "null" in the
  // quote header.
  if (!date || !date->isValid()) return QStringLiteral("null");
  return date->toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

// The quote header; `html` escapes the sender and the subject.
QString quoteHeader(const Msg &orig, bool forward, bool html) {
  const std::optional<MailAddress> sender = orig.sender();
  const QString name = sender ? fmtAddr(*sender) : QString();
  const QString date = quoteDate(orig.mime.get());
  // Only the sender and the subject pass through escape; the formatted date holds no markup
  // characters.
  auto text = [html](const QString &s) { return html ? escape(s) : s; };
  // The forward header always separates its lines with "<br>", and buildMessage turns them into
  // newlines for the plain part. The reply header is a single line.
  if (forward)
    return QStringLiteral("---------- ") + tr(QStringLiteral("Message transféré"), QStringLiteral("Forwarded message")) +
           QStringLiteral(" ----------<br>") + tr(QStringLiteral("De"), QStringLiteral("From")) +
           QStringLiteral(" : ") + text(name) + QStringLiteral("<br>") + tr(QStringLiteral("Date"), QStringLiteral("Date")) +
           QStringLiteral(" : ") + date + QStringLiteral("<br>") + tr(QStringLiteral("Objet"), QStringLiteral("Subject")) +
           QStringLiteral(" : ") + text(orig.subject()) + QStringLiteral("<br>");
  return tr(QStringLiteral("Le"), QStringLiteral("On")) + u' ' + date + QStringLiteral(", ") + text(name) + u' ' +
         tr(QStringLiteral("a écrit"), QStringLiteral("wrote")) + QStringLiteral(" :");
}

QCoro::Task<void> addForwardedAttachments(MimeBuilder *builder, MsgPtr orig, MimeMessagePtr source) {
  QList<MimePart> parts;
  try {
    // A MimeError while listing the source's parts means no attachment is forwarded; the build
    // itself does not fail.
    parts = source->attachments();
  } catch (const MimeError &) {
    parts.clear();  // structure unknown: nothing is listed as attached
  }
  for (const MimePart &part : parts) {
    std::optional<QByteArray> content;
    // Content already present in the parsed source is used directly. Otherwise the part is fetched
    // through the hub, and a part that still has no content is left out.
    if (part.contentPresent()) content = part.content();
    if (!content) {
      const std::optional<MimePart> fetched = co_await MailHub::instance().loadPart(orig, part.fetchId());
      if (fetched) content = fetched->content();
    }
    if (!content) continue;
    // The original structure parameters are passed along with the name, type and bytes.
    builder->addForwarded(part.fileName(), part.mediaType(), *content, part.structure().params);
  }
}

}  // namespace

// Example: "AW: Plan" is returned as it is, "[team] Re: Plan" becomes "Re: Plan", and "Plan"
// becomes "Re: Plan". Only the text before the first colon is examined, so a prefix later in the
// subject does not count.
QString replySubject(const QString &subject) {
  const qsizetype colon = subject.indexOf(u':');
  if (colon >= 0) {
    if (replyPrefixes().contains(subject.left(colon))) return subject;
    // The bracketed tag must open the subject and close before the colon. The text between ']' and
    // ':' is trimmed before the lookup.
    const qsizetype close = subject.indexOf(u']');
    if (subject.startsWith(u'[') && close >= 0 && close < colon &&
        replyPrefixes().contains(subject.mid(close + 1, colon - close - 1).trimmed()))
      return subject.mid(close + 1).trimmed();
  }
  return QStringLiteral("Re: ") + subject;
}

References referencesOf(const MimeMessage &source) {
  const QString id = source.messageId().trimmed();
  const QString refs = source.references().trimmed();
  // Example: id "<a@x>" with References "<p@x>" gives In-Reply-To "<a@x>" and References "<p@x>
  // <a@x>". Without a Message-Id, In-Reply-To is empty and References stay as they were.
  if (id.isEmpty()) return {QString(), refs};
  return {id, refs.isEmpty() ? id : refs + u' ' + id};
}

ReplyStart prepareReply(const MimeMessage &source, const MailAddress &own, bool replyAll) {
  ReplyStart r;
  if (const std::optional<QString> subject = source.subject()) r.subject = replySubject(*subject);
  // RFC 5322 3.6.2: Reply-To, else From. Sender is who posted it (a list's bounce address).
  QList<MailAddress> senders = source.replyTo();
  if (senders.isEmpty()) senders = source.from();
  const QList<MailAddress> to = source.to();
  const QList<MailAddress> cc = source.cc();
  const QString me = own.address.toLower();
  // The account's address is looked for among the senders, then To, then Cc, so `from` keeps the
  // spelling and name the source used for it.
  const std::optional<MailAddress> mine = findOwn(me, {&senders, &to, &cc});
  r.from = mine.value_or(own);
  if (replyAll) {
    // Reply to all joins the senders and To into `to` and keeps Cc as Cc, with the account's own
    // address removed from all three.
    r.to = withoutOwn(senders, me) + withoutOwn(to, me);
    r.cc = withoutOwn(cc, me);
  } else {
    r.to = withoutOwn(senders, me);
    // When the senders are only the account itself, as with the user's own sent message, the
    // original To list is used instead.
    if (r.to.isEmpty()) r.to = withoutOwn(to, me);
  }
  // A message the user sent only to themselves is answered to themselves.
  if (r.to.isEmpty() && r.cc.isEmpty() && mine) r.to = {*mine};
  r.references = referencesOf(source);
  return r;
}

QString escape(const QString &text) {
  QString out;
  out.reserve(text.size());
  for (QChar c : text) {
    if (c == u'&') out += QLatin1String("&amp;");
    else if (c == u'<') out += QLatin1String("&lt;");
    else if (c == u'>') out += QLatin1String("&gt;");
    else out += c;
  }
  return out;
}

QSet<QString> insertedPictures(const rt::Delta &document) {
  QSet<QString> out;
  // Stripping the file scheme gives the form localPathOf produces from a src, so the two can be
  // compared as plain strings.
  for (const QString &image : rt::imagesOf(document)) out.insert(withoutFileScheme(image));
  return out;
}

// The src attributes are walked in document order. A skipped attribute is never cut out, so it
// reaches the output unchanged inside the next copied span. Only replaced attributes advance
// `copied` and the counter, so content ids are numbered 1, 2, ... in order of replacement.
QCoro::Task<InlinedHtml> inlineImages(QString html, qsizetype localEnd, QSet<QString> pictures) {
  InlinedHtml result;
  int counter = 0;
  qsizetype copied = 0;
  for (const SrcMatch &m : srcAttributes(html)) {
    const QString &v = m.value;
    QByteArray bytes;
    QString mediaType;
    if (v.startsWith(QLatin1String("data:"))) {
      const auto parts = splitDataUrl(v);
      // A data URL that is not one-line Base64 is left in the HTML as it is.
      if (!parts) continue;
      const auto decoded = QByteArray::fromBase64Encoding(
          parts->second.toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
      // Invalid Base64 inside a well-formed data URL fails the whole build.
      if (!decoded)
        throw std::runtime_error(tr(QStringLiteral("Image intégrée illisible."),
                                    QStringLiteral("An embedded image cannot be read."))
                                     .toStdString());
      bytes = *decoded;
      mediaType = parts->first;
    } else if (v.startsWith(QLatin1String("http")) || v.startsWith(QLatin1String("cid:"))) {
      // Remote sources and existing cid: references are neither fetched nor changed.
      continue;
    } else {
      if (m.start >= localEnd) continue;  // a path inside quoted mail is never read
      const QString path = localPathOf(v);
      // Only paths the user inserted as pictures are read, and the localEnd check above keeps any
      // src in the quoted original out.
      if (!pictures.contains(path)) continue;
      const LocalFile file = co_await readLocal(path);
      // A missing file keeps its src; an existing file that cannot be read throws just below.
      if (!file.exists) continue;
      if (!file.data) throw unreadableFile(path);
      bytes = *file.data;
      mediaType = imageTypeOf(path);
    }
    const QString cid = contentIdFor(++counter);
    result.html += QStringView(html).mid(copied, m.start - copied);
    // The whole attribute, quotes included, is replaced with a double-quoted cid: reference.
    result.html += QStringLiteral("src=\"cid:") + cid + u'"';
    copied = m.end;
    result.images.append({cid, std::move(bytes), mediaType});
  }
  result.html += QStringView(html).mid(copied);
  co_return result;
}

QCoro::Task<MimeMessagePtr> buildMessage(Draft draft) {
  // The account is looked up again at build time, so an account removed since the draft was made
  // stops the build with an error.
  const AccountPtr account = AccountStore::instance().byId(draft.accountId);
  if (!account)
    throw std::runtime_error(
        tr(QStringLiteral("Compte d'envoi introuvable."), QStringLiteral("The sending account no longer exists."))
            .toStdString());
  const MsgPtr orig = draft.orig;
  const MimeMessagePtr source = orig ? orig->mime : nullptr;

  MimeBuilder builder;
  if (source) {
    const References refs = referencesOf(*source);
    builder.setInReplyTo(refs.inReplyTo);
    builder.setReferences(refs.references);
  }
  builder.setFrom(account->address());
  // Recipients given as addresses, as in a quick reply, skip the parsing of typed text but are
  // checked the same way.
  builder.setTo(checkedRecipients(draft.toAddresses ? *draft.toAddresses : parseAddresses(draft.to)));
  builder.setCc(checkedRecipients(parseAddresses(draft.cc)));
  builder.setBcc(checkedRecipients(parseAddresses(draft.bcc)));
  builder.setSubject(draft.subject);

  QString html, plain;
  if (draft.html) {
    // An empty rich document is rendered as a single newline, so deltaToHtml and plainText always
    // get a document to work on.
    const rt::Delta doc = draft.delta.isEmpty() ? rt::Delta{rt::DeltaOp::textOp(QStringLiteral("\n"))} : draft.delta;
    html = rt::deltaToHtml(doc);
    plain = rt::plainText(doc);
  } else {
    plain = draft.text;
    // A plain draft also gets an HTML part: the escaped text inside a pre-wrap div keeps its line
    // breaks.
    html = QStringLiteral("<div style=\"white-space:pre-wrap;font-family:Segoe UI,Arial,sans-serif\">") +
           escape(plain) + QStringLiteral("</div>");
  }

  const QString &signature = account->signature;
  // A signature made only of blanks is left out.
  if (draft.withSignature && !signature.trimmed().isEmpty()) {
    QString plainSig;
    if (account->signatureHtml) {
      // An HTML signature goes into the HTML part unescaped, and plainSignature strips its tags
      // for the plain part. Both parts use the "-- " separator line with its trailing space.
      html += QStringLiteral("<br><div class=\"velun-signature\">-- <br>") + signature + QStringLiteral("</div>");
      plainSig = plainSignature(signature);
    } else {
      html += QStringLiteral("<br><div style=\"white-space:pre-wrap\">-- \n") + escape(signature) +
              QStringLiteral("</div>");
      plainSig = signature;
    }
    plain += QStringLiteral("\n\n-- \n") + plainSig;
  }
  // userEnd marks the end of the user's text and signature. Everything appended after it is the
  // quote, where inlineImages never reads a local file.
  const qsizetype userEnd = html.size();

  if (orig) {
    const std::optional<QString> sourceHtml = source ? source->textHtml() : std::nullopt;
    const QString sourcePlain = source ? source->textPlain().value_or(QString()) : QString();
    // A source without an HTML part is quoted as its escaped plain text inside a pre-wrap div.
    const QString body = sourceHtml ? *sourceHtml
                                    : QStringLiteral("<div style=\"white-space:pre-wrap\">") + escape(sourcePlain) +
                                          QStringLiteral("</div>");
    // Scripts, styles and the head of the original are removed before it is placed inside the
    // blockquote.
    html += QStringLiteral("<br><div>") + quoteHeader(*orig, draft.forward, true) +
            QStringLiteral("</div><blockquote style=\"margin:0 0 0 .8ex;border-left:2px solid #00B8E6;"
                           "padding-left:1ex\">") +
            withoutActiveElements(body) + QStringLiteral("</blockquote>");
    // Every line of the plain original gets "> ", so an empty original still yields one "> " line.
    QStringList quoted = sourcePlain.split(u'\n');
    for (QString &line : quoted) line.prepend(QStringLiteral("> "));
    plain += QStringLiteral("\n\n") +
             quoteHeader(*orig, draft.forward, false).replace(QStringLiteral("<br>"), QStringLiteral("\n")) + u'\n' +
             quoted.join(u'\n');
  }

  // Only rich drafts have inserted pictures, so a plain draft's local srcs are never read.
  const QSet<QString> pictures = draft.html ? insertedPictures(draft.delta) : QSet<QString>();
  const InlinedHtml inlined = co_await inlineImages(html, userEnd, pictures);
  builder.setText(plain, QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\"></head>"
                                        "<body style=\"font-family:Segoe UI,Arial,sans-serif;font-size:14px\">") +
                             inlined.html + QStringLiteral("</body></html>"));

  const bool forwarding = draft.forward && orig;
  // The message stays simple only with no inline images, no attached files and no forwarded source
  // that has attachments. setMixed is called before any part is added.
  const bool simple = inlined.images.isEmpty() && draft.attachments.isEmpty() && !(forwarding && orig->hasAttachments());
  builder.setMixed(!simple);
  for (const InlineImage &img : inlined.images) builder.addInlineImage(img.contentId, img.data, img.mediaType);
  for (const QString &path : draft.attachments) {
    const LocalFile file = co_await readLocal(path);
    // A file removed since it was attached is dropped without error; one that exists but cannot be
    // read fails the build.
    if (!file.exists) continue;
    if (!file.data) throw unreadableFile(path);
    builder.addFile(path, *file.data, file.modified);
  }
  // Forwarded attachments come after the user's files, and only when the source's MIME message is
  // available.
  if (forwarding && source) co_await addForwardedAttachments(&builder, orig, source);
  co_return builder.build();
}

}  // namespace velun::composer
