#pragma once
// Programs of the Windows system folder, run by their absolute path so that a program of the same
// name beside ours or in the current folder never runs in their place. Windows only.
#include <string>
#include <string_view>

namespace platform::os::win {

// "<system folder>\<file>", or "" when the folder cannot be had.
std::wstring systemProgramPath(std::wstring_view file);

// Text written by a console program, in the console's code page.
std::wstring fromConsoleCodePage(std::string_view bytes);

}  // namespace platform::os::win
