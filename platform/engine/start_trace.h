#pragma once
// Start-up milestones, for the start benchmark and for finding where start-up time goes: when
// VELUN_START_TRACE names a file, each mark appends "<CLOCK_MONOTONIC ns> <name>" as one line.
// Without it a mark costs one look at a cached pointer. No state is shared between the host and
// the app module: each reads the variable itself.
#include <cstdlib>

#ifndef _WIN32
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace platform::engine {

inline const char *startTracePath() {
  static const char *path = std::getenv("VELUN_START_TRACE");
  return path && *path ? path : nullptr;
}

inline void startMark(const char *name) {
#ifndef _WIN32
  const char *path = startTracePath();
  if (!path) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[160];
  const int n = std::snprintf(line, sizeof line, "%lld %s\n",
                              static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec, name);
  if (n > 0) {
    const size_t size = size_t(n) < sizeof line ? size_t(n) : sizeof line - 1;
    [[maybe_unused]] const ssize_t written = ::write(fd, line, size);
  }
  ::close(fd);
#else
  (void)name;
#endif
}

}  // namespace platform::engine
