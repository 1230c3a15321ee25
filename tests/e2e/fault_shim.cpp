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
//   VELTRA_FAULT=mapped_write     a producer that writes its packet through
//                                 a shared mapping after a read-ahead worker
//                                 has read it, which changes neither its
//                                 size nor its times: at the start every
//                                 *.pkt of the folder VELTRA_FAULT_PATH
//                                 (absolute, ending in '/') is mapped and
//                                 one byte stored back (so that later
//                                 stores take no fault and leave the times
//                                 alone). At the main thread's first
//                                 copy_file_range() from such a packet its
//                                 mapping is let go and, when the process
//                                 may use more than one core, the thread
//                                 waits (at most 30 s) until a worker has
//                                 closed another of them; at each later one
//                                 a byte in the packet's middle is flipped
//                                 through its mapping, which is then let go
//                                 before the copy (so the packet's lease can
//                                 be had)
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
// Otherwise a file matches when its path ends in VELTRA_FAULT_PATH (every
// file when that is unset). Other calls pass through unchanged.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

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

std::string DescriptorPath(int fd) {
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = readlink(link.c_str(), path, sizeof path);
  return length > 0 ? std::string(path, static_cast<std::size_t>(length))
                    : std::string();
}

bool DescriptorMatches(int fd) {
  const std::string path = DescriptorPath(fd);
  return !path.empty() && PathMatches(path);
}

bool InWorker() {
  char thread[16] = {};
  return prctl(PR_GET_NAME, thread, 0, 0, 0) == 0 &&
         std::strcmp(thread, "veltra-ahead") == 0;
}

// Whether the worker_read fault fails this read of `fd`; errno is then set.
bool WorkerReadFails(int fd) {
  if (!FaultIs("worker_read") || !InWorker() || !DescriptorMatches(fd)) {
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

// The mapped_write fault's packets.
struct Mapped {
  std::string path;
  unsigned char* bytes = nullptr;  // null once let go
  std::size_t size = 0;
  bool closed_by_worker = false;
};

class MappedPackets {
 public:
  MappedPackets() {
    const char* folder = std::getenv("VELTRA_FAULT_PATH");
    DIR* listing = FaultIs("mapped_write") && folder != nullptr
                       ? opendir(folder)
                       : nullptr;
    if (listing == nullptr) return;
    while (const dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      if (name.size() < 4 || name.compare(name.size() - 4, 4, ".pkt") != 0)
        continue;
      Map(folder + name);
    }
    closedir(listing);
  }

  // The main thread's copy from `fd`.
  void Copying(int fd) {
    std::unique_lock<std::mutex> lock(mutex_);
    Mapped* packet = Find(DescriptorPath(fd));
    if (packet == nullptr || packet->bytes == nullptr) return;
    if (!first_copied_) {
      first_copied_ = true;
      LetGo(*packet);
      if (MayUseCores()) {
        changed_.wait_for(lock, std::chrono::seconds(30), [&] {
          for (const Mapped& other : packets_)
            if (&other != packet && other.closed_by_worker) return true;
          return false;
        });
      }
      return;
    }
    packet->bytes[packet->size / 2] ^= 0x55;
    LetGo(*packet);
  }
  // A worker's close of `fd`.
  void Closing(int fd) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (Mapped* packet = Find(DescriptorPath(fd))) {
      packet->closed_by_worker = true;
      changed_.notify_all();
    }
  }

 private:
  void Map(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0 || info.st_size == 0) {
      if (fd >= 0) close(fd);
      return;
    }
    Mapped packet{path, nullptr, static_cast<std::size_t>(info.st_size)};
    void* const at =
        mmap(nullptr, packet.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (at == MAP_FAILED) return;
    packet.bytes = static_cast<unsigned char*>(at);
    // The page's first store marks it written, the file's times with it.
    volatile unsigned char* const middle = packet.bytes + packet.size / 2;
    *middle = *middle;
    packets_.push_back(packet);
  }
  static void LetGo(Mapped& packet) {
    munmap(packet.bytes, packet.size);
    packet.bytes = nullptr;
  }
  Mapped* Find(const std::string& path) {
    for (Mapped& packet : packets_)
      if (packet.path == path) return &packet;
    return nullptr;
  }
  static bool MayUseCores() {
    cpu_set_t cores;
    return sched_getaffinity(0, sizeof cores, &cores) == 0 &&
           CPU_COUNT(&cores) > 1;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Mapped> packets_;
  bool first_copied_ = false;
};

MappedPackets& Packets() {
  static MappedPackets packets;
  return packets;
}

// Maps the packets before the program looks at any of them.
__attribute__((constructor)) void MapPackets() { Packets(); }

bool MainThread() { return getpid() == gettid(); }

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
  if (FaultIs("mapped_write") && InWorker()) Packets().Closing(fd);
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
  if (FaultIs("mapped_write") && MainThread()) Packets().Copying(in);
  if (FaultIs("copy_part") && DescriptorMatches(in)) {
    if (++matching_copies > 1) return 0;
    size = size / 2 > 0 ? size / 2 : 1;
  }
  return next(in, in_offset, out, out_offset, size, flags);
}

ssize_t write(int fd, const void* data, size_t size) {
  static const auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
  if (FaultIs("pause_write") && DescriptorMatches(fd)) PauseForRelease();
  return next(fd, data, size);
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
