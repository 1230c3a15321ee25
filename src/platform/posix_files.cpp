// Open files on POSIX: the open of an entry as File::Open promises, and
// the calls on an open file.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace veltra::platform {
namespace {

// O_NOFOLLOW refuses a link at the name (ELOOP), O_NONBLOCK keeps a FIFO or
// another process's lease from making the open wait.
constexpr int kEntryFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// The failure of an open of `at` with `flags` that set errno `number`.
ErrorCode OpenFailure(int number, const At& at, int flags) {
  if (number == ELOOP) return LinkOrSpecial();
  return OpenError(number, at,
                   (flags & O_CREAT) != 0 ? Disposition::kCreateAlways
                                          : Disposition::kOpenExisting);
}

}  // namespace

// Writes all of `data`, going on after short writes and interruptions.
// Returns 0 or the error; `done` counts the bytes written either way.
ErrorCode WriteAll(int fd, const void* data, std::size_t size,
                   std::size_t& done) {
  const char* bytes = static_cast<const char*>(data);
  done = 0;
  while (done < size) {
    const ssize_t written = write(fd, bytes + done, size - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      // A full pipe in non-blocking mode (a standard output handed over
      // that way) is not a failure: wait until it takes bytes again.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd writable{fd, POLLOUT, 0};
        if (poll(&writable, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return LastError();
    }
    done += static_cast<std::size_t>(written);
  }
  return {};
}

// Empties the open file `fd`, which has content; returns 0 or the error.
// ext4 writes a file back when the descriptor that truncated it to 0 bytes
// is closed (its guard for programs that replace a file by truncating it),
// a flush of every file that a run over an existing tree replaces. So the
// file is truncated through a descriptor of its own, closed before anything
// is written to `fd`: it is still emptied before it is written, so that an
// interrupted write leaves a short file, never one of its old length with
// old bytes behind the new ones, and it stays the same file (links, owner
// and mode kept). The open of that descriptor empties it (O_TRUNC), one
// call less than an ftruncate through it. An open that fails has emptied
// nothing; then, as without /proc, `fd` truncates it itself.
ErrorCode Empty(int fd) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const Descriptor other(
      open(self.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK));
  if (other.valid()) return {};
  return ftruncate(fd, 0) == 0 ? ErrorCode{} : LastError();
}

std::atomic<bool> targets_exist{false};

bool IsFolder(int at, const char* path) {
  struct stat info;
  return fstatat(at, path, &info, 0) == 0 && S_ISDIR(info.st_mode);
}

// ENOENT from open stands for a missing file and for a missing folder of the
// path alike; with O_CREAT it can only be the folder.
ErrorCode OpenError(int number, const At& at, Disposition disposition) {
  // Regular files ignore O_NONBLOCK except here: the open met a lease.
  if (number == EWOULDBLOCK) return LeaseRefused(number);
  if (number != ENOENT) return FromErrno(number);
  const std::size_t cut = at.name.rfind('/');
  const bool folder_missing =
      disposition == Disposition::kCreateAlways ||
      (cut != std::string::npos &&
       !IsFolder(at.folder, at.name.substr(0, cut + 1).c_str()));
  if (!folder_missing) return FromErrno(ENOENT);
  return {ErrorKind::kPathNotFound, ENOENT};
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::int64_t Nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

FileIdentity IdentityOf(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev),
          static_cast<std::uint64_t>(info.st_ino),
          static_cast<std::uint64_t>(info.st_size), Nanoseconds(info.st_mtim),
          Nanoseconds(info.st_ctim)};
}

// Opens the file `at` with `flags` (O_CREAT among them for a file that may
// be created) as File::Open promises, with kEntryFlags. An input (opened for
// reading only) must moreover be a regular file, the one that was looked at, so
// a FIFO, socket or device is refused before it is opened and a swap after the
// look is caught by fstat; its fstat is left in `info`. A folder is left to the
// open, which refuses it for writing; opened for reading, the fstat refuses it.
// -1 with `error` set on failure.
int OpenEntry(const At& at, int flags, struct stat& info, ErrorCode& error) {
  const bool input = (flags & O_ACCMODE) == O_RDONLY;
  struct stat entry;
  const bool seen = input && fstatat(at.folder, at.name.c_str(), &entry,
                                     AT_SYMLINK_NOFOLLOW) == 0;
  if (seen && !S_ISREG(entry.st_mode) && !S_ISDIR(entry.st_mode)) {
    error = LinkOrSpecial();
    return -1;
  }
  const int fd = openat(at.folder, at.name.c_str(), flags | kEntryFlags, 0666);
  if (fd < 0) {
    error = OpenFailure(errno, at, flags);
    return -1;
  }
  if (!input) return fd;
  if (fstat(fd, &info) != 0) {
    error = LastError();
    close(fd);
    return -1;
  }
  if (!S_ISREG(info.st_mode) || (seen && !SameFile(entry, info))) {
    error = LinkOrSpecial();
    close(fd);
    return -1;
  }
  return fd;
}

File File::Open(const Entry& path, Access access, Sharing sharing,
                Disposition disposition, ErrorCode& error) {
  // OpenEntry adds O_NONBLOCK: an open that meets another process's lease
  // fails at once, as an open against a Windows share mode does, instead of
  // waiting.
  int flags = 0;
  switch (access) {
    case Access::kRead:
      flags |= O_RDONLY;
      break;
    case Access::kWrite:
      flags |= O_WRONLY;
      break;
    case Access::kReadWrite:
      flags |= O_RDWR;
      break;
  }
  if (disposition == Disposition::kCreateAlways) flags |= O_CREAT;
  struct stat info;
  const int fd = OpenEntry(Locate(path), flags, info, error);
  if (fd < 0) return File();
  File file(fd);
  // Not O_TRUNC: emptying a file that is already empty costs a flush on
  // close on ext4.
  if (disposition == Disposition::kCreateAlways) {
    if (const Result emptied = file.MakeEmpty(); emptied.failed()) {
      error = emptied.error();
      return File();
    }
  }
  // A read lease is refused while anyone else has the file open for writing,
  // so that a packet still being written is not read; until the close it
  // also keeps others from opening the file for writing. Refused for other
  // reasons (not the owner, a file system without leases), the file is read
  // without one. Opens for writing take no lease: POSIX has no refusal that
  // matches a Windows share mode of 0 for them; the codec's output, which
  // Touch opens, has its writer's lock instead.
  if (sharing == Sharing::kNone && access == Access::kRead) {
    if (const Result held = file.HoldAlone(path.Path()); held.failed()) {
      error = held.error();
      return File();
    }
  }
  return file;
}

Result File::Touch(const std::u16string& path, File& opened, bool& created) {
  const At native = Locate(path);
  // An existing file is opened as it is: without O_TRUNC it keeps its
  // content. A link there is refused, not followed.
  const auto open_existing = [&native] {
    return openat(native.folder, native.name.c_str(), O_RDWR | kEntryFlags);
  };
  created = false;
  int fd = -1;
  if (targets_exist.load(std::memory_order_relaxed)) {
    fd = open_existing();
    // A missing file is created below, as when no target was expected.
    if (fd < 0 && errno != ENOENT) return OpenFailure(errno, native, O_RDWR);
  }
  if (fd < 0) {
    // O_EXCL: a file this creates is new, so it needs neither a look nor
    // emptying to be the output. Its failure says whether a folder of the
    // path is missing.
    struct stat unused;
    ErrorCode creation;
    fd = OpenEntry(native, O_RDWR | O_CREAT | O_EXCL, unused, creation);
    created = fd >= 0;
    if (!created && creation.native != EEXIST) return creation;
    if (!created) fd = open_existing();
  }
  if (fd < 0) return OpenFailure(errno, native, O_RDWR);
  targets_exist.store(!created, std::memory_order_relaxed);
  File file(fd);
  // Before anything empties or writes it.
  if (const ErrorCode locked = LockAsOnlyWriter(fd)) return locked;
  opened = std::move(file);
  return {};
}

Result File::MakeEmpty() {
  struct stat info;
  const int fd = static_cast<int>(handle_);
  return fstat(fd, &info) != 0 ? LastError()
         : info.st_size > 0    ? Empty(fd)
                               : ErrorCode{};
}

bool File::is_open() const noexcept { return handle_ != -1; }

std::size_t File::Read(void* data, std::size_t size, ErrorCode& error) {
  for (;;) {
    const ssize_t count = read(static_cast<int>(handle_), data, size);
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EINTR) {
      error = LastError();
      return 0;
    }
  }
}

Result File::Write(const void* data, std::size_t size) {
  std::size_t done = 0;
  return WriteAll(static_cast<int>(handle_), data, size, done);
}

Result File::GetSize(std::uint64_t& size) {
  struct stat info;
  if (fstat(static_cast<int>(handle_), &info) != 0) return LastError();
  size = static_cast<std::uint64_t>(info.st_size);
  return {};
}

Result File::Seek(std::uint64_t offset) {
  if (lseek(static_cast<int>(handle_), static_cast<off_t>(offset), SEEK_SET) <
      0) {
    return LastError();
  }
  return {};
}

bool File::Identity(FileIdentity& identity) const {
  struct stat info;
  if (fstat(static_cast<int>(handle_), &info) != 0) return false;
  identity = IdentityOf(info);
  return true;
}

Result File::Close() {
  if (handle_ == -1) return {};
  // The lease, if one was taken, ends with the descriptor. Linux closes the
  // descriptor even when close reports a failure: it is not tried again.
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  const ErrorCode closed = FromStatus(close(fd));
  int broken = fd;
  broken_lease.compare_exchange_strong(broken, -1);
  return closed;
}

}  // namespace veltra::platform
