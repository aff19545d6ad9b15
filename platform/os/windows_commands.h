#pragma once
// Command lines the program hands to Windows tools (PowerShell, rundll32) and the tests on its
// own path. Pure functions on UTF-16 text, so both platforms build and test them.
#include <string>
#include <string_view>
#include <vector>

namespace platform::os {

// A PowerShell single-quoted literal of text. PowerShell ends such a literal at any of the
// single quotes ' ‘ ’ ‚ ‛, so each of them is doubled; nothing else is special inside.
std::u16string powershellQuoted(std::u16string_view text);

// One line: removes every firewall rule bound to the program, then allows it inbound.
std::u16string firewallScript(std::u16string_view programPath);

// Standard Base64 (with padding) of the text's UTF-16LE bytes: what -EncodedCommand takes.
std::string base64Utf16Le(std::u16string_view text);

// The arguments of the outer "powershell": it starts an elevated, hidden PowerShell that runs
// the encoded script, and waits for it.
std::vector<std::u16string> firewallCommandArguments(std::u16string_view programPath);

// Whether the program runs from the folder the Store installs into (any mix of capitals).
bool isStoreInstallPath(std::u16string_view programPath);

// The two arguments of rundll32 that hand an address to the desktop's default handler.
std::vector<std::u16string> openUrlArguments(std::u16string_view url);

// One argument quoted so that CommandLineToArgvW gives it back unchanged.
std::u16string quoteWindowsArgument(std::u16string_view argument);
// A whole command line: the program, then each argument, quoted as above.
std::u16string windowsCommandLine(std::u16string_view program, const std::vector<std::u16string> &arguments);

}  // namespace platform::os
