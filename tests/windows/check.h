/*
 * A test runner that needs only the standard library: TEST_CASE declares a function, registers it
 * through a static Register object and then opens that function's body, so cases enter one list
 * during static initialisation. runAll runs them in that order, clearing the shared failure flag
 * before each; CHECK records a failure and carries on, while REQUIRE records it and returns from
 * the case. The exit code is 0 only when no case failed.
 */
#pragma once
// A minimal runner for the Windows programs (no Qt there): named cases, checks that report the
// file and line, and a closing "N passed, N failed" line.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace wintest {

struct Case {
  const char *name;
  std::function<void()> run;
};

// A function-local static is built on first use, so Register objects constructed during static
// initialisation always find the list ready.
inline std::vector<Case> &cases() {
  static std::vector<Case> all;
  return all;
}
inline bool &currentFailed() {
  static bool failed = false;
  return failed;
}

struct Register {
  Register(const char *name, std::function<void()> run) { cases().push_back({name, std::move(run)}); }
};

inline int runAll() {
  int passed = 0, failed = 0;
  for (const Case &c : cases()) {
    currentFailed() = false;
    c.run();
    if (currentFailed()) {
      ++failed;
      std::printf("FAIL   %s\n", c.name);
    } else {
      ++passed;
      std::printf("PASS   %s\n", c.name);
    }
    // Flushing after each case keeps earlier results in the output if a later case crashes the
    // process.
    std::fflush(stdout);
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace wintest

// The extra level lets __LINE__ expand to its number before pasting; two TEST_CASEs on one line
// would produce clashing names.
#define WIN_CONCAT2(a, b) a##b
#define WIN_CONCAT(a, b) WIN_CONCAT2(a, b)
#define TEST_CASE(name)                                                              \
  static void WIN_CONCAT(test_, __LINE__)();                                         \
  static wintest::Register WIN_CONCAT(reg_, __LINE__)(name, WIN_CONCAT(test_, __LINE__)); \
  static void WIN_CONCAT(test_, __LINE__)()
#define CHECK(expr)                                                              \
  do {                                                                           \
    if (!(expr)) {                                                               \
      std::printf("  %s:%d: check failed: %s\n", __FILE__, __LINE__, #expr);     \
      wintest::currentFailed() = true;                                           \
    }                                                                            \
  } while (0)
// The return leaves only the enclosing function, so inside a loop in a case it also skips the
// remaining rows.
#define REQUIRE(expr)                                                            \
  do {                                                                           \
    if (!(expr)) {                                                               \
      std::printf("  %s:%d: required: %s\n", __FILE__, __LINE__, #expr);         \
      wintest::currentFailed() = true;                                           \
      return;                                                                    \
    }                                                                            \
  } while (0)
