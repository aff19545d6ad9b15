#pragma once
// Reads one string of a program's version block from the program file's bytes: the key and a
// NUL in UTF-16LE at an even offset, the NUL units after it skipped, then the value up to a NUL.
// The same scan serves the Windows resource and the block the Linux program carries.
#include <optional>
#include <string>
#include <string_view>

namespace platform::os {

std::optional<std::u16string> findVersionString(std::string_view programBytes, std::u16string_view key);

}  // namespace platform::os
