// What the files of the POSIX implementation share: errno's codes as
// ErrorCode, entries as the *at calls take them, the open of an entry as
// File::Open promises, and the lease-break flag. Private to src/platform;
// each function is described where it is defined.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <string>

#include "platform/platform.h"
#include "platform/utf8.h"

namespace veltra::platform {

inline std::string Native(const std::u16string& path) {
  return EncodeUtf8(path);
}

// An entry as the *at calls take it: the held folder's descriptor (or
// AT_FDCWD for a whole path) and the name in it.
struct At {
  int folder;
  std::string name;
};

inline At Locate(const Entry& entry) {
  const Folder* folder = entry.folder();
  return {
      folder == nullptr ? AT_FDCWD : static_cast<int>(folder->native_handle()),
      Native(entry.name())};
}

// Owns a descriptor that an operation opens for its own use.
class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  bool valid() const noexcept { return fd_ >= 0; }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// posix_errors.cpp
ErrorCode FromErrno(int number);
ErrorCode LastError();
// The outcome of a call that returns 0, or -1 with errno set.
ErrorCode FromStatus(int status);
ErrorCode LeaseRefused(int number);
ErrorCode LinkOrSpecial();

// posix_files.cpp
[[nodiscard]] ErrorCode WriteAll(int fd, const void* data, std::size_t size,
                                 std::size_t& done);
[[nodiscard]] ErrorCode Empty(int fd);
// Whether the last target that a copy or a touch step opened was there
// already. Targets come in runs: a fresh receive tree has none of them, a
// second run over it has them all. Trying the creation first costs an
// existing target a refused open, opening it first costs a missing one a
// refused open or a look, so the kind of the last target goes first. Either
// order opens the same file, with the same result and the same errors.
extern std::atomic<bool> targets_exist;
bool IsFolder(int at, const char* path);
ErrorCode OpenError(int number, const At& at, Disposition disposition);
bool SameFile(const struct stat& a, const struct stat& b);
FileIdentity IdentityOf(const struct stat& info);
[[nodiscard]] int OpenEntry(const At& at, int flags, struct stat& info,
                            ErrorCode& error);

// posix_lease.cpp
extern std::atomic<int> broken_lease;
void NoteLeaseBreak(int signal, siginfo_t* info, void* context);
[[nodiscard]] ErrorCode LockAsOnlyWriter(int fd);

}  // namespace veltra::platform
