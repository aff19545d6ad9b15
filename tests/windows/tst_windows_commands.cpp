// The command builders on Windows, plus the round trip of quoted arguments through
// CommandLineToArgvW itself.
#include <windows.h>
#include <shellapi.h>

#include "platform/os/windows_commands.h"
#include "tests/windows/check.h"
#include "tests/windows/windows_commands_cases.h"

using namespace platform::os;

TEST_CASE("firewall script keeps every path inside its literals") {
  for (const std::u16string &path : wincases::hostilePaths()) {
    const std::vector<std::u16string> args = firewallCommandArguments(path);
    REQUIRE(args.size() == 3);
    const std::u16string &outer = args[2];
    // The encoded script is the last single-quoted text in the third argument: it starts two
    // characters past the final ",'" and stops before the closing character.
    const size_t start = outer.rfind(u",'") + 2;
    // Narrowing each char16_t to char keeps the text whole, as base64 is ASCII.
    const std::string encoded(outer.begin() + long(start), outer.end() - 1);
    const std::u16string script = wincases::decodeBase64Utf16Le(encoded);
    CHECK(script == firewallScript(path));
    std::vector<std::u16string> literals;
    std::u16string outside;
    // Exactly three literals and a fixed outside text show that no character of any path ended a
    // literal early or reached the script's code.
    REQUIRE(wincases::splitLiterals(script, literals, outside));
    REQUIRE(literals.size() == 3);
    CHECK(literals[0] == path);
    CHECK(literals[1] == u"VELUN MAIL (synchro)");
    CHECK(literals[2] == path);
    CHECK(outside == u"Get-NetFirewallApplicationFilter | Where-Object { $_.Program -eq @ } | "
                     u"Get-NetFirewallRule | Remove-NetFirewallRule; New-NetFirewallRule -DisplayName @ -Direction "
                     u"Inbound -Action Allow -Program @ -Profile Any | Out-Null");
  }
}

TEST_CASE("quoted arguments come back unchanged from CommandLineToArgvW") {
  const std::vector<std::u16string> &arguments = wincases::awkwardArguments();
  const std::u16string line = windowsCommandLine(u"C:\\Program Files\\x\\prog.exe", arguments);
  int count = 0;
  // The u16string is passed as wide text, which holds because wchar_t and char16_t are both 16-bit
  // UTF-16 on Windows.
  wchar_t **argv = ::CommandLineToArgvW(reinterpret_cast<const wchar_t *>(line.c_str()), &count);
  REQUIRE(argv != nullptr);
  // One more than the arguments, as argv[0] is the program path; the empty argument must still be
  // counted.
  REQUIRE(count == int(arguments.size()) + 1);
  CHECK(std::u16string(reinterpret_cast<const char16_t *>(argv[0])) == u"C:\\Program Files\\x\\prog.exe");
  // Each argument must match exactly; the array from CommandLineToArgvW is one allocation, freed
  // with LocalFree after the checks.
  for (size_t i = 0; i < arguments.size(); ++i)
    CHECK(std::u16string(reinterpret_cast<const char16_t *>(argv[i + 1])) == arguments[i]);
  ::LocalFree(argv);
}

TEST_CASE("store install folder") {
  // Each case pairs a path with whether it must count as a store install folder.
  for (const auto &c : wincases::storePaths()) CHECK(isStoreInstallPath(c.path) == c.store);
}

TEST_CASE("rundll32 arguments") {
  // rundll32 gets the handler entry point first and the URL unchanged second.
  const auto args = openUrlArguments(u"ms-windows-store://pdp/?productid=9ABC");
  REQUIRE(args.size() == 2);
  CHECK(args[0] == u"url.dll,FileProtocolHandler");
  CHECK(args[1] == u"ms-windows-store://pdp/?productid=9ABC");
}

int main() { return wintest::runAll(); }
