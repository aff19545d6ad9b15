#pragma once
// Internal to the MIME layer: GMime set-up, ownership and conversions. Include first in a
// source file (GLib headers before Qt's).
#include <gmime/gmime.h>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>
#include <utility>

#include "platform/mail/mime/mime_part.h"

namespace platform::mail {

// Lets the layer's own code fill a MimePart.
struct MimePartAccess {
  static BodyPart &info(MimePart &p) { return p.info_; }
  static QList<QPair<QByteArray, QString>> &headers(MimePart &p) { return p.headers_; }
  static void setContent(MimePart &p, QByteArray c) {
    p.content_ = std::move(c);
    p.present_ = true;
  }
};

}  // namespace platform::mail

namespace platform::mail::gm {

// g_mime_init once per process; every entry point calls it.
void ensureInit();
GMimeParserOptions *parserOptions();  // liberal reading, UTF-8 then Windows-1252 for raw 8-bit
GMimeFormatOptions *writeOptions();   // CRLF line ends

// Owns one GObject reference.
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T *p) : p_(p) {}
  Ref(const Ref &o) : p_(o.p_) { if (p_) g_object_ref(p_); }
  Ref(Ref &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref &operator=(Ref o) { std::swap(p_, o.p_); return *this; }
  ~Ref() { if (p_) g_object_unref(p_); }
  static Ref share(T *p) { if (p) g_object_ref(p); return Ref(p); }
  T *get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T *p_ = nullptr;
};

inline QString str(const char *s) { return s ? QString::fromUtf8(s) : QString(); }
// Takes a g_malloc'ed string.
QString takeStr(char *s);

// A memory stream over a copy of the bytes.
Ref<GMimeStream> streamOf(const QByteArray &bytes);
QByteArray bytesOf(GMimeStream *mem);

GMimeMessage *parseMessage(const QByteArray &raw);  // nullptr when nothing is found
GMimeObject *parsePart(const QByteArray &raw);      // nullptr when nothing is found

// Bytes of text in a charset (none, unknown or Latin-1 labels guessed safely) → UTF-16.
QString decodeText(QByteArrayView bytes, const QByteArray &charset);
// Whether every byte below 0x80 is that ASCII character in the charset (none counts as yes).
// Not so for the 7-bit ones with shift sequences (ISO-2022-*, UTF-7, HZ) nor for UTF-16 and
// UTF-32: those always go through their decoder.
bool asciiMeansAscii(const QByteArray &charset);
// An unstructured header value as written (folded, raw 8-bit allowed) → text. Adjacent
// encoded words of one charset are joined before conversion, so a character split between
// two words survives (RFC 2047 forbids the split; mailers do it anyway).
QString decodeUnstructured(const QByteArray &raw);
// Bare LF (and lone CR) → CRLF.
QByteArray toCrlf(const QByteArray &in);
// Removes CR and LF (a field must stay inside one header line).
QString oneLine(const QString &s);

// A value snapshot of a GMime object at a section number.
MimePart partFrom(GMimeObject *obj, const QString &fetchId, bool withContent);
// partFrom(obj, …, true).text() without the rest of the snapshot.
std::optional<QString> partText(GMimeObject *obj);

}  // namespace platform::mail::gm
