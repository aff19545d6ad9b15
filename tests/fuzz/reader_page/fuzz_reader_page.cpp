// libFuzzer target: the reader's page from a mail's HTML (the input as the body of an HTML
// message, its inline image parts from a fixed multipart around it) or, when the input is a
// whole message, from that. Beside not crashing, with remote content blocked:
// - the page's own strict policy comes first, before anything of the mail;
// - no remote address survives where that policy does not reach: a refresh of the page, a
//   link element (resource hints connect and resolve without the policy), a prefetch switch.
#include <cstddef>
#include <cstdint>

#include "app/ui/reader_page.h"
#include "platform/mail/mime/mime_message.h"
#include "tests/fuzz/support/fuzz_support.h"
#include "tests/fuzz/support/html_scan.h"

using namespace platform::mail;
using fuzzsupport::check;

namespace {

// The address a meta refresh goes to ("5; url=...", "0,URL='...'", "0 http://..."), as the
// shared declarative refresh steps of the HTML standard read it; "" when there is none.
QString refreshTarget(const QString &content) {
  const auto space = [](QChar c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\f' || c == u'\r'; };
  qsizetype p = 0;
  const qsizetype n = content.size();
  while (p < n && space(content[p])) ++p;
  const qsizetype time = p;
  while (p < n && (content[p].isDigit() || content[p] == u'.')) ++p;
  if (p == time) return {};
  while (p < n && space(content[p])) ++p;
  if (p < n && (content[p] == u';' || content[p] == u',')) ++p;
  while (p < n && space(content[p])) ++p;
  if (content.mid(p, 3).compare(QLatin1String("url"), Qt::CaseInsensitive) == 0) {
    qsizetype q = p + 3;
    while (q < n && space(content[q])) ++q;
    if (q < n && content[q] == u'=') {
      p = q + 1;
      while (p < n && space(content[p])) ++p;
    }
  }
  QString url = content.mid(p);
  if (url.startsWith(u'"') || url.startsWith(u'\'')) {
    const QChar quote = url[0];
    url = url.mid(1);
    const qsizetype close = url.indexOf(quote);
    if (close >= 0) url.truncate(close);
  }
  return url;
}

void checkBlockedPage(const velun::ui::ReaderPage &page, const QString &what) {
  const QString head = QStringLiteral(R"(<!doctype html><html><head><meta charset="utf-8">)") + u'\n' +
                       QStringLiteral(R"(<meta http-equiv="Content-Security-Policy" content=")") +
                       velun::ui::kStrictPolicy + QStringLiteral(R"(">)");
  check(!page.allowRemote && page.html.startsWith(head), "the strict policy is not the page's first word", what);
  const QList<fuzzsupport::HtmlTag> tags = fuzzsupport::startTags(page.html);
  for (qsizetype i = 0; i < tags.size(); ++i) {
    const fuzzsupport::HtmlTag &t = tags[i];
    if (t.name == u"meta" && i > 1) {
      const QString equiv = t.value(QStringLiteral("http-equiv")).trimmed().toLower();
      const QString content = t.value(QStringLiteral("content"));
      check(!(equiv == u"refresh" && fuzzsupport::isRemoteUrl(refreshTarget(content))),
            "a refresh to a remote address survives", what);
      check(!(equiv == u"x-dns-prefetch-control" && content.trimmed().toLower() == u"on"),
            "the mail turns prefetching on", what);
    }
    if (t.name == u"link")
      check(!fuzzsupport::isRemoteUrl(t.value(QStringLiteral("href"))) &&
                !fuzzsupport::isRemoteUrl(t.value(QStringLiteral("imagesrcset"))),
            "a link element to a remote address survives", what);
  }
}

MimeMessagePtr htmlMessage(const QByteArray &html) {
  const QByteArray raw = "From: a@example.org\r\nSubject: page\r\nMIME-Version: 1.0\r\n"
                         "Content-Type: multipart/related; boundary=\"b\"\r\n\r\n"
                         "--b\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
                         html +
                         "\r\n--b\r\nContent-Type: image/png\r\nContent-ID: <logo@x>\r\n"
                         "Content-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n--b--\r\n";
  return MimeMessage::parse(raw);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzzsupport::initApp(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
  QList<MimeMessagePtr> messages;
  try {
    messages << htmlMessage(input);
  } catch (const MimeError &) {
  }
  if (input.contains(':')) {
    try {
      messages << MimeMessage::parse(input);
    } catch (const MimeError &) {
    }
  }
  for (const MimeMessagePtr &m : messages) {
    const bool dark = size && (data[0] & 1);
    const velun::ui::ReaderPage blocked = velun::ui::makePage(m.get(), dark, false);
    checkBlockedPage(blocked, QString::fromUtf8(input.left(2000)));
    const velun::ui::ReaderPage allowed = velun::ui::makePage(m.get(), dark, true);
    check(allowed.allowRemote && allowed.remoteImages == blocked.remoteImages && allowed.trackers == blocked.trackers,
          "allowing remote content changed the counts");
    check(blocked.trackers <= blocked.remoteImages, "more trackers than remote images");
  }
  return 0;
}
