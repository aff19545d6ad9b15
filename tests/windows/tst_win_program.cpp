// velun_mail.exe, built with the stand-in engine, started as a real process: the arguments the
// engine receives, the window shown at the first frame, the exit codes.
#include <windows.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/windows/check.h"

namespace {

struct Outcome {
  // Stays 0xFFFF when the process could not be started, and ends as 0xFFFF after a timeout because
  // the process is then terminated with that code.
  DWORD exitCode = 0xFFFF;
  // Set only when the report holds a "visible" word, so a missing or empty report leaves it false.
  bool reported = false;
  bool visible = false;
  std::vector<std::string> arguments;
};

// Reads two hex digits per character, e.g. "4142" gives "AB"; a last odd digit is dropped, and
// std::stoi throws on a pair that is not hex.
std::string unhex(const std::string &text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(char(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// tail: the command line after the program and the report argument, exactly as written.
Outcome run(const std::wstring &tail) {
  wchar_t temp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, temp);
  // The report is deleted before each start, so a report left by an earlier run can't be read as
  // this run's.
  const std::wstring report = std::wstring(temp) + L"velun-report.txt";
  ::DeleteFileW(report.c_str());
  // The program macro must be a wide string literal, since it is joined to the next literal at
  // compile time; the tail follows after one space only when it is non-empty.
  std::wstring line = L"\"" VELUN_PROGRAM_W L"\" \"--report=" + report + L"\"" + (tail.empty() ? L"" : L" " + tail);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  Outcome outcome;
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return outcome;
  // Waits at most 60 seconds before ending the process.
  if (::WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) ::TerminateProcess(pi.hProcess, 0xFFFF);
  ::GetExitCodeProcess(pi.hProcess, &outcome.exitCode);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  std::string text;
  if (FILE *f = ::_wfopen(report.c_str(), L"rb")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
  }
  // The report is read as words: "visible" followed by 0 or 1, and "arg" followed by the rest of
  // its line in hex; any other word is skipped.
  std::istringstream in(text);
  std::string word, value;
  while (in >> word) {
    if (word == "visible") {
      in >> value;
      outcome.reported = true;
      outcome.visible = value == "1";
    } else if (word == "arg") {
      // The rest of the line is taken with getline, so an "arg" line holding only spaces still
      // yields an argument, the empty string.
      std::getline(in, value);
      outcome.arguments.push_back(unhex(value.substr(value.find_first_not_of(' ') == std::string::npos
                                                          ? value.size()
                                                          : value.find_first_not_of(' '))));
    }
  }
  return outcome;
}

}  // namespace

TEST_CASE("arguments after the program path reach the engine in UTF-8") {
  struct Row {
    std::wstring tail;
    std::vector<std::string> expected;
  };
  // An argument holding an unpaired UTF-16 surrogate is expected to arrive empty, while its
  // neighbours arrive whole.
  const wchar_t lone[] = {L'a', 0xD800, L'b', 0};
  const std::vector<Row> rows = {
      {L"", {}},
      {L"\"\"", {""}},
      {L"one \"\" three", {"one", "", "three"}},
      {std::wstring(L"before ") + lone + L" after", {"before", "", "after"}},
      {L"mailto:zo\u00eb@example.org?subject=%C3%A9t%C3%A9", {"mailto:zo\xc3\xab@example.org?subject=%C3%A9t%C3%A9"}},
      {L"\"C:\\a b\\c.txt\" --flag", {"C:\\a b\\c.txt", "--flag"}},
  };
  for (const Row &row : rows) {
    const Outcome o = run(row.tail);
    CHECK(o.exitCode == 0);
    // reported tells a missing report apart from a window that was reported hidden.
    REQUIRE(o.reported);
    CHECK(o.visible);
    CHECK(o.arguments == row.expected);
  }
}

TEST_CASE("an engine without a view ends the program with 1 and no window") {
  // A "--fail" tail is expected to end with exit code 1 and no "visible" word in the report.
  const Outcome o = run(L"--fail");
  CHECK(o.exitCode == 1);
  CHECK(!o.reported);
}

int main() { return wintest::runAll(); }
