#include "platform/mail/mime/gmime_support.h"

#include "platform/mail/mime/mime_text.h"

namespace platform::mail {

QString decodeEncodedWords(const QByteArray &raw) { return gm::decodeUnstructured(raw); }

QList<QPair<QString, QString>> decodeMimeParameters(const QList<QPair<QByteArray, QByteArray>> &raw) {
  gm::ensureInit();
  // Written back as one parameter list and read by GMime, which knows every RFC 2231 form.
  QByteArray text;
  for (const auto &[name, value] : raw) {
    QByteArray n;
    for (char c : name)
      if (c > 32 && c < 127 && c != '=' && c != ';' && c != '"') n += c;
    if (n.isEmpty()) continue;
    QByteArray v;
    for (char c : value) {
      if (c == '\r' || c == '\n') continue;
      if (c == '"' || c == '\\') v += '\\';
      v += c;
    }
    // Extended values (name*) are tokens; quoting them would hide the charset.
    const bool extended = n.endsWith('*');
    bool token = extended;
    if (extended)
      for (char c : v)
        if (c <= 32 || c >= 127 || c == '"' || c == ';' || c == '\\') token = false;
    text += "; " + n + '=' + (token ? v : '"' + v + '"');
  }
  QList<QPair<QString, QString>> out;
  if (text.isEmpty()) return out;
  GMimeParamList *list = g_mime_param_list_parse(gm::parserOptions(), text.constData() + 2);
  if (!list) return out;
  const int n = g_mime_param_list_length(list);
  for (int i = 0; i < n; ++i) {
    GMimeParam *p = g_mime_param_list_get_parameter_at(list, i);
    out.append({gm::str(g_mime_param_get_name(p)).toLower(), gm::oneLine(gm::str(g_mime_param_get_value(p)))});
  }
  g_object_unref(list);
  return out;
}

}  // namespace platform::mail
