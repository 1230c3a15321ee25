// Linux's file leases and locks for the sharing rules: a read lease for a
// file held alone, the lease break that another process's open starts, and
// the lock of an output's one writer.
#include <fcntl.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>

#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace veltra::platform {

// The descriptor whose read lease another process has asked the kernel to
// break, or -1. Set by the signal handler, cleared when a lease is taken and
// when its descriptor is closed; the program holds one lease at a time.
// Atomic, since worker threads that read packets ahead look at it too; being
// lock-free, it may be set from a signal handler.
std::atomic<int> broken_lease{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// The lease-break signal (F_SETSIG) names the descriptor. Only a flag is set
// here: the reads and writes of the file's holder look at it between calls.
void NoteLeaseBreak(int /*signal*/, siginfo_t* info, void* /*context*/) {
  if (info->si_code == POLL_MSG) broken_lease = info->si_fd;
}

// Makes the open file `fd` the file's one writer: an exclusive lock of the
// whole file, however long it grows, on the open file description, so that
// it conflicts with every other such open, this process's own included, and
// ends when the description is closed. Another writer's lock refuses it at
// once, as Windows refuses a second open without sharing. A file system
// without these locks lets the file be written unlocked.
ErrorCode LockAsOnlyWriter(int fd) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &whole) == 0) return {};
  return errno == EAGAIN || errno == EACCES ? LeaseRefused(errno) : ErrorCode{};
}

Result File::HoldAlone(const std::u16string& /*path*/) {
  const int fd = static_cast<int>(handle_);
  broken_lease = -1;
  // The lease-break signal then names this descriptor.
  fcntl(fd, F_SETSIG, SIGIO);
  if (fcntl(fd, F_SETLEASE, F_RDLCK) != 0 && errno == EAGAIN) {
    return LeaseRefused(EAGAIN);
  }
  return {};
}

ErrorCode File::Contended() const noexcept {
  return handle_ != -1 && broken_lease == handle_ ? LeaseRefused(EAGAIN)
                                                  : ErrorCode{};
}

}  // namespace veltra::platform
