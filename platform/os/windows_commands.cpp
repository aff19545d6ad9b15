/*
 * Builds command lines for Windows helpers. It makes PowerShell single-quoted literals, a script
 * that replaces the firewall rule for a program, and the Base64 of that script's UTF-16LE bytes
 * for -EncodedCommand. It also quotes arguments by the CommandLineToArgvW rules.
 * firewallCommandArguments nests the encoded script inside an elevated Start-Process, so the path
 * needs no further escaping at the outer level.
 */
#include "platform/os/windows_commands.h"

#include <algorithm>

namespace platform::os {

namespace {

// PowerShell treats the typographic single quotes U+2018 to U+201B like the ASCII one, so each of
// them must be doubled too.
bool isSingleQuote(char16_t c) { return c == u'\'' || (c >= u'\u2018' && c <= u'\u201B'); }

}  // namespace

std::u16string powershellQuoted(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size() + 2);
  out.push_back(u'\'');
  for (char16_t c : text) {
    out.push_back(c);
    // Doubling keeps the quote literal inside the literal: O'Neil becomes 'O''Neil'.
    if (isSingleQuote(c)) out.push_back(c);
  }
  out.push_back(u'\'');
  return out;
}

std::u16string firewallScript(std::u16string_view programPath) {
  const std::u16string path = powershellQuoted(programPath);
  // Any rule already tied to this program is removed before the inbound allow rule is added, so
  // repeated runs leave a single rule.
  return u"Get-NetFirewallApplicationFilter | Where-Object { $_.Program -eq " + path +
         u" } | Get-NetFirewallRule | Remove-NetFirewallRule; New-NetFirewallRule -DisplayName 'VELUN MAIL "
         u"(synchro)' -Direction Inbound -Action Allow -Program " +
         path + u" -Profile Any | Out-Null";
}

std::string base64Utf16Le(std::u16string_view text) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  // -EncodedCommand takes Base64 of UTF-16LE, so each unit becomes its low byte, then its high
  // byte.
  bytes.reserve(text.size() * 2);
  for (char16_t c : text) {
    bytes.push_back(char(c & 0xff));
    bytes.push_back(char(c >> 8));
  }
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // The last group may hold one or two bytes and is padded with '=': "A" is the bytes 41 00,
    // which gives "QQA=".
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    unsigned v = unsigned(static_cast<unsigned char>(bytes[i])) << 16;
    if (n > 1) v |= unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (n > 2) v |= unsigned(static_cast<unsigned char>(bytes[i + 2]));
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(n > 1 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(n > 2 ? kAlphabet[v & 63] : '=');
  }
  return out;
}

std::vector<std::u16string> firewallCommandArguments(std::u16string_view programPath) {
  const std::string encoded = base64Utf16Le(firewallScript(programPath));
  // The Base64 alphabet has no single quote, so the encoded text needs no escaping inside the
  // quoted -ArgumentList.
  return {u"-NoProfile", u"-Command",
          u"Start-Process powershell -Verb RunAs -Wait -WindowStyle Hidden -ArgumentList "
          u"'-NoProfile','-EncodedCommand','" +
              std::u16string(encoded.begin(), encoded.end()) + u"'"};
}

bool isStoreInstallPath(std::u16string_view programPath) {
  static constexpr std::u16string_view kFolder = u"\\windowsapps\\";
  std::u16string lower(programPath);
  // Lowering ASCII letters alone is enough because the folder name being sought is ASCII, and it
  // makes the match case-insensitive.
  for (char16_t &c : lower)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return lower.find(kFolder) != std::u16string::npos;
}

std::vector<std::u16string> openUrlArguments(std::u16string_view url) {
  return {u"url.dll,FileProtocolHandler", std::u16string(url)};
}

// The rules of CommandLineToArgvW: backslashes are literal unless they precede a double quote;
// 2n backslashes + quote give n backslashes and a quote character toggle, 2n+1 give n and a
// literal quote.
std::u16string quoteWindowsArgument(std::u16string_view argument) {
  // A non-empty argument with no space, tab, newline, vertical tab or quote passes unchanged; an
  // empty one becomes "", so it still counts as an argument.
  if (!argument.empty() && argument.find_first_of(u" \t\n\v\"") == std::u16string_view::npos)
    return std::u16string(argument);
  std::u16string out = u"\"";
  size_t backslashes = 0;
  for (char16_t c : argument) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') {
      // Backslashes before a quote are doubled, plus one more to escape the quote itself: a\"b
      // becomes "a\\\"b".
      out.append(backslashes * 2 + 1, u'\\');
    } else {
      out.append(backslashes, u'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, u'\\');
  out.push_back(u'"');
  return out;
}

std::u16string windowsCommandLine(std::u16string_view program, const std::vector<std::u16string> &arguments) {
  // The program name is read up to the next quote, without escapes: quote it whole.
  std::u16string line = u"\"" + std::u16string(program) + u"\"";
  for (const std::u16string &argument : arguments) line += u" " + quoteWindowsArgument(argument);
  return line;
}

}  // namespace platform::os
