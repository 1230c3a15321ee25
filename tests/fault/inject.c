// A preload library that makes one file-system call of a run fail, for the
// fault-injection sweep (sweep.cpp). Loaded with LD_PRELOAD, it stands in
// front of the C library's calls that the program makes and numbers them,
// from 1, in the order in which they happen. The sweep starts every run on
// one core (sched_setaffinity of the starting thread, which the program
// inherits): there the program makes every call from its one thread, as it
// reads packets ahead in worker threads only when it may use several cores,
// so a plain counter is exact and call N is the same call in every run.
// Configured by the environment:
//
//   VELTRA_FAULT_CALL=N     the call to fault (none when unset)
//   VELTRA_FAULT=WHAT       EIO, ENOSPC, EACCES, EINTR, EAGAIN or any errno
//                           number: call N does nothing and fails with it;
//                           "short": call N (a read, write or copy) moves
//                           half the bytes it would have moved
//   VELTRA_FAULT_REPORT=F   where to write one line about the faulted call
//   VELTRA_FAULT_TRACE=F    counting mode: one line per call, as
//                           "N<TAB>call<TAB>target<TAB>wanted<TAB>result";
//                           the last N is the number of calls of the run
//   VELTRA_FAULT_CONSOLE=1  count standard output and error too (left out
//                           by default, so that N names the same call
//                           whatever the console lines are)
//
// The target of a call is its path, or the path that its descriptor was
// opened under. The library's own writes go to the real calls and are not
// counted.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

enum Action { kProceed, kFail, kShorten };

static unsigned long call_count;
static unsigned long fault_call;
static int fault_errno;
static int fault_short;
static int count_console;
static int trace_fd = -1;
enum { kTraceDescriptor = 900 };
static const char* report_path;

// The real functions, found once behind this library.
#define REAL(name) real_##name
#define DECLARE_REAL(ret, name, ...) static ret (*real_##name)(__VA_ARGS__)
DECLARE_REAL(int, open, const char*, int, ...);
DECLARE_REAL(int, open64, const char*, int, ...);
DECLARE_REAL(int, openat, int, const char*, int, ...);
DECLARE_REAL(int, openat64, int, const char*, int, ...);
DECLARE_REAL(ssize_t, read, int, void*, size_t);
DECLARE_REAL(ssize_t, write, int, const void*, size_t);
DECLARE_REAL(int, close, int);
DECLARE_REAL(off_t, lseek, int, off_t, int);
DECLARE_REAL(off64_t, lseek64, int, off64_t, int);
DECLARE_REAL(int, stat, const char*, struct stat*);
DECLARE_REAL(int, stat64, const char*, struct stat64*);
DECLARE_REAL(int, lstat, const char*, struct stat*);
DECLARE_REAL(int, lstat64, const char*, struct stat64*);
DECLARE_REAL(int, fstat, int, struct stat*);
DECLARE_REAL(int, fstat64, int, struct stat64*);
DECLARE_REAL(int, fstatat, int, const char*, struct stat*, int);
DECLARE_REAL(int, fstatat64, int, const char*, struct stat64*, int);
DECLARE_REAL(int, statx, int, const char*, int, unsigned, struct statx*);
DECLARE_REAL(ssize_t, copy_file_range, int, off64_t*, int, off64_t*, size_t,
             unsigned);
DECLARE_REAL(int, rename, const char*, const char*);
DECLARE_REAL(int, renameat, int, const char*, int, const char*);
DECLARE_REAL(int, renameat2, int, const char*, int, const char*, unsigned);
DECLARE_REAL(int, mkdir, const char*, mode_t);
DECLARE_REAL(int, mkdirat, int, const char*, mode_t);
DECLARE_REAL(int, unlink, const char*);
DECLARE_REAL(int, unlinkat, int, const char*, int);
DECLARE_REAL(int, ftruncate, int, off_t);
DECLARE_REAL(int, ftruncate64, int, off64_t);
DECLARE_REAL(int, fcntl, int, int, ...);
DECLARE_REAL(int, fcntl64, int, int, ...);
DECLARE_REAL(DIR*, opendir, const char*);
DECLARE_REAL(struct dirent*, readdir, DIR*);
DECLARE_REAL(struct dirent64*, readdir64, DIR*);
DECLARE_REAL(char*, getcwd, char*, size_t);

#define RESOLVE(name) \
  real_##name = (__typeof__(real_##name))dlsym(RTLD_NEXT, #name)

// --- Descriptors and the paths they were opened under ------------------------

enum { kMaxTracked = 4096 };
static char* fd_paths[kMaxTracked];

static void Track(int fd, const char* target) {
  if (fd < 0 || fd >= kMaxTracked) return;
  free(fd_paths[fd]);
  fd_paths[fd] = strdup(target);
}

static void Untrack(int fd) {
  if (fd < 0 || fd >= kMaxTracked) return;
  free(fd_paths[fd]);
  fd_paths[fd] = NULL;
}

static const char* PathOf(int fd) {
  if (fd >= 0 && fd < kMaxTracked && fd_paths[fd] != NULL) return fd_paths[fd];
  if (fd == 1) return "<stdout>";
  if (fd == 2) return "<stderr>";
  return "?";
}

// --- Numbering, tracing and the fault ----------------------------------------

// One call as the sweep sees it.
struct Call {
  const char* name;
  char target[4096];
  size_t wanted;  // bytes asked for by reads, writes and copies; else 0
  unsigned long number;
  enum Action action;
};

// The target of a call: `path` taken relative to the folder descriptor `at`,
// or without a path, what the descriptor `at` was opened under.
static void Describe(char* out, size_t size, int at, const char* path) {
  if (path == NULL) {
    snprintf(out, size, "%s", PathOf(at));
  } else if (path[0] == '/' || at == AT_FDCWD) {
    snprintf(out, size, "%s", path);
  } else {
    snprintf(out, size, "%s/%s", PathOf(at), path);
  }
}

static void WriteLine(int fd, const char* text) {
  size_t done = 0;
  const size_t size = strlen(text);
  while (done < size) {
    const ssize_t n = REAL(write)(fd, text + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += (size_t)n;
  }
}

static int IsConsole(int fd) { return fd == 1 || fd == 2; }

// Numbers the call and decides what becomes of it. Calls on the console
// are not numbered unless asked for.
static struct Call Begin(const char* name, int at, const char* path,
                         size_t wanted) {
  struct Call call = {name, "", wanted, 0, kProceed};
  if (path == NULL && IsConsole(at) && !count_console) return call;
  Describe(call.target, sizeof call.target, at, path);
  call.number = ++call_count;
  if (call.number == fault_call) {
    call.action = fault_short ? (wanted >= 2 ? kShorten : kProceed) : kFail;
  }
  return call;
}

// Records the call once its result is known: in the trace, and in the
// report when it was the faulted one.
static void End(const struct Call* call, long long result) {
  if (call->number == 0) return;
  const int saved = errno;
  char line[4096 + 256];
  snprintf(line, sizeof line, "%lu\t%s\t%s\t%zu\t%lld\n", call->number,
           call->name, call->target, call->wanted, result);
  if (trace_fd >= 0) WriteLine(trace_fd, line);
  if (call->number == fault_call && report_path != NULL) {
    const int report =
        REAL(open)(report_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (report >= 0) {
      WriteLine(report, call->action == kProceed ? "not applied\t"
                        : fault_short            ? "short\t"
                                                 : "failed\t");
      WriteLine(report, line);
      REAL(close)(report);
    }
  }
  errno = saved;
}

static long long Failed(const struct Call* call) {
  End(call, -1);
  errno = fault_errno;
  return -1;
}

static int ErrnoByName(const char* text) {
  static const struct {
    const char* name;
    int number;
  } kNames[] = {{"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EACCES", EACCES},
                {"EINTR", EINTR},   {"EAGAIN", EAGAIN}, {"EPERM", EPERM},
                {"ENOENT", ENOENT}, {"EMFILE", EMFILE}, {"EROFS", EROFS}};
  for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
    if (strcmp(text, kNames[i].name) == 0) return kNames[i].number;
  }
  return atoi(text);
}

__attribute__((constructor)) static void Configure(void) {
  RESOLVE(open);
  RESOLVE(open64);
  RESOLVE(openat);
  RESOLVE(openat64);
  RESOLVE(read);
  RESOLVE(write);
  RESOLVE(close);
  RESOLVE(lseek);
  RESOLVE(lseek64);
  RESOLVE(stat);
  RESOLVE(stat64);
  RESOLVE(lstat);
  RESOLVE(lstat64);
  RESOLVE(fstat);
  RESOLVE(fstat64);
  RESOLVE(fstatat);
  RESOLVE(fstatat64);
  RESOLVE(statx);
  RESOLVE(copy_file_range);
  RESOLVE(rename);
  RESOLVE(renameat);
  RESOLVE(renameat2);
  RESOLVE(mkdir);
  RESOLVE(mkdirat);
  RESOLVE(unlink);
  RESOLVE(unlinkat);
  RESOLVE(ftruncate);
  RESOLVE(ftruncate64);
  RESOLVE(fcntl);
  RESOLVE(fcntl64);
  RESOLVE(opendir);
  RESOLVE(readdir);
  RESOLVE(readdir64);
  RESOLVE(getcwd);

  const char* call = getenv("VELTRA_FAULT_CALL");
  const char* fault = getenv("VELTRA_FAULT");
  if (call != NULL) fault_call = strtoul(call, NULL, 10);
  if (fault != NULL) {
    fault_short = strcmp(fault, "short") == 0;
    fault_errno = fault_short ? 0 : ErrnoByName(fault);
  }
  const char* console = getenv("VELTRA_FAULT_CONSOLE");
  count_console = console != NULL && strcmp(console, "1") == 0;
  report_path = getenv("VELTRA_FAULT_REPORT");
  const char* trace = getenv("VELTRA_FAULT_TRACE");
  if (trace != NULL) {
    // Far above the program's descriptors, so that they are numbered as in
    // a run without the trace (a path such as /proc/self/fd/N shows them).
    const int fd =
        REAL(open)(trace, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    trace_fd = REAL(fcntl)(fd, F_DUPFD_CLOEXEC, kTraceDescriptor);
    REAL(close)(fd);
  }
}

// --- Calls by path -----------------------------------------------------------

// The mode argument is there only when the flags create a file.
#define OPEN_MODE(flags, last, mode)  \
  mode_t mode = 0;                    \
  if (__OPEN_NEEDS_MODE(flags)) {     \
    va_list args;                     \
    va_start(args, last);             \
    mode = (mode_t)va_arg(args, int); \
    va_end(args);                     \
  }

#define OPEN_BODY(name, at, path, ...)                 \
  struct Call call = Begin(#name, at, path, 0);        \
  if (call.action == kFail) return (int)Failed(&call); \
  const int fd = REAL(name)(__VA_ARGS__);              \
  if (fd >= 0) Track(fd, call.target);                 \
  End(&call, fd);                                      \
  return fd

int open(const char* path, int flags, ...) {
  OPEN_MODE(flags, flags, mode);
  OPEN_BODY(open, AT_FDCWD, path, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  OPEN_MODE(flags, flags, mode);
  OPEN_BODY(open64, AT_FDCWD, path, path, flags, mode);
}

int openat(int at, const char* path, int flags, ...) {
  OPEN_MODE(flags, flags, mode);
  OPEN_BODY(openat, at, path, at, path, flags, mode);
}

int openat64(int at, const char* path, int flags, ...) {
  OPEN_MODE(flags, flags, mode);
  OPEN_BODY(openat64, at, path, at, path, flags, mode);
}

// A call that either happens or fails as a whole.
#define WHOLE_CALL(type, name, at, path, ...)           \
  struct Call call = Begin(#name, at, path, 0);         \
  if (call.action == kFail) return (type)Failed(&call); \
  const type result = REAL(name)(__VA_ARGS__);          \
  End(&call, (long long)result);                        \
  return result

int stat(const char* path, struct stat* info) {
  WHOLE_CALL(int, stat, AT_FDCWD, path, path, info);
}
int stat64(const char* path, struct stat64* info) {
  WHOLE_CALL(int, stat64, AT_FDCWD, path, path, info);
}
int lstat(const char* path, struct stat* info) {
  WHOLE_CALL(int, lstat, AT_FDCWD, path, path, info);
}
int lstat64(const char* path, struct stat64* info) {
  WHOLE_CALL(int, lstat64, AT_FDCWD, path, path, info);
}
int fstatat(int at, const char* path, struct stat* info, int flags) {
  WHOLE_CALL(int, fstatat, at, path, at, path, info, flags);
}
int fstatat64(int at, const char* path, struct stat64* info, int flags) {
  WHOLE_CALL(int, fstatat64, at, path, at, path, info, flags);
}
int statx(int at, const char* path, int flags, unsigned mask,
          struct statx* info) {
  WHOLE_CALL(int, statx, at, path, at, path, flags, mask, info);
}
int rename(const char* from, const char* to) {
  WHOLE_CALL(int, rename, AT_FDCWD, from, from, to);
}
int renameat(int from_at, const char* from, int to_at, const char* to) {
  WHOLE_CALL(int, renameat, from_at, from, from_at, from, to_at, to);
}
int renameat2(int from_at, const char* from, int to_at, const char* to,
              unsigned flags) {
  WHOLE_CALL(int, renameat2, from_at, from, from_at, from, to_at, to, flags);
}
int mkdir(const char* path, mode_t mode) {
  WHOLE_CALL(int, mkdir, AT_FDCWD, path, path, mode);
}
int mkdirat(int at, const char* path, mode_t mode) {
  WHOLE_CALL(int, mkdirat, at, path, at, path, mode);
}
int unlink(const char* path) { WHOLE_CALL(int, unlink, AT_FDCWD, path, path); }
int unlinkat(int at, const char* path, int flags) {
  WHOLE_CALL(int, unlinkat, at, path, at, path, flags);
}
char* getcwd(char* buffer, size_t size) {
  struct Call call = Begin("getcwd", AT_FDCWD, ".", 0);
  if (call.action == kFail) {
    Failed(&call);
    return NULL;
  }
  char* result = REAL(getcwd)(buffer, size);
  End(&call, result != NULL ? 0 : -1);
  return result;
}

// --- Folder search -----------------------------------------------------------

DIR* opendir(const char* path) {
  struct Call call = Begin("opendir", AT_FDCWD, path, 0);
  if (call.action == kFail) {
    Failed(&call);
    return NULL;
  }
  DIR* folder = REAL(opendir)(path);
  if (folder != NULL) Track(dirfd(folder), call.target);
  End(&call, folder != NULL ? 0 : -1);
  return folder;
}

// A failed readdir returns no entry and leaves errno set; the end of the
// folder returns none and leaves errno alone.
#define READDIR_BODY(name)                                   \
  struct Call call = Begin(#name, dirfd(folder), NULL, 0);   \
  if (call.action == kFail) {                                \
    Failed(&call);                                           \
    return NULL;                                             \
  }                                                          \
  __typeof__(REAL(name)(folder)) entry = REAL(name)(folder); \
  End(&call, entry != NULL ? 1 : 0);                         \
  return entry

struct dirent* readdir(DIR* folder) {
  READDIR_BODY(readdir);
}
struct dirent64* readdir64(DIR* folder) {
  READDIR_BODY(readdir64);
}

// --- Calls on descriptors ----------------------------------------------------

ssize_t read(int fd, void* data, size_t size) {
  struct Call call = Begin("read", fd, NULL, size);
  if (call.action == kFail) return Failed(&call);
  ssize_t count = REAL(read)(fd, data, size);
  // A short read hands back half of what the file had, and leaves the
  // position behind the bytes handed back.
  if (call.action == kShorten && count >= 2) {
    const ssize_t kept = count / 2;
    if (REAL(lseek)(fd, kept - count, SEEK_CUR) >= 0) count = kept;
  }
  End(&call, count);
  return count;
}

ssize_t write(int fd, const void* data, size_t size) {
  struct Call call = Begin("write", fd, NULL, size);
  if (call.action == kFail) return Failed(&call);
  const ssize_t count =
      REAL(write)(fd, data, call.action == kShorten ? size / 2 : size);
  End(&call, count);
  return count;
}

ssize_t copy_file_range(int in, off64_t* in_offset, int out,
                        off64_t* out_offset, size_t size, unsigned flags) {
  struct Call call = Begin("copy_file_range", out, NULL, size);
  if (call.action == kFail) return Failed(&call);
  const ssize_t count =
      REAL(copy_file_range)(in, in_offset, out, out_offset,
                            call.action == kShorten ? size / 2 : size, flags);
  End(&call, count);
  return count;
}

// Linux releases the descriptor even when close reports an error.
int close(int fd) {
  struct Call call = Begin("close", fd, NULL, 0);
  Untrack(fd);
  const int result = REAL(close)(fd);
  if (call.action == kFail) return (int)Failed(&call);
  End(&call, result);
  return result;
}

off_t lseek(int fd, off_t offset, int whence) {
  WHOLE_CALL(off_t, lseek, fd, NULL, fd, offset, whence);
}
off64_t lseek64(int fd, off64_t offset, int whence) {
  WHOLE_CALL(off64_t, lseek64, fd, NULL, fd, offset, whence);
}
int fstat(int fd, struct stat* info) {
  WHOLE_CALL(int, fstat, fd, NULL, fd, info);
}
int fstat64(int fd, struct stat64* info) {
  WHOLE_CALL(int, fstat64, fd, NULL, fd, info);
}
int ftruncate(int fd, off_t length) {
  WHOLE_CALL(int, ftruncate, fd, NULL, fd, length);
}
int ftruncate64(int fd, off64_t length) {
  WHOLE_CALL(int, ftruncate64, fd, NULL, fd, length);
}

// The third argument is an int or a pointer, by command; the C library reads
// it as a pointer too.
#define FCNTL_BODY(name)                \
  va_list args;                         \
  va_start(args, command);              \
  void* argument = va_arg(args, void*); \
  va_end(args);                         \
  WHOLE_CALL(int, name, fd, NULL, fd, command, argument)

int fcntl(int fd, int command, ...) { FCNTL_BODY(fcntl); }
int fcntl64(int fd, int command, ...) { FCNTL_BODY(fcntl64); }
