#include "host/utils.h"

#include <cstring>

namespace host {

bool IsValidUtf8(const std::string &bytes) {
  const auto *s = reinterpret_cast<const unsigned char *>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;  // continuation byte, C0/C1 overlong lead, or beyond U+10FFFF
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;  // overlong
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;                          // surrogate
    if (cp > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

#ifdef _WIN32
// TODO: CommandLineToArgvW(GetCommandLineW()), WideCharToMultiByte with WC_ERR_INVALID_CHARS,
// LocalFree; written with the Windows build.
#else
std::string WideToUtf8(const char *text) {
  if (!text) return {};
  std::string bytes(text, std::strlen(text));
  if (!IsValidUtf8(bytes)) return {};
  return bytes;
}

std::vector<std::string> GetArgumentsUtf8(int argc, const char *const *argv) {
  std::vector<std::string> arguments;
  if (!argv) return arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(WideToUtf8(argv[i]));
  return arguments;
}
#endif

ScaledBounds ScaleForDpi(int x, int y, int width, int height, unsigned dpi) {
  const double scale = dpi / 96.0;
  return {static_cast<int>(x * scale), static_cast<int>(y * scale), static_cast<int>(width * scale),
          static_cast<int>(height * scale)};
}

}  // namespace host
