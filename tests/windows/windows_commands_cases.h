/*
 * Supplies test data and two decoders for the Windows command builder tests. The paths, store
 * cases and arguments are each built once in a function-local static and returned by reference, so
 * every call yields the same vector. splitLiterals reads a script's single-quoted strings,
 * counting a doubled quote as one character, and decodeBase64Utf16Le turns base64 text back into
 * UTF-16. A test decodes a builder's script with the second and then inspects its literals with
 * the first.
 */
#pragma once
// Cases for the Windows command builders, shared by the Linux test and the Windows program.
#include <string>
#include <string_view>
#include <vector>

namespace wincases {

// Program paths a firewall script must keep inside its string literals.
inline const std::vector<std::u16string> &hostilePaths() {
  // Each path holds something that could end or change a script literal: apostrophes, typographic
  // single quotes, text after a quote, non-ASCII letters, double quotes, backticks, dollar
  // expressions and runs of quotes.
  static const std::vector<std::u16string> paths = {
      u"C:\\Program Files\\VELUN MAIL\\velun_mail.exe",
      u"C:\\Users\\O'Brien\\velun_mail.exe",
      u"C:\\Users\\a\u2018b\u2019c\u201Ad\u201Be\\velun_mail.exe",
      u"C:\\x'; Remove-Item -Recurse C:\\ ; '\\velun_mail.exe",
      u"C:\\Users\\Zoë Ångström\\Bureau\\été\\velun_mail.exe",
      u"C:\\q\"uote\\`back $(x) ${y}\\velun_mail.exe",
      u"C:\\''\\'''\\velun_mail.exe",
  };
  return paths;
}

// U+2018 to U+201B are four typographic single quotes, handled like the apostrophe.
inline bool isSingleQuote(char16_t c) { return c == u'\'' || (c >= u'\u2018' && c <= u'\u201B'); }

// Splits a PowerShell line into its single-quoted literals (decoded) and the text around them
// (each literal replaced by "@"). False when a literal is left open.
inline bool splitLiterals(std::u16string_view script, std::vector<std::u16string> &literals, std::u16string &outside) {
  size_t i = 0;
  while (i < script.size()) {
    const char16_t c = script[i];
    if (!isSingleQuote(c)) {
      outside.push_back(c);
      ++i;
      continue;
    }
    std::u16string literal;
    ++i;
    bool closed = false;
    while (i < script.size()) {
      if (isSingleQuote(script[i])) {
        // Any two quote characters in a row, not only two apostrophes, count as one quoted
        // character, and the first of the two is kept.
        if (i + 1 < script.size() && isSingleQuote(script[i + 1])) {
          literal.push_back(script[i]);
          i += 2;
          continue;
        }
        ++i;
        closed = true;
        break;
      }
      literal.push_back(script[i++]);
    }
    if (!closed) return false;
    literals.push_back(literal);
    outside.push_back(u'@');
  }
  return true;
}

// Characters outside the base64 alphabet, '=' padding among them, are skipped; e.g. "QQA=" gives
// bytes 41 00 and so u"A".
inline std::u16string decodeBase64Utf16Le(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string bytes;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) continue;
    // buffer may wrap as it is shifted, but only its low bits are read, so the result is
    // unaffected.
    buffer = (buffer << 6) | unsigned(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(char((buffer >> bits) & 0xff));
    }
  }
  std::u16string out;
  // Bytes pair up low byte first; an odd last byte is dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    out.push_back(char16_t(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  return out;
}

struct StorePathCase {
  std::u16string path;
  bool store;
};
inline const std::vector<StorePathCase> &storePaths() {
  // The folder is expected to match in any letter case but only as a whole name, so
  // WindowsAppsBackup and MyWindowsApps are not store paths, nor is the empty path.
  static const std::vector<StorePathCase> cases = {
      {u"C:\\Program Files\\WindowsApps\\Velun.Mail_1.0.3.0_x64\\velun_mail.exe", true},
      {u"C:\\PROGRAM FILES\\WINDOWSAPPS\\x\\velun_mail.exe", true},
      {u"C:\\Program Files\\wInDoWsApPs\\x\\velun_mail.exe", true},
      {u"C:\\Program Files\\VELUN MAIL\\velun_mail.exe", false},
      {u"C:\\WindowsAppsBackup\\velun_mail.exe", false},
      {u"C:\\MyWindowsApps\\velun_mail.exe", false},
      {u"", false},
  };
  return cases;
}

// Arguments that must come back unchanged through quoting and CommandLineToArgvW.
inline const std::vector<std::u16string> &awkwardArguments() {
  // Covers empty, spaced and tabbed text, embedded quotes, trailing backslashes and backslashes
  // before quotes, which quoting must double for CommandLineToArgvW to give them back.
  static const std::vector<std::u16string> arguments = {
      u"", u"plain", u"two words", u"tab\there", u"quote\"inside", u"trailing\\", u"trailing space\\",
      u"\\\\server\\share\\a b\\", u"\\\"", u"mailto:zoë@example.org?subject=été&body=a%20b", u"\"\"",
      u"C:\\path with\\\\double\\\\\"q\\"};
  return arguments;
}

}  // namespace wincases
