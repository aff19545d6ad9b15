/*
 * Turns the command line into UTF-8 strings and scales window bounds for DPI. On Windows the
 * arguments come from the process's wide command line and the system converts them, and an
 * unpaired surrogate empties the argument. Elsewhere the argv bytes pass only if IsValidUtf8
 * accepts them. Either way an argument that fails becomes "" and keeps its place.
 */
#include "host/utils.h"

#include <cstring>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <io.h>
#include <ios>

#include "host/win/engine_view.h"
#endif

namespace host {

// Reads a lead byte, gathers its continuation bits, then rejects overlong, surrogate and
// out-of-range values. For example, C3 A9 gives 0x03 << 6 | 0x29 = 0xE9 and passes, ED A0 80 gives
// 0xD800 and fails, and F4 90 80 80 gives 0x110000 and fails. An empty string is valid.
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
    // A sequence cut short by the end of the string fails.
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
std::string WideToUtf8(const wchar_t *text) {
  if (!text) return {};
  // WC_ERR_INVALID_CHARS: an unpaired surrogate fails the call instead of becoming U+FFFD.
  const int size = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
  // The size counts the terminator, so 1 means an empty text and 0 a failed conversion.
  if (size <= 1) return {};
  const int wanted = size - 1;
  std::string bytes(size_t(wanted), '\0');
  // The explicit length leaves the terminator out, so exactly wanted bytes are written.
  const int written = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, int(std::wcslen(text)),
                                            bytes.data(), wanted, nullptr, nullptr);
  if (written == 0) return {};
  return bytes;
}

void AttachDebugConsole() {
  if (!::AllocConsole()) return;
  FILE *unused = nullptr;
  if (::freopen_s(&unused, "CONOUT$", "w", stdout) != 0) ::_dup2(::_fileno(stdout), 1);
  if (::freopen_s(&unused, "CONOUT$", "w", stderr) != 0) ::_dup2(::_fileno(stdout), 2);
  std::ios::sync_with_stdio(true);
  EngineResyncOutputStreams();
}

std::vector<std::string> GetArgumentsUtf8() {
  std::vector<std::string> arguments;
  int count = 0;
  // The count includes the program path; the loop from 1 skips it.
  wchar_t **argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!argv) return arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(WideToUtf8(argv[i]));
  ::LocalFree(argv);
  return arguments;
}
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
  // Index 0 is the program name; a null argv gives no arguments.
  for (int i = 1; i < argc; ++i) arguments.push_back(WideToUtf8(argv[i]));
  return arguments;
}
#endif

// Truncates toward zero. At 144 dpi the scale is 1.5: width 1280 becomes 1920, x 10 becomes 15,
// and x -3 becomes -4.5, then -4.
ScaledBounds ScaleForDpi(int x, int y, int width, int height, unsigned dpi) {
  const double scale = dpi / 96.0;
  return {static_cast<int>(x * scale), static_cast<int>(y * scale), static_cast<int>(width * scale),
          static_cast<int>(height * scale)};
}

}  // namespace host
