#pragma once
// The host's small routines: the command line as UTF-8, and the DPI scaling rule of the
// Windows window.
#include <string>
#include <vector>

namespace host {

// Every argument after the program path, in order, also the empty ones. An argument that is
// not valid text (invalid UTF-8 here, an unpaired surrogate on Windows) arrives as "".
#ifdef _WIN32
std::vector<std::string> GetArgumentsUtf8();
std::string WideToUtf8(const wchar_t *text);
// Opens a console and sends the standard streams to it (started under a debugger without one).
void AttachDebugConsole();
#else
std::vector<std::string> GetArgumentsUtf8(int argc, const char *const *argv);
// Linux hands the program bytes: valid UTF-8 passes unchanged, null or anything else gives "".
std::string WideToUtf8(const char *text);
#endif

bool IsValidUtf8(const std::string &bytes);

struct ScaledBounds {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const ScaledBounds &) const = default;
};
// Physical bounds on a monitor of the given DPI: each value times dpi / 96, truncated toward
// zero. Only Windows needs it: Qt takes logical values and applies the ratio itself.
ScaledBounds ScaleForDpi(int x, int y, int width, int height, unsigned dpi);

}  // namespace host
