/*
 * Finds a UTF-16LE key followed by a NUL unit in raw bytes and returns the NUL-terminated UTF-16
 * value after the padding.
 */
#include "platform/os/version_scan.h"

#include <cstring>

namespace platform::os {

std::optional<std::u16string> findVersionString(std::string_view bytes, std::u16string_view key) {
  std::string pattern;
  for (char16_t c : key) {
    pattern.push_back(char(c & 0xff));
    pattern.push_back(char(c >> 8));
  }
  pattern.append(2, '\0');
  auto unitAt = [&](size_t i) {
    return char16_t(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
  };
  for (size_t at = bytes.find(pattern); at != std::string_view::npos; at = bytes.find(pattern, at + 1)) {
    // A match at an odd offset straddles two code units and is skipped; the search resumes one
    // byte further on.
    if (at % 2 != 0) continue;
    size_t q = at + pattern.size();
    while (q + 1 < bytes.size() && unitAt(q) == 0) q += 2;
    std::u16string value;
    while (q + 1 < bytes.size() && unitAt(q) != 0) {
      value.push_back(unitAt(q));
      q += 2;
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace platform::os
