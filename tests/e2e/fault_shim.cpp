// A library that the end-to-end tests preload into the Linux program to make
// one kind of system call misbehave as some file systems and other processes
// make it, which a test folder cannot otherwise show:
//
//   VELTRA_FAULT=close            close() of a matching file closes it, then
//                                 fails with EIO (a write-back that failed on
//                                 a network or FUSE file system)
//   VELTRA_FAULT=mkdir            mkdir() creates the folder, then fails with
//                                 EEXIST (another process made it first)
//   VELTRA_FAULT=copy_file_range  copy_file_range() copies nothing and
//                                 returns 0 (FUSE, network file systems)
//   VELTRA_FAULT=read             the VELTRA_FAULT_COUNT-th read() of a
//                                 matching file fails with EIO
//   VELTRA_FAULT=short_read       every read() of a matching file returns at
//                                 most 1 byte
//   VELTRA_FAULT=worker_read      every read() and pread() of a matching file
//                                 in a read-ahead worker (a thread named
//                                 veltra-ahead) fails with EIO (a worker
//                                 reading a packet ahead meets a failing
//                                 disk)
//   VELTRA_FAULT=move             the first open() or openat() of a
//                                 matching path first renames
//                                 VELTRA_MOVE_FROM to VELTRA_MOVE_TO, as a
//                                 producer racing the run does at that very
//                                 moment; with VELTRA_MOVE_AT=look, the
//                                 first fstatat() of one instead (the
//                                 listing's look at an entry)
//   VELTRA_FAULT=exchange         the same, but swaps the two entries
//                                 (renameat2 with RENAME_EXCHANGE)
//   VELTRA_FAULT=pause_write      the first write() of a matching file
//                                 creates the file VELTRA_FAULT_MARKER and
//                                 waits, at most a minute, until the file
//                                 VELTRA_FAULT_RELEASE exists: the program
//                                 stops at that point while the test runs
//                                 another
//
// A file matches when its path ends in VELTRA_FAULT_PATH (every file when
// that is unset). Other calls pass through unchanged.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool FaultIs(const char* name) {
  const char* fault = std::getenv("VELTRA_FAULT");
  return fault != nullptr && std::strcmp(fault, name) == 0;
}

bool PathMatches(const std::string& path) {
  const char* suffix = std::getenv("VELTRA_FAULT_PATH");
  if (suffix == nullptr) return true;
  const std::size_t length = std::strlen(suffix);
  return path.size() >= length &&
         path.compare(path.size() - length, length, suffix) == 0;
}

bool DescriptorMatches(int fd) {
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = readlink(link.c_str(), path, sizeof path);
  return length > 0 &&
         PathMatches(std::string(path, static_cast<std::size_t>(length)));
}

// Whether the worker_read fault fails this read of `fd`; errno is then set.
bool WorkerReadFails(int fd) {
  char thread[16] = {};
  if (!FaultIs("worker_read") || prctl(PR_GET_NAME, thread, 0, 0, 0) != 0 ||
      std::strcmp(thread, "veltra-ahead") != 0 || !DescriptorMatches(fd)) {
    return false;
  }
  errno = EIO;
  return true;
}

// The move or exchange of the "move" and "exchange" faults, made once, by
// whichever thread meets the first matching path. errno is kept for the
// call that goes on.
void MoveOnce(const char* path, bool look) {
  static std::atomic<bool> moved{false};
  const bool exchange = FaultIs("exchange");
  const char* at = std::getenv("VELTRA_MOVE_AT");
  const bool at_look = at != nullptr && std::strcmp(at, "look") == 0;
  if ((!exchange && !FaultIs("move")) || look != at_look || path == nullptr ||
      !PathMatches(path) || moved.exchange(true)) {
    return;
  }
  const char* from = std::getenv("VELTRA_MOVE_FROM");
  const char* to = std::getenv("VELTRA_MOVE_TO");
  if (from == nullptr || to == nullptr) return;
  const int saved = errno;
  renameat2(AT_FDCWD, from, AT_FDCWD, to, exchange ? RENAME_EXCHANGE : 0);
  errno = saved;
}

// The mode argument of an open that may create a file.
mode_t ModeOf(int flags, va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0
             ? static_cast<mode_t>(va_arg(arguments, int))
             : 0;
}

// The pause_write fault's stop, once per process.
void PauseForRelease() {
  static std::atomic<bool> paused{false};
  const char* marker = std::getenv("VELTRA_FAULT_MARKER");
  const char* release = std::getenv("VELTRA_FAULT_RELEASE");
  if (marker == nullptr || release == nullptr || paused.exchange(true)) return;
  const int made = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (made >= 0) close(made);
  constexpr int kMilliseconds = 60000;
  for (int waited = 0; waited < kMilliseconds && access(release, F_OK) != 0;
       ++waited) {
    usleep(1000);
  }
}

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int close(int fd) {
  static const auto next = Next<int (*)(int)>("close");
  const bool fails = FaultIs("close") && DescriptorMatches(fd);
  const int result = next(fd);
  if (fails && result == 0) {
    errno = EIO;
    return -1;
  }
  return result;
}

int mkdir(const char* path, mode_t mode) {
  static const auto next = Next<int (*)(const char*, mode_t)>("mkdir");
  const int result = next(path, mode);
  if (result == 0 && FaultIs("mkdir") && PathMatches(path)) {
    errno = EEXIST;
    return -1;
  }
  return result;
}

ssize_t copy_file_range(int in, off64_t* in_offset, int out,
                        off64_t* out_offset, size_t size, unsigned flags) {
  static const auto next =
      Next<ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned)>(
          "copy_file_range");
  if (FaultIs("copy_file_range") && DescriptorMatches(in)) return 0;
  return next(in, in_offset, out, out_offset, size, flags);
}

ssize_t write(int fd, const void* data, size_t size) {
  static const auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
  if (FaultIs("pause_write") && DescriptorMatches(fd)) PauseForRelease();
  return next(fd, data, size);
}

ssize_t read(int fd, void* data, size_t size) {
  static const auto next = Next<ssize_t (*)(int, void*, size_t)>("read");
  static long matching_reads = 0;
  if (WorkerReadFails(fd)) return -1;
  if (FaultIs("short_read") && size > 1 && DescriptorMatches(fd)) {
    return next(fd, data, 1);
  }
  if (FaultIs("read") && DescriptorMatches(fd)) {
    const char* count = std::getenv("VELTRA_FAULT_COUNT");
    if (++matching_reads == std::atol(count != nullptr ? count : "1")) {
      errno = EIO;
      return -1;
    }
  }
  return next(fd, data, size);
}

ssize_t pread(int fd, void* data, size_t size, off_t offset) {
  static const auto next =
      Next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  if (WorkerReadFails(fd)) return -1;
  return next(fd, data, size, offset);
}

ssize_t pread64(int fd, void* data, size_t size, off64_t offset) {
  static const auto next =
      Next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
  if (WorkerReadFails(fd)) return -1;
  return next(fd, data, size, offset);
}

int open(const char* path, int flags, ...) {
  static const auto next = Next<int (*)(const char*, int, ...)>("open");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  MoveOnce(path, false);
  return next(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  static const auto next = Next<int (*)(const char*, int, ...)>("open64");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  MoveOnce(path, false);
  return next(path, flags, mode);
}

int openat(int folder, const char* path, int flags, ...) {
  static const auto next = Next<int (*)(int, const char*, int, ...)>("openat");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  MoveOnce(path, false);
  return next(folder, path, flags, mode);
}

int openat64(int folder, const char* path, int flags, ...) {
  static const auto next =
      Next<int (*)(int, const char*, int, ...)>("openat64");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  MoveOnce(path, false);
  return next(folder, path, flags, mode);
}

int fstatat(int folder, const char* path, struct stat* info, int flags) {
  static const auto next =
      Next<int (*)(int, const char*, struct stat*, int)>("fstatat");
  MoveOnce(path, true);
  return next(folder, path, info, flags);
}

int fstatat64(int folder, const char* path, struct stat64* info, int flags) {
  static const auto next =
      Next<int (*)(int, const char*, struct stat64*, int)>("fstatat64");
  MoveOnce(path, true);
  return next(folder, path, info, flags);
}

}  // extern "C"
