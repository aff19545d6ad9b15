/*
 * Turns raw header bytes into text. The two public decoders hand straight to the gm helpers.
 * decodeMimeParameters groups raw name/value pairs by base name (cleaned, lower-cased, cut at the
 * first '*'), keeping one plain value and a list of RFC 2231 sections for each. When all pairs are
 * read, each name yields its joined sections if it has any, else its plain value, in order of
 * first appearance.
 */
#include "platform/mail/mime/gmime_support.h"

#include "platform/mail/mime/mime_text.h"

#include <algorithm>

namespace platform::mail {

QString decodeRawText(QByteArrayView raw) { return gm::decodeText(raw, QByteArray()); }

QString decodeEncodedWords(const QByteArray &raw) { return gm::decodeUnstructured(raw); }

namespace {

// One section of an RFC 2231 value: "name*<index>" (plain) or "name*<index>*" (encoded).
struct Section {
  int index = 0;
  bool encoded = false;
  QByteArray value;
};

struct Param {
  QByteArray name;
  QString plain;
  QList<Section> sections;
};

// RFC 2231 3-4: the sections in order, percent-decoded where marked; the first encoded one
// carries charset'language'.
QString joinSections(QList<Section> sections) {
  // Stable, so sections sharing an index stay in arrival order.
  std::stable_sort(sections.begin(), sections.end(),
                   [](const Section &a, const Section &b) { return a.index < b.index; });
  QByteArray charset, bytes;
  for (qsizetype k = 0; k < sections.size(); ++k) {
    QByteArray value = sections[k].value;
    if (!sections[k].encoded) {
      bytes += value;
      continue;
    }
    // Only the first section after sorting may carry charset'language'; without two quotes its
    // whole value is percent-decoded and no charset is passed.
    if (k == 0) {
      const qsizetype q1 = value.indexOf('\'');
      const qsizetype q2 = q1 < 0 ? -1 : value.indexOf('\'', q1 + 1);
      if (q2 > 0) {
        charset = value.left(q1);
        value = value.mid(q2 + 1);
      }
    }
    bytes += QByteArray::fromPercentEncoding(value);
  }
  bytes.replace("\r", "").replace("\n", "");
  return gm::decodeText(bytes, charset);
}

}  // namespace

QList<QPair<QString, QString>> decodeMimeParameters(const QList<QPair<QByteArray, QByteArray>> &raw) {
  QList<Param> params;
  for (const auto &[rawName, value] : raw) {
    QByteArray name;
    for (char c : rawName)
      if (c > 32 && c < 127 && c != '=' && c != ';' && c != '"') name += char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    const qsizetype star = name.indexOf('*');
    const QByteArray base = star < 0 ? name : name.left(star);
    if (base.isEmpty()) continue;
    Section section;
    if (star >= 0) {
      QByteArray tail = name.mid(star + 1);  // "", "0", "0*", "1"
      if (tail.isEmpty()) {
        section.encoded = true;
      } else {
        if (tail.endsWith('*')) {
          section.encoded = true;
          tail.chop(1);
        }
        bool ok = false;
        section.index = tail.toInt(&ok);
        // A non-numeric index or one outside 0..999 drops this pair entirely.
        if (!ok || section.index < 0 || section.index > 999) continue;
      }
      section.value = value;
    }
    auto it = std::find_if(params.begin(), params.end(), [&](const Param &p) { return p.name == base; });
    if (it == params.end()) {
      params.append({base, {}, {}});
      it = params.end() - 1;
    }
    // A later plain value replaces an earlier one, while sections accumulate.
    if (star < 0)
      it->plain = decodeEncodedWords(value);
    else
      it->sections.append(std::move(section));
  }
  QList<QPair<QString, QString>> out;
  out.reserve(params.size());
  for (const Param &p : params)
    out.append({QString::fromLatin1(p.name), p.sections.isEmpty() ? p.plain : joinSections(p.sections)});
  return out;
}

}  // namespace platform::mail
