#pragma once
// The Windows data-protection calls for the current user, loaded at run time from the system
// folder (no import of crypt32 at load time). Windows only.
#include <optional>
#include <string>
#include <string_view>

namespace platform::os::win {

// No entropy, no user interface. None when crypt32 cannot be loaded or the call fails (a
// damaged blob, another user's blob).
std::optional<std::string> protectForUser(std::string_view clear);
std::optional<std::string> unprotectForUser(std::string_view blob);

}  // namespace platform::os::win
