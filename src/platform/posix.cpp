// The platform interface on Linux: POSIX calls, with Linux's file leases for
// the sharing rules and copy_file_range for copies.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "platform/wildcard.h"

namespace veltra::platform {
namespace {

constexpr std::size_t kCopyBufferSize = std::size_t{64} * 1024;

int stored_argc = 0;
char** stored_argv = nullptr;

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

// The kinds that errno's codes stand for. Two refusals that errno reports
// with a code of wider meaning are told apart where they happen: a missing
// folder of the path (ENOENT, OpenError) and a lease (EAGAIN).
ErrorKind KindOf(int number) {
  switch (number) {
    case 0:
      return ErrorKind::kNone;
    case ENOENT:
      return ErrorKind::kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
      return ErrorKind::kPathNotFound;
    case EMFILE:
    case ENFILE:
      return ErrorKind::kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
      return ErrorKind::kAccessDenied;
    default:
      return ErrorKind::kOther;
  }
}

ErrorCode FromErrno(int number) {
  return {KindOf(number), static_cast<std::uint32_t>(number)};
}

ErrorCode LastError() { return FromErrno(errno); }

// An open that met another process's lease, a lease that was refused, or a
// writer's lock held elsewhere: the file is in use (Windows: sharing
// violation).
ErrorCode LeaseRefused(int number) {
  return {ErrorKind::kSharingViolation, static_cast<std::uint32_t>(number)};
}

std::string Native(const std::u16string& path) { return EncodeUtf8(path); }

// An entry as the *at calls take it: the held folder's descriptor (or
// AT_FDCWD for a whole path) and the name in it.
struct At {
  int folder;
  std::string name;
};

At Locate(const Entry& entry) {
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

// Copies `size` bytes from the start of `in` to the current position of
// `out`, in the kernel where the file systems allow it. The position of `in`
// stays at its start unless the copy had to be made by reads (`read_on`).
bool CopyContent(int in, int out, std::uint64_t size, bool& read_on) {
  bool in_kernel = true;
  read_on = false;
  off64_t copied = 0;
  std::vector<char> buffer;
  while (size > 0) {
    const std::size_t part = std::min<std::uint64_t>(size, SSIZE_MAX);
    ssize_t count = 0;
    if (in_kernel) {
      count = copy_file_range(in, &copied, out, nullptr, part, 0);
      // Some file systems (FUSE, network, /proc) copy nothing and report 0
      // as if at the end: only a read can tell.
      if (count == 0 ||
          (count < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                         errno == EOPNOTSUPP))) {
        // The reads go on from what was copied so far.
        in_kernel = false;
        read_on = true;
        if (lseek(in, copied, SEEK_SET) < 0) return false;
        continue;
      }
    } else {
      buffer.resize(kCopyBufferSize);
      count = read(in, buffer.data(), std::min(part, buffer.size()));
      std::size_t done = 0;
      if (count > 0 &&
          WriteAll(out, buffer.data(), static_cast<std::size_t>(count), done)) {
        return false;
      }
    }
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The source got shorter since its size was taken.
    if (count == 0) break;
    size -= static_cast<std::uint64_t>(count);
  }
  return true;
}

// Empties the open file `fd`, which has content; returns 0 or the error.
// ext4 writes a file back when the descriptor that truncated it to 0 bytes
// is closed (its guard for programs that replace a file by truncating it),
// a flush of every file that a run over an existing tree replaces. So the
// file is truncated through a descriptor of its own, closed before anything
// is written to `fd`: it is still emptied before it is written, so that an
// interrupted write leaves a short file, never one of its old length with
// old bytes behind the new ones, and it stays the same file (links, owner
// and mode kept). Without /proc, `fd` truncates it itself.
ErrorCode Empty(int fd) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const Descriptor other(open(self.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK));
  return ftruncate(other.valid() ? other.get() : fd, 0) == 0 ? ErrorCode{}
                                                             : LastError();
}

bool IsFolder(int at, const char* path) {
  struct stat info;
  return fstatat(at, path, &info, 0) == 0 && S_ISDIR(info.st_mode);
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

ErrorCode LinkOrSpecial() { return {ErrorKind::kLinkOrSpecial, ELOOP}; }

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

// Renames the regular file `from` to `to`. Windows refuses to move a file that
// another process has open. A write lease is granted only while nobody else has
// the file open, and until the close it makes other opens wait or fail. Where
// leases are not to be had (not the owner, a file system without them) the
// rename goes ahead; a link or special file is never opened, and refused.
bool MoveRegular(const At& from, const At& to) {
  ErrorCode error;
  struct stat info;
  const Descriptor held(OpenEntry(from, O_RDONLY, info, error));
  if (held.valid()) {
    if (fcntl(held.get(), F_SETLEASE, F_WRLCK) != 0 && errno == EAGAIN) {
      return false;
    }
  } else if (error.kind == ErrorKind::kLinkOrSpecial ||
             error.kind == ErrorKind::kSharingViolation) {
    return false;
  }
  return renameat(from.folder, from.name.c_str(), to.folder, to.name.c_str()) ==
         0;
}

// strerror_r comes in two kinds: glibc's returns the text, the XSI one fills
// the buffer and returns 0.
[[maybe_unused]] const char* StrerrorText(int result, const char* buffer) {
  return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* StrerrorText(const char* result, const char*) {
  return result;
}

}  // namespace

std::u16string ErrorText(ErrorCode code) {
  // strerror's "Resource temporarily unavailable" would hide the reason.
  if (code.kind == ErrorKind::kSharingViolation) {
    return u"The file is in use by another process";
  }
  // ELOOP's "Too many levels of symbolic links" would mislead.
  if (code.kind == ErrorKind::kLinkOrSpecial) {
    return u"The file is a link or not a regular file";
  }
  const int number = static_cast<int>(code.native);
  char buffer[256];
  const char* text =
      StrerrorText(strerror_r(number, buffer, sizeof buffer), buffer);
  std::string message =
      text != nullptr ? text : "Unknown error " + std::to_string(number);
  const std::size_t end = message.find_last_not_of(" \t\r\n.");
  message.erase(end == std::string::npos ? 0 : end + 1);
  return DecodeUtf8(message);
}

// --- Process -------------------------------------------------------------

void StartProcess(int argc, char** argv) {
  stored_argc = argc;
  stored_argv = argv;
  // A write to a closed pipe fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  // A write beyond a file-size limit (ulimit -f) fails with EFBIG, like a
  // write to a full disk, instead of ending the process.
  signal(SIGXFSZ, SIG_IGN);
  // The kernel signals the holder of a lease when another process wants the
  // file (File::Contended); unhandled, SIGIO would end the process.
  struct sigaction lease_break = {};
  lease_break.sa_sigaction = NoteLeaseBreak;
  lease_break.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&lease_break.sa_mask);
  sigaction(SIGIO, &lease_break, nullptr);
}

namespace {

// The CPU quota of the control group at `group` and of every group above
// it, as a whole number of processors (rounded up); 0 when none is set.
unsigned CgroupQuota(std::string group) {
  unsigned quota = 0;
  for (;;) {
    std::ifstream limit("/sys/fs/cgroup" + group + "/cpu.max");
    std::string max;
    double period = 0;
    if (limit >> max >> period && max != "max" && period > 0) {
      const double cores = std::stod(max) / period;
      const auto whole = static_cast<unsigned>(cores + 0.999);
      if (quota == 0 || whole < quota) quota = std::max(whole, 1U);
    }
    if (group.empty() || group == "/") return quota;
    group.erase(group.rfind('/'));
  }
}

}  // namespace

unsigned UsableCores() {
  cpu_set_t allowed;
  unsigned cores = 1;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    cores = static_cast<unsigned>(std::max(CPU_COUNT(&allowed), 1));
  }
  // cgroup v2: one line "0::/path".
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    if (line.rfind("0::", 0) != 0) continue;
    const unsigned quota = CgroupQuota(line.substr(3));
    if (quota != 0) cores = std::min(cores, quota);
  }
  return cores;
}

std::thread StartThread(const char* name, std::function<void()> body) {
  // The new thread inherits the signal mask in force when it is created;
  // this thread's own is put back on every path.
  struct BlockedSignals {
    sigset_t previous;
    BlockedSignals() {
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_SETMASK, &all, &previous);
    }
    ~BlockedSignals() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
    BlockedSignals(const BlockedSignals&) = delete;
    BlockedSignals& operator=(const BlockedSignals&) = delete;
  } blocked;
  return std::thread([name, body = std::move(body)] {
    pthread_setname_np(pthread_self(), name);
    body();
  });
}

CommandLine GetProcessCommandLine() {
  CommandLine line;
  line.split = true;
  for (int i = 0; i < stored_argc; ++i) {
    line.arguments.push_back(DecodeUtf8(stored_argv[i]));
  }
  return line;
}

std::u16string CurrentDirectory(ErrorCode& error) {
  std::string buffer(PATH_MAX, '\0');
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) {
      error = LastError();
      return {};
    }
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(std::strlen(buffer.c_str()));
  return DecodeUtf8(buffer);
}

std::u16string FullPath(const std::u16string& path) {
  if (!path.empty() && path.front() == u'/') return path;
  ErrorCode ignored;
  std::u16string full = CurrentDirectory(ignored);
  // The full path only names a file in a message: without a current
  // directory the name is shown as given.
  if (full.empty()) return path;
  if (full.back() != u'/') full += u'/';
  return full + path;
}

std::u16string DecodeAnsi(std::string_view bytes) { return DecodeUtf8(bytes); }

std::u16string EnvironmentVariable(const std::u16string& name) {
  const char* value = std::getenv(Native(name).c_str());
  return value == nullptr ? std::u16string() : DecodeUtf8(value);
}

std::int64_t UtcMilliseconds() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// --- Console ---------------------------------------------------------------

ErrorCode WriteStd(StdStream stream, std::u16string_view text) {
  const std::string bytes = EncodeUtf8(text);
  std::size_t done = 0;
  return WriteAll(stream == StdStream::kOutput ? STDOUT_FILENO : STDERR_FILENO,
                  bytes.data(), bytes.size(), done);
}

// --- Folders and files by name ---------------------------------------------

bool FolderExists(const std::u16string& path) {
  return IsFolder(AT_FDCWD, Native(path).c_str());
}

bool CreateOneFolder(const Entry& path) {
  const At at = Locate(path);
  return mkdirat(at.folder, at.name.c_str(), 0777) == 0;
}

bool FileExists(const std::u16string& path) {
  ErrorCode ignored;
  return FileExists(path, ignored);
}

bool FileExists(const std::u16string& path, ErrorCode& error) {
  struct stat info;
  if (stat(Native(path).c_str(), &info) == 0) return !S_ISDIR(info.st_mode);
  // A missing entry, or a file where a folder of the path should be.
  if (errno != ENOENT && errno != ENOTDIR) error = LastError();
  return false;
}

bool EntryIsLink(const Entry& path) {
  const At at = Locate(path);
  struct stat info;
  return fstatat(at.folder, at.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(info.st_mode);
}

bool CopyFileReplace(const Entry& from, const Entry& to, File* source) {
  ErrorCode error;
  struct stat source_info;
  const int opened = OpenEntry(Locate(from), O_RDONLY, source_info, error);
  if (opened < 0) return false;
  File input(opened);
  bool read_on = false;
  const auto copied = [&] {
    const At target_path = Locate(to);
    struct stat target_info;
    // A file this creates needs neither a look nor emptying, and cannot be
    // the source.
    int fd =
        OpenEntry(target_path, O_WRONLY | O_CREAT | O_EXCL, target_info, error);
    const bool created = fd >= 0;
    if (!created && error.native == EEXIST) {
      fd = OpenEntry(target_path, O_WRONLY | O_CREAT, target_info, error);
    }
    const Descriptor target(fd);
    if (!target.valid()) return false;
    if (!created) {
      if (fstat(target.get(), &target_info) != 0) return false;
      // A copy onto itself fails, as on Windows; emptying the target would
      // lose the file.
      if (SameFile(target_info, source_info)) return false;
      // Emptying a file that is already empty costs a flush on close on
      // ext4.
      if (target_info.st_size > 0 && Empty(target.get())) return false;
    }
    return CopyContent(opened, target.get(),
                       static_cast<std::uint64_t>(source_info.st_size),
                       read_on);
  }();
  if (source != nullptr && (!read_on || input.Seek(0, error))) {
    *source = std::move(input);
  }
  return copied;
}

bool MoveFileReplace(const Entry& from, const Entry& to) {
  return MoveRegular(Locate(from), Locate(to));
}

bool SetAsideEntry(const Entry& from, const Entry& to) {
  const At source = Locate(from);
  const At target = Locate(to);
  struct stat entry;
  if (fstatat(source.folder, source.name.c_str(), &entry,
              AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  if (S_ISREG(entry.st_mode)) return MoveRegular(source, target);
  // renameat moves a link itself and opens nothing.
  return renameat(source.folder, source.name.c_str(), target.folder,
                  target.name.c_str()) == 0;
}

bool RenameOver(const std::u16string& from, const std::u16string& to,
                ErrorCode& error) {
  if (rename(Native(from).c_str(), Native(to).c_str()) == 0) return true;
  error = LastError();
  return false;
}

// --- Directory search --------------------------------------------------------

struct FileSearch::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (folder != nullptr) closedir(folder);
  }

  DIR* folder = nullptr;
  std::u16string wildcard;
};

FileSearch::FileSearch(const std::u16string& pattern)
    : state_(std::make_unique<State>()) {
  const std::size_t cut = pattern.rfind(u'/');
  // The folder text keeps its separator, so that the root stays "/".
  const std::u16string folder =
      cut == std::u16string::npos ? u"." : pattern.substr(0, cut + 1);
  state_->wildcard =
      cut == std::u16string::npos ? pattern : pattern.substr(cut + 1);
  state_->folder = opendir(Native(folder).c_str());
}

FileSearch::FileSearch(const Folder& folder, std::u16string_view wildcard)
    : state_(std::make_unique<State>()) {
  state_->wildcard = wildcard;
  if (!folder.is_open()) return;
  // The held descriptor is O_PATH, which cannot be read: "." through it is
  // the same folder, opened for reading.
  const int fd = openat(static_cast<int>(folder.native_handle()), ".",
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  state_->folder = fdopendir(fd);
  if (state_->folder == nullptr) close(fd);
}

FileSearch::~FileSearch() = default;

bool FileSearch::Next(DirEntry& entry) {
  if (state_->folder == nullptr) return false;
  const int folder_fd = dirfd(state_->folder);
  // The end of the folder and an error of readdir alike end the search.
  while (const dirent* item = readdir(state_->folder)) {
    std::u16string name = DecodeUtf8(item->d_name);
    if (!MatchesWildcard(state_->wildcard, name)) continue;
    struct stat info;
    // A failed look is no size: the entry waits for a later search.
    if (fstatat(folder_fd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    bool folder = S_ISDIR(info.st_mode);
    if (S_ISLNK(info.st_mode)) {
      struct stat target;
      folder = fstatat(folder_fd, item->d_name, &target, 0) == 0 &&
               S_ISDIR(target.st_mode);
    }
    entry.name = std::move(name);
    entry.is_folder = folder;
    // Folders are listed with size 0, as on Windows, and so is every other
    // entry that is not a regular file: it has no content to read.
    entry.size =
        S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
    entry.is_regular = S_ISREG(info.st_mode);
    return true;
  }
  return false;
}

// --- Open files ----------------------------------------------------------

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
  if (disposition == Disposition::kCreateAlways && !file.MakeEmpty(error)) {
    return File();
  }
  // A read lease is refused while anyone else has the file open for writing,
  // so that a packet still being written is not read; until the close it
  // also keeps others from opening the file for writing. Refused for other
  // reasons (not the owner, a file system without leases), the file is read
  // without one. Opens for writing take no lease: POSIX has no refusal that
  // matches a Windows share mode of 0 for them; the codec's output, which
  // Touch opens, has its writer's lock instead.
  if (sharing == Sharing::kNone && access == Access::kRead &&
      !file.HoldAlone(path.Path(), error)) {
    return File();
  }
  return file;
}

bool File::Touch(const std::u16string& path, File& opened, bool& created,
                 ErrorCode& error) {
  const At native = Locate(path);
  // O_EXCL: a file this creates is new, so it needs neither a look nor
  // emptying to be the output. Its failure says whether a folder of the
  // path is missing.
  struct stat unused;
  ErrorCode creation;
  const int fresh =
      OpenEntry(native, O_RDWR | O_CREAT | O_EXCL, unused, creation);
  created = fresh >= 0;
  if (!created && creation.native != EEXIST) {
    error = creation;
    return false;
  }
  // An existing file is opened as it is: without O_TRUNC it keeps its
  // content. A link there is refused, not followed.
  const int fd = created ? fresh
                         : openat(native.folder, native.name.c_str(),
                                  O_RDWR | kEntryFlags);
  if (fd < 0) {
    error = OpenFailure(errno, native, O_RDWR);
    return false;
  }
  File file(fd);
  // Before anything empties or writes it.
  const ErrorCode locked = LockAsOnlyWriter(fd);
  if (locked) {
    error = locked;
    return false;
  }
  opened = std::move(file);
  return true;
}

bool File::HoldAlone(const std::u16string& /*path*/, ErrorCode& error) {
  const int fd = static_cast<int>(handle_);
  broken_lease = -1;
  // The lease-break signal then names this descriptor.
  fcntl(fd, F_SETSIG, SIGIO);
  if (fcntl(fd, F_SETLEASE, F_RDLCK) != 0 && errno == EAGAIN) {
    error = LeaseRefused(EAGAIN);
    return false;
  }
  return true;
}

bool File::MakeEmpty(ErrorCode& error) {
  struct stat info;
  const int fd = static_cast<int>(handle_);
  const ErrorCode failure = fstat(fd, &info) != 0 ? LastError()
                            : info.st_size > 0    ? Empty(fd)
                                                  : ErrorCode{};
  if (failure) error = failure;
  return !failure;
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

std::size_t File::Write(const void* data, std::size_t size, ErrorCode& error) {
  std::size_t done = 0;
  const ErrorCode failure =
      WriteAll(static_cast<int>(handle_), data, size, done);
  if (failure) error = failure;
  return done;
}

bool File::GetSize(std::uint64_t& size, ErrorCode& error) {
  struct stat info;
  if (fstat(static_cast<int>(handle_), &info) != 0) {
    error = LastError();
    return false;
  }
  size = static_cast<std::uint64_t>(info.st_size);
  return true;
}

bool File::Seek(std::uint64_t offset, ErrorCode& error) {
  if (lseek(static_cast<int>(handle_), static_cast<off_t>(offset), SEEK_SET) <
      0) {
    error = LastError();
    return false;
  }
  return true;
}

ErrorCode File::Contended() const noexcept {
  return handle_ != -1 && broken_lease == handle_ ? LeaseRefused(EAGAIN)
                                                  : ErrorCode{};
}

bool File::Identity(FileIdentity& identity) const {
  struct stat info;
  if (fstat(static_cast<int>(handle_), &info) != 0) return false;
  identity = IdentityOf(info);
  return true;
}

bool File::Close(ErrorCode& error) {
  if (handle_ == -1) return true;
  // The lease, if one was taken, ends with the descriptor. Linux closes the
  // descriptor even when close reports a failure: it is not tried again.
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  const bool closed = close(fd) == 0;
  if (!closed) error = LastError();
  int broken = fd;
  broken_lease.compare_exchange_strong(broken, -1);
  return closed;
}

// --- Files by identity, and a scratch file beside another (veltra-pack) -----

bool EntryIdentity(const Entry& path, FileIdentity& identity) {
  const At at = Locate(path);
  struct stat info;
  if (fstatat(at.folder, at.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  identity = IdentityOf(info);
  return true;
}

bool SameFile(const std::u16string& first, const std::u16string& second) {
  struct stat a, b;
  return stat(Native(first).c_str(), &a) == 0 &&
         stat(Native(second).c_str(), &b) == 0 && SameFile(a, b);
}

bool CreateFreshFile(const std::u16string& stem, std::u16string& path,
                     ErrorCode& error) {
  for (unsigned long number = 0;; ++number) {
    path = number == 0 ? stem : stem + Decimal(number);
    // O_EXCL fails on any entry of the name, a dangling link included, and
    // never creates through a link.
    const int fd =
        open(Native(path).c_str(),
             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    if (errno != EEXIST) {
      error = LastError();
      return false;
    }
  }
}

bool RemoveFile(const std::u16string& path) {
  return unlink(Native(path).c_str()) == 0;
}

// --- Held folders -----------------------------------------------------------

namespace {

// `text` with the separator at its end that a folder's text carries.
std::u16string FolderText(std::u16string text) {
  if (text.empty() || text.back() != u'/') text += u'/';
  return text;
}

}  // namespace

Folder Folder::OpenReal(const Entry& path, ErrorCode& error) {
  std::u16string text = FolderText(path.Path());
  At at = Locate(path);
  // A trailing separator would make the lookup follow a link.
  while (at.name.size() > 1 && at.name.back() == '/') at.name.pop_back();
  struct stat entry;
  if (fstatat(at.folder, at.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    error = OpenError(errno, at, Disposition::kOpenExisting);
    return Folder(-1, text);
  }
  if (!S_ISDIR(entry.st_mode)) {
    error = LinkOrSpecial();
    return Folder(-1, text);
  }
  // O_PATH needs no read right on the folder, and the *at calls take it.
  const int fd = openat(at.folder, at.name.c_str(),
                        O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = errno == ELOOP || errno == ENOTDIR ? LinkOrSpecial() : LastError();
    return Folder(-1, text);
  }
  struct stat opened;
  if (fstat(fd, &opened) != 0 || !S_ISDIR(opened.st_mode) ||
      !SameFile(entry, opened)) {
    error = LinkOrSpecial();
    close(fd);
    return Folder(-1, text);
  }
  return Folder(fd, std::move(text));
}

Folder Folder::OpenAsGiven(const std::u16string& path, ErrorCode& error) {
  std::u16string text = FolderText(path);
  const int fd = open(Native(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = LastError();
    return Folder(-1, text);
  }
  return Folder(fd, std::move(text));
}

bool Folder::is_open() const noexcept { return handle_ != -1; }

bool Folder::StillAt(const Entry& entry) const {
  const At at = Locate(entry);
  struct stat named;
  struct stat held;
  return is_open() &&
         fstatat(at.folder, at.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) ==
             0 &&
         fstat(static_cast<int>(handle_), &held) == 0 &&
         S_ISDIR(named.st_mode) && SameFile(named, held);
}

bool Folder::MoveInto(const Entry& from, const std::u16string& name) const {
  if (!is_open()) return false;
  return MoveRegular(Locate(from), {static_cast<int>(handle_), Native(name)});
}

void Folder::Close() noexcept {
  if (handle_ == -1) return;
  close(static_cast<int>(handle_));
  handle_ = -1;
}

}  // namespace veltra::platform
