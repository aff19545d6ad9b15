// The data-protection calls of the current user, as the program loads them at run time.
#include "platform/os/win/user_protection.h"
#include "tests/windows/check.h"

using namespace platform::os::win;

TEST_CASE("a password is protected and read back") {
  for (const std::string &clear : {std::string("secret"), std::string(""), std::string("mot de passe é\0x", 17),
                                  std::string(5000, 'z')}) {
    const auto blob = protectForUser(clear);
    REQUIRE(blob.has_value());
    if (clear.size() > 1) CHECK(blob->find(clear) == std::string::npos);
    const auto back = unprotectForUser(*blob);
    REQUIRE(back.has_value());
    CHECK(*back == clear);
  }
}

TEST_CASE("a damaged blob fails") {
  const auto blob = protectForUser("secret");
  REQUIRE(blob.has_value());
  // The cipher text and the signature lie at the end (some header fields go unchecked by wine).
  for (size_t at : {blob->size() - 40, blob->size() - 1}) {
    std::string damaged = *blob;
    damaged[at] = char(damaged[at] ^ 0x5a);
    CHECK(!unprotectForUser(damaged).has_value());
  }
  CHECK(!unprotectForUser("").has_value());
  CHECK(!unprotectForUser(blob->substr(0, blob->size() / 2)).has_value());
}

int main() { return wintest::runAll(); }
