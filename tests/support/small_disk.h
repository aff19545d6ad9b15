#pragma once
// A real, tiny file system for the tests of a full disk: a tmpfs mounted in a mount namespace
// that belongs to the test process alone, so nothing outside sees it and it goes with the
// process. Needs root (CI runs as root); elsewhere the tests that use it skip.
#include <QString>

namespace testsupport {

// Call first thing in main, before any thread exists: unsharing the mount table is refused to
// a process with threads. False (and nothing changed) when the process may not.
bool enterPrivateMountNamespace();
// What enterPrivateMountNamespace returned.
bool privateMounts();

class SmallDisk {
 public:
  // Mounts a tmpfs of `bytes` over `dir` (made when missing); mounted() says whether it worked.
  SmallDisk(const QString &dir, qint64 bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk &) = delete;
  SmallDisk &operator=(const SmallDisk &) = delete;

  bool mounted() const { return mounted_; }
  // Takes every free block with a filler file; true once a write was refused for lack of space.
  bool fill();
  // Deletes the filler.
  void makeRoom();

 private:
  QString dir_;
  bool mounted_ = false;
};

}  // namespace testsupport
