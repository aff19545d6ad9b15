// libFuzzer target: arbitrary server bytes, fed in pieces, through the response parser and
// every decoder the client applies to what it parses.
#include <cstddef>
#include <cstdint>

#include "platform/mail/imap/imap_decode.h"
#include "platform/mail/imap/imap_parser.h"
#include "platform/mail/imap/modified_utf7.h"

using namespace platform::mail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  ImapResponseParser::Limits limits;
  limits.maxLineLength = 64 * 1024;
  limits.maxLiteralSize = 256 * 1024;
  limits.maxResponseSize = 512 * 1024;
  ImapResponseParser parser(limits);
  const qsizetype chunk = 1 + data[0] % 64;  // the first byte picks how the stream is cut
  const QByteArrayView all(reinterpret_cast<const char *>(data) + 1, qsizetype(size) - 1);
  for (qsizetype at = 0; at < all.size(); at += chunk) {
    parser.feed(all.sliced(at, qMin(chunk, all.size() - at)));
    for (;;) {
      ImapResponse r;
      const auto status = parser.next(&r);
      if (status == ImapResponseParser::Status::Error) return 0;
      if (status == ImapResponseParser::Status::NeedMore) break;
      FetchData f;
      QString why;
      if (r.name == "FETCH") decodeFetch(r, &f, &why);
      if (r.name == "LIST" && r.values.size() >= 3) decodeMailboxName(r.values[2].bytes);
      for (const ImapValue &v : r.values) decodeModifiedUtf7(v.bytes), parseInternalDate(v.bytes);
    }
  }
  return 0;
}
