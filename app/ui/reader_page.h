#pragma once
// The reader's page as pure functions of a parsed message: the HTML body with its inline
// images, or the escaped plain text with linked web addresses, in the page template with its
// content-security policy; the counts of remote images and likely trackers; and the texts
// the reader shows around the page.
#include <QColor>
#include <QDateTime>
#include <QString>

#include "platform/mail/mime/mime_message.h"

namespace velun::ui {

struct ReaderPage {
  QString html;
  int remoteImages = 0;
  int trackers = 0;
  // The permissive policy: the web view may fetch remote images, styles and fonts.
  bool allowRemote = false;
};

inline const QString kStrictPolicy = QStringLiteral(
    "default-src 'none'; img-src data: blob:; style-src 'unsafe-inline'; font-src data:");
inline const QString kPermissivePolicy = QStringLiteral(
    "default-src 'none'; img-src * data: blob:; style-src * 'unsafe-inline'; font-src * data:");

// The message has an HTML body that is not blank: it is shown as HTML, on white.
bool hasHtmlBody(const platform::mail::MimeMessage *mime);

// The page for a message (none: an empty plain page). allowRemote: the user allowed remote
// content for it, or images are not blocked. panel: the reader's panel, which a plain page in
// the dark theme paints as its own background (transparent when not given).
ReaderPage makePage(const platform::mail::MimeMessage *mime, bool dark, bool allowRemote,
                    const QColor &panel = QColor());

// Every src="cid:..." whose part exists, is an image and has content becomes a data: URL.
QString inlineImages(const QString &html, const platform::mail::MimeMessage &mime);
// The mail's own meta elements, and with remote content blocked its link elements, made inert:
// the page's policy does not reach a refresh to another address or a resource hint, which
// connects to a host without fetching anything.
QString disarmBody(const QString &html, bool allowRemote);
// Escaped text with each web address as a link, inside <div class="plain">.
QString plainBody(const QString &text);
// Remote image tags of a page body, and how many of them look like trackers.
struct RemoteCount {
  int images = 0;
  int trackers = 0;
};
RemoteCount countRemoteImages(const QString &body);
QString pageTemplate(const QString &policy, const QString &background, const QString &text, const QString &link,
                     const QString &body);

// "n image(s) distante(s) bloquée(s)", or with trackers "t traqueur(s) et n image(s) bloqués".
QString bannerText(int remoteImages, int trackers);

// "512 o", "3 Ko", "1.5 Mo" in both languages.
QString _size(qint64 bytes);
// "5 mars 2026, 09:07" / "March 5, 2026, 09:07", in local time.
QString _fullDate(const QDateTime &date);

}  // namespace velun::ui
