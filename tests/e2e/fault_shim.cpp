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
//   VELTRA_FAULT=copy_part        the first copy_file_range() copies half of
//                                 what it is asked for, every later one
//                                 returns 0 (a kernel copy given up midway)
//   VELTRA_FAULT=read             the VELTRA_FAULT_COUNT-th read() of a
//                                 matching file fails with EIO
//   VELTRA_FAULT=short_read       every read() of a matching file returns at
//                                 most 1 byte
//   VELTRA_FAULT=worker_read      every read() and pread() of a matching file
//                                 in a read-ahead worker (a thread named
//                                 veltra-ahead) fails with EIO (a worker
//                                 reading a packet ahead meets a failing
//                                 disk)
//   VELTRA_FAULT=read_lease       fcntl(F_SETLEASE, F_RDLCK) on a matching
//                                 file fails with EAGAIN, as while another
//                                 process has it open for writing, though
//                                 nobody has
//   VELTRA_FAULT=stop_after_lease the close() of a matching file that holds a
//                                 read lease stops the program (SIGSTOP)
//                                 once the file is closed, so that the
//                                 harness can let another process go first
//   VELTRA_FAULT=change_input     on a file system without leases
//                                 (F_SETLEASE on a matching file fails with
//                                 EINVAL), the VELTRA_FAULT_COUNT-th read()
//                                 of a matching file, once done, changes the
//                                 file's first byte: a file written while it
//                                 is being read
//
// A file matches when its path ends in VELTRA_FAULT_PATH (every file when
// that is unset). Other calls pass through unchanged.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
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

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Whether this is the VELTRA_FAULT_COUNT-th (default: first) of the calls
// that `counter` counts.
bool CountReached(std::atomic<long>& counter) {
  const char* count = std::getenv("VELTRA_FAULT_COUNT");
  return ++counter == std::atol(count != nullptr ? count : "1");
}

// The descriptor that took a read lease (stop_after_lease), or -1.
std::atomic<int> leased{-1};

// Flips the first byte of the file open as `fd`, through a descriptor of its
// own, so that the reader's position stays where it is.
void ChangeFirstByte(int fd) {
  unsigned char first = 0;
  if (::pread(fd, &first, 1, 0) != 1) return;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int writer = open(self.c_str(), O_WRONLY | O_CLOEXEC);
  if (writer < 0) return;
  first = static_cast<unsigned char>(first ^ 0xFF);
  if (pwrite(writer, &first, 1, 0) != 1) std::abort();
  ::close(writer);
}

}  // namespace

extern "C" {

int close(int fd) {
  static const auto next = Next<int (*)(int)>("close");
  const bool fails = FaultIs("close") && DescriptorMatches(fd);
  int held = fd;
  const bool stops =
      FaultIs("stop_after_lease") && leased.compare_exchange_strong(held, -1);
  const int result = next(fd);
  if (stops) raise(SIGSTOP);
  if (fails && result == 0) {
    errno = EIO;
    return -1;
  }
  return result;
}

// fcntl's third argument is an int or a pointer, as the command says; both
// fit in a long on Linux's 64-bit ABIs.
int fcntl(int fd, int command, ...) {
  static const auto next = Next<int (*)(int, int, ...)>("fcntl");
  va_list arguments;
  va_start(arguments, command);
  const long argument = va_arg(arguments, long);
  va_end(arguments);
  if (command == F_SETLEASE && argument == F_RDLCK && FaultIs("read_lease") &&
      DescriptorMatches(fd)) {
    errno = EAGAIN;
    return -1;
  }
  if (command == F_SETLEASE && FaultIs("change_input") &&
      DescriptorMatches(fd)) {
    errno = EINVAL;
    return -1;
  }
  const int result = next(fd, command, argument);
  if (command == F_SETLEASE && argument == F_RDLCK && result == 0 &&
      FaultIs("stop_after_lease") && DescriptorMatches(fd)) {
    leased = fd;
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
  static std::atomic<long> matching_copies{0};
  if (FaultIs("copy_file_range") && DescriptorMatches(in)) return 0;
  if (FaultIs("copy_part") && DescriptorMatches(in)) {
    if (++matching_copies > 1) return 0;
    size = size / 2 > 0 ? size / 2 : 1;
  }
  return next(in, in_offset, out, out_offset, size, flags);
}

ssize_t read(int fd, void* data, size_t size) {
  static const auto next = Next<ssize_t (*)(int, void*, size_t)>("read");
  static std::atomic<long> matching_reads{0};
  if (WorkerReadFails(fd)) return -1;
  if (FaultIs("short_read") && size > 1 && DescriptorMatches(fd)) {
    return next(fd, data, 1);
  }
  if (FaultIs("read") && DescriptorMatches(fd) &&
      CountReached(matching_reads)) {
    errno = EIO;
    return -1;
  }
  const ssize_t result = next(fd, data, size);
  if (FaultIs("change_input") && result > 0 && DescriptorMatches(fd) &&
      CountReached(matching_reads)) {
    ChangeFirstByte(fd);
  }
  return result;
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

}  // extern "C"
