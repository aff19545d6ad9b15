/*
 * Wraps CryptProtectData and CryptUnprotectData for the current user. The functions are resolved
 * once by name from crypt32.dll and kernel32.dll, loaded from the system folder only. run picks
 * either call by its flag and passes a copy of the input, since the blob needs a mutable pointer.
 * It wipes that copy and the returned buffer, then frees the latter with LocalFree.
 */
#include "platform/os/win/user_protection.h"

#include <windows.h>
#include <wincrypt.h>

namespace platform::os::win {

namespace {

using ProtectFn = BOOL(WINAPI *)(DATA_BLOB *, LPCWSTR, DATA_BLOB *, PVOID, CRYPTPROTECT_PROMPTSTRUCT *, DWORD,
                                 DATA_BLOB *);
using UnprotectFn = BOOL(WINAPI *)(DATA_BLOB *, LPWSTR *, DATA_BLOB *, PVOID, CRYPTPROTECT_PROMPTSTRUCT *, DWORD,
                                   DATA_BLOB *);
using LocalFreeFn = HLOCAL(WINAPI *)(HLOCAL);

struct Calls {
  ProtectFn protect = nullptr;
  UnprotectFn unprotect = nullptr;
  LocalFreeFn localFree = nullptr;
};

// Looked up once; the libraries stay loaded for the process's life.
const Calls &calls() {
  static const Calls loaded = [] {
    Calls c;
    HMODULE crypt32 = ::LoadLibraryExW(L"crypt32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    HMODULE kernel32 = ::LoadLibraryExW(L"kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    // If either library fails to load, every pointer stays null and run returns nullopt on every
    // call.
    if (!crypt32 || !kernel32) return c;
    c.protect = reinterpret_cast<ProtectFn>(reinterpret_cast<void *>(::GetProcAddress(crypt32, "CryptProtectData")));
    c.unprotect =
        reinterpret_cast<UnprotectFn>(reinterpret_cast<void *>(::GetProcAddress(crypt32, "CryptUnprotectData")));
    c.localFree = reinterpret_cast<LocalFreeFn>(reinterpret_cast<void *>(::GetProcAddress(kernel32, "LocalFree")));
    return c;
  }();
  return loaded;
}

std::optional<std::string> run(std::string_view in, bool protect) {
  const Calls &c = calls();
  // Only the pointer for the requested direction is required, so protecting still works when the
  // unprotect lookup failed.
  if (!c.localFree || !(protect ? bool(c.protect) : bool(c.unprotect))) return std::nullopt;
  std::string copy(in);
  DATA_BLOB input{DWORD(copy.size()), reinterpret_cast<BYTE *>(copy.data())};
  DATA_BLOB output{0, nullptr};
  // CRYPTPROTECT_UI_FORBIDDEN makes the call fail rather than show a prompt.
  const BOOL ok = protect
                      ? c.protect(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output)
                      : c.unprotect(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output);
  ::SecureZeroMemory(copy.data(), copy.size());
  if (!ok) return std::nullopt;
  // The bytes are copied into a std::string before the Windows buffer is wiped and freed, so the
  // result outlives LocalFree.
  std::string result(reinterpret_cast<const char *>(output.pbData), output.cbData);
  ::SecureZeroMemory(output.pbData, output.cbData);
  c.localFree(output.pbData);
  return result;
}

}  // namespace

std::optional<std::string> protectForUser(std::string_view clear) { return run(clear, true); }
std::optional<std::string> unprotectForUser(std::string_view blob) { return run(blob, false); }

}  // namespace platform::os::win
