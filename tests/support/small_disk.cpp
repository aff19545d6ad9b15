/*
 * Gives full-disk tests a tmpfs of fixed size. The process first enters its own mount namespace
 * with all mounts private, and SmallDisk mounts only after that has worked. fill() writes a filler
 * file until the file system refuses more, makeRoom() deletes it, and the destructor detaches the
 * mount.
 */
#include "tests/support/small_disk.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace testsupport {

namespace {
bool g_private = false;
const char *kFiller = "/zz-filler";
}  // namespace

bool enterPrivateMountNamespace() {
  // Needs euid 0. On any failure g_private stays false, and every SmallDisk afterwards refuses to
  // mount.
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return false;
  // Mounts made here must not travel back to the host's namespace.
  g_private = ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return g_private;
}

bool privateMounts() { return g_private; }

SmallDisk::SmallDisk(const QString &dir, qint64 bytes) : dir_(dir) {
  // Without a private namespace no mount is attempted, so mounted() stays false.
  if (!g_private || !QDir().mkpath(dir)) return;
  const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0755";
  mounted_ = ::mount("tmpfs", QFile::encodeName(dir).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                     options.constData()) == 0;
}

SmallDisk::~SmallDisk() {
  // MNT_DETACH unmounts even while files inside are still open.
  if (mounted_) ::umount2(QFile::encodeName(dir_).constData(), MNT_DETACH);
}

bool SmallDisk::fill() {
  const QByteArray path = QFile::encodeName(dir_) + kFiller;
  const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // A refused create counts as full only when it failed for lack of space.
  if (fd < 0) return errno == ENOSPC;
  const QByteArray block(4096, 'x');
  bool full = false;
  for (;;) {
    const ssize_t n = ::write(fd, block.constData(), size_t(block.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      full = errno == ENOSPC;
      break;
    }
  }
  // The last page may be partly free: take it byte by byte.
  for (;;) {
    const ssize_t n = ::write(fd, "x", 1);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write also ends the loop, so this can never spin without progress.
    if (n <= 0) break;
  }
  ::close(fd);
  return full;
}

void SmallDisk::makeRoom() { ::unlink((QFile::encodeName(dir_) + kFiller).constData()); }

}  // namespace testsupport
