// The system programs the app runs by their absolute path, and the program's own resources.
#include <windows.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/os/win/system_programs.h"
#include "platform/os/windows_commands.h"
#include "tests/windows/check.h"

using namespace platform::os::win;

namespace {

struct Run {
  // False when the pipe or the process could not be created; out then stays empty.
  bool started = false;
  DWORD exitCode = 0;
  // Holds standard output and standard error together, since both go to the same pipe.
  std::string out;
};

// Runs the program with its arguments quoted the program's way; standard output captured.
Run run(const std::wstring &program, const std::vector<std::wstring> &arguments) {
  Run r;
  std::vector<std::u16string> args;
  // Each wchar_t is copied as one char16_t, which is exact because wchar_t is 16 bits on Windows.
  for (const std::wstring &a : arguments) args.emplace_back(a.begin(), a.end());
  const std::u16string line16 = platform::os::windowsCommandLine(std::u16string(program.begin(), program.end()), args);
  std::wstring line(line16.begin(), line16.end());
  // Both pipe ends are created inheritable; the read end is then made non-inheritable so only the
  // write end reaches the child.
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return r;
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  PROCESS_INFORMATION pi{};
  // Handle inheritance must be on for the child to receive the pipe as its standard handles; the
  // application path is given apart, so the command line only supplies argv.
  r.started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                               nullptr, &si, &pi) != 0;
  ::CloseHandle(writeEnd);
  if (r.started) {
    // Output is drained before waiting, so a child writing more than the pipe buffer holds is not
    // blocked while the parent waits for it.
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) r.out.append(buffer, got);
    ::WaitForSingleObject(pi.hProcess, 60000);
    ::GetExitCodeProcess(pi.hProcess, &r.exitCode);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
  ::CloseHandle(readEnd);
  return r;
}

// Lowers each character with towlower, so path and hex comparisons ignore letter case.
std::wstring lower(std::wstring s) {
  for (wchar_t &c : s) c = wchar_t(::towlower(c));
  return s;
}

}  // namespace

TEST_CASE("reg runs from the system folder and answers the profile query") {
  const std::wstring reg = systemProgramPath(L"reg.exe");
  REQUIRE(!reg.empty());
  // 17 is the length of "\system32\reg.exe"; the size check comes first because substr with a
  // start past the end throws.
  CHECK(lower(reg).size() > 17 && lower(reg).substr(lower(reg).size() - 17) == L"\\system32\\reg.exe");
  CHECK(::GetFileAttributesW(reg.c_str()) != INVALID_FILE_ATTRIBUTES);

  const std::wstring profile =
      L"HKCU\\Software\\Microsoft\\Office\\16.0\\Outlook\\Profiles\\Outlook\\9375CFF0413111d3B88A00104B2A6676\\00000002";
  // "zoe@example.org" in UTF-16LE, as Outlook stores it.
  const Run add = run(reg, {L"add", profile, L"/v", L"Email", L"/t", L"REG_BINARY", L"/d",
                            L"7a006f00650040006500780061006d0070006c0065002e006f0072006700", L"/f"});
  // The add writes a REG_BINARY value named Email, /f overwriting any earlier one without a
  // prompt.
  REQUIRE(add.started);
  CHECK(add.exitCode == 0);
  // wine's reg has no /f search: the keys are listed with /s alone here.
  const Run list = run(reg, {L"query", L"HKCU\\Software\\Microsoft\\Office\\16.0\\Outlook\\Profiles", L"/s"});
  // /s lists every key below Profiles recursively; the check only needs the new subkey's parent
  // path to appear.
  REQUIRE(list.started);
  CHECK(list.exitCode == 0);
  // reg writes in the console code page, so its bytes are decoded before searching wide text.
  const std::wstring text = fromConsoleCodePage(list.out);
  CHECK(text.find(L"HKEY_CURRENT_USER\\Software\\Microsoft\\Office\\16.0\\Outlook\\Profiles\\Outlook\\") !=
        std::wstring::npos);
  const Run values = run(reg, {L"query", profile});
  REQUIRE(values.started);
  // Matches one value line: leading whitespace, the name, the type after REG_, then the data
  // token, which may be empty; e.g. "    Email    REG_BINARY    7A00" gives "Email", "BINARY" and
  // "7A00".
  const std::wregex line(LR"(^\s+(.+?)\s+REG_(BINARY|SZ|DWORD)\s+(\S*))");
  bool found = false;
  const std::wstring valueText = fromConsoleCodePage(values.out);
  size_t start = 0;
  // Splits on '\n'; the '\r' left at each line end never joins the data token, since \S* stops at
  // it.
  while (start < valueText.size()) {
    size_t end = valueText.find(L'\n', start);
    if (end == std::wstring::npos) end = valueText.size();
    std::wsmatch m;
    const std::wstring one = valueText.substr(start, end - start);
    if (std::regex_search(one, m, line) && m[1] == L"Email") {
      found = true;
      CHECK(m[2] == L"BINARY");
      // Lowered so the letter case in which reg prints hex digits doesn't matter.
      CHECK(lower(m[3]) == L"7a006f00650040006500780061006d0070006c0065002e006f0072006700");
    }
    start = end + 1;
  }
  CHECK(found);
  // Removes the whole Office key written above; the result isn't checked.
  run(reg, {L"delete", L"HKCU\\Software\\Microsoft\\Office", L"/f"});
}

TEST_CASE("console text is decoded in the console's code page") {
  CHECK(fromConsoleCodePage("").empty());
  // Plain ASCII with CRLF must come back unchanged.
  CHECK(fromConsoleCodePage("HKEY_CURRENT_USER\\x\r\n") == L"HKEY_CURRENT_USER\\x\r\n");
}

TEST_CASE("the program carries its icon group, manifest and numeric version") {
  // Loaded as a data file and image resource, so none of the program's code runs.
  HMODULE program = ::LoadLibraryExW(VELUN_PROGRAM_W, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  REQUIRE(program != nullptr);
  HRSRC group = ::FindResourceW(program, MAKEINTRESOURCEW(101), RT_GROUP_ICON);
  REQUIRE(group != nullptr);
  // An icon group starts with three WORDs, reserved, type and count, so dir[2] is the number of
  // images in the group.
  const auto *dir = static_cast<const WORD *>(::LockResource(::LoadResource(program, group)));
  REQUIRE(dir != nullptr);
  CHECK(dir[2] == 7);  // idCount
  HRSRC manifest = ::FindResourceW(program, MAKEINTRESOURCEW(1), RT_MANIFEST);
  REQUIRE(manifest != nullptr);
  // The manifest resource isn't null-terminated, so its length comes from SizeofResource.
  const std::string text(static_cast<const char *>(::LockResource(::LoadResource(program, manifest))),
                         ::SizeofResource(program, manifest));
  // Checks per-monitor DPI awareness, the asInvoker execution level and one GUID in the manifest
  // text.
  CHECK(text.find("PerMonitorV2") != std::string::npos);
  CHECK(text.find("asInvoker") != std::string::npos);
  CHECK(text.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}") != std::string::npos);
  ::FreeLibrary(program);

  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(VELUN_PROGRAM_W, &ignored);
  REQUIRE(size > 0);
  std::vector<char> info(size);
  REQUIRE(::GetFileVersionInfoW(VELUN_PROGRAM_W, 0, size, info.data()));
  VS_FIXEDFILEINFO *fixed = nullptr;
  UINT length = 0;
  REQUIRE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void **>(&fixed), &length));
  // MAKELONG takes the low word first: MS = MAKELONG(0, 1) reads as 1.0 and LS = MAKELONG(65061,
  // 3) as 3.65061, so the numeric version is 1.0.3.65061.
  CHECK(fixed->dwFileVersionMS == MAKELONG(0, 1) && fixed->dwFileVersionLS == MAKELONG(65061, 3));
  CHECK(fixed->dwProductVersionMS == MAKELONG(0, 1) && fixed->dwProductVersionLS == MAKELONG(65061, 3));
  wchar_t *product = nullptr;
  // The string version is checked apart because it carries a "+" suffix that the four numbers
  // can't hold.
  REQUIRE(::VerQueryValueW(info.data(), L"\\StringFileInfo\\040904e4\\ProductVersion",
                           reinterpret_cast<void **>(&product), &length));
  CHECK(std::wstring(product) == L"1.0.3+2026110501");
}

int main() { return wintest::runAll(); }
