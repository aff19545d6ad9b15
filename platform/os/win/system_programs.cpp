/*
 * Builds paths into the Windows system folder and decodes console output with Win32 calls.
 */
#include "platform/os/win/system_programs.h"

#include <windows.h>

namespace platform::os::win {

std::wstring systemProgramPath(std::wstring_view file) {
  wchar_t buffer[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(buffer, MAX_PATH);
  // A result of MAX_PATH or more means the buffer was too small, so nothing usable was written.
  if (n == 0 || n >= MAX_PATH) return {};
  return std::wstring(buffer, n) + L"\\" + std::wstring(file);
}

std::wstring fromConsoleCodePage(std::string_view bytes) {
  if (bytes.empty()) return {};
  // The first call measures the UTF-16 length; the second converts into a buffer of exactly that
  // size.
  const int n = ::MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), int(bytes.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(size_t(n), L'\0');
  ::MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), int(bytes.size()), wide.data(), n);
  return wide;
}

}  // namespace platform::os::win
