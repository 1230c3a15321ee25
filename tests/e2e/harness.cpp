#include "harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "../one_core.h"
#include "../preload.h"

extern char** environ;

namespace veltra::e2e {
namespace fs = std::filesystem;

namespace {

Runner g_runner;

// Shows bytes as text: printable ASCII as it is, every other byte as \xNN.
std::string Show(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out.size() > 200 ? out.substr(0, 200) + "..." : out;
}

// The last lines of a run's output, for a run that hung: where it stopped.
std::string ShowTail(const std::string& text) {
  constexpr std::size_t kTail = 2000;
  const std::string tail =
      text.size() > kTail ? "..." + text.substr(text.size() - kTail) : text;
  std::string shown;
  for (const char c : tail) {
    if (c == '\r') continue;
    shown += c;
    if (c == '\n') shown += "    ";
  }
  return shown;
}

using Clock = std::chrono::steady_clock;

// How long any one wait of the harness may last: for a program to end, for
// a line, for a helper process to say or do what it is waiting for. Far
// above the slowest case (a few seconds natively, tens under Wine), far
// below CTest's timeout, so that a run that hangs fails as itself.
constexpr std::chrono::seconds kWaitLimit{300};

Clock::time_point WaitDeadline() { return Clock::now() + kWaitLimit; }

// Milliseconds left until `deadline`, for poll(): at least 0, at most
// `most`.
int MillisecondsLeft(Clock::time_point deadline, int most) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  return static_cast<int>(std::clamp<long>(left.count(), 0, most));
}

// Waits until `done()` holds, looking every millisecond; false when
// `deadline` came first.
template <typename Condition>
bool WaitUntil(Clock::time_point deadline, Condition done) {
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Waits until `fd` can be read (or is at its end); false when `deadline`
// came first.
bool WaitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd readable = {fd, POLLIN, 0};
    const int ready = poll(&readable, 1, MillisecondsLeft(deadline, 1 << 30));
    if (ready > 0) return true;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return true;  // the read that follows reports it
    if (Clock::now() >= deadline) return false;
  }
}

// Gives the owner back every right on the folders, so that a tree that a case
// made read-only can be removed by a test that does not run as root.
void MakeRemovable(const fs::path& root) {
  std::error_code ignored;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
  for (auto it = fs::recursive_directory_iterator(root, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory() && !it->is_symlink()) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add,
                      ignored);
    }
  }
}

// Whether another user can reach `path` through every folder above it.
bool ReachableByOthers(const fs::path& path) {
  for (fs::path folder = fs::absolute(path).parent_path();;
       folder = folder.parent_path()) {
    if ((fs::status(folder).permissions() & fs::perms::others_exec) ==
        fs::perms::none) {
      return false;
    }
    if (folder == folder.root_path()) return true;
  }
}

}  // namespace

const Runner& CurrentRunner() { return g_runner; }
void SetRunner(Runner runner) { g_runner = std::move(runner); }

Root::Root() {
  static std::atomic<unsigned> counter{0};
  path_ =
      fs::temp_directory_path() / ("veltra-e2e-" + std::to_string(getpid()) +
                                   "-" + std::to_string(counter++));
  fs::remove_all(path_);
  fs::create_directories(path_);
}

Root::~Root() {
  if (::testing::Test::HasFailure()) return;
  MakeRemovable(path_);
  std::error_code error;
  fs::remove_all(path_, error);
  if (error)
    ADD_FAILURE() << "cannot remove " << path_ << ": " << error.message();
}

std::string Expand(const std::string& text, const std::string& root) {
  const bool windows = CurrentRunner().windows();
  std::string shown_root = root;
  if (windows) shown_root = "Z:" + root;
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 3, "{R}") == 0) {
      out += shown_root;
      i += 3;
    } else if (text.compare(i, 7, "{slash}") == 0) {
      out += '\x01';  // protected from the separator swap below
      i += 7;
    } else {
      out += text[i++];
    }
  }
  for (char& ch : out) {
    if (windows && ch == '/') ch = '\\';
    if (ch == '\x01') ch = '/';
  }
  return out;
}

namespace {

// Matches `actual` against `pattern`, in which "{*}" matches any text.
bool LineMatches(const std::string& pattern, const std::string& actual) {
  const std::size_t star = pattern.find("{*}");
  if (star == std::string::npos) return pattern == actual;
  const std::string head = pattern.substr(0, star);
  const std::string rest = pattern.substr(star + 3);
  if (actual.compare(0, head.size(), head) != 0) return false;
  for (std::size_t at = head.size(); at <= actual.size(); ++at) {
    if (LineMatches(rest, actual.substr(at))) return true;
  }
  return false;
}

// The smallest pipe the kernel allows: a few lines fill it, so the program
// cannot get all its output into the pipe before the reader is gone.
constexpr int kSmallPipe = 4096;

// Whether process `pid`, a child of this one, has ended; it is not reaped.
bool Ended(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info,
                WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Waits for the child `pid` to end and reaps it; kills it first when it
// has not ended by `deadline`. Returns its wait status, and whether it ended
// in time.
bool Reap(pid_t pid, Clock::time_point deadline, int& status) {
  const bool ended = WaitUntil(deadline, [&] { return Ended(pid); });
  if (!ended) kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return ended;
}

std::string HoldOpenProgram() {
  const fs::path program = fs::path(CurrentRunner().program).parent_path() /
                           "tests" / "hold-open.exe";
  if (!fs::exists(program)) ADD_FAILURE() << "not built: " << program;
  return program.string();
}

// Another process that holds a file open for writing from its construction
// to its destruction: a shell natively, hold-open.exe under Wine. Each says
// "held" once it has the file and lets go when its standard input ends.
class Holder {
 public:
  Holder(const std::string& relative, const fs::path& root) {
    std::vector<std::string> command;
    if (CurrentRunner().windows()) {
      command = {CurrentRunner().wine, HoldOpenProgram(),
                 Expand("{R}" + relative, root.string() + "/")};
    } else {
      command = {"/bin/sh", "-c", "exec 3>>\"$1\" && echo held && read line",
                 "hold-open", (root / relative).string()};
    }
    std::vector<char*> argv;
    for (std::string& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    const int spawn_error =
        posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    stop_ = input[1];
    std::string said;
    char c = 0;
    const Clock::time_point deadline = WaitDeadline();
    while (spawn_error == 0 && WaitReadable(output[0], deadline) &&
           read(output[0], &c, 1) == 1 && c != '\n')
      said += c;
    close(output[0]);
    if (spawn_error != 0) pid_ = -1;
    if (said.rfind("held", 0) != 0) {
      ADD_FAILURE() << "the holder did not take " << relative << " within "
                    << kWaitLimit.count() << " s; it said: " << Show(said);
    }
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() {
    if (stop_ >= 0) close(stop_);
    int status = 0;
    if (pid_ > 0 && !Reap(pid_, WaitDeadline(), status)) {
      ADD_FAILURE() << "the holder did not let go within " << kWaitLimit.count()
                    << " s: killed";
    }
  }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
};

// Reads from `fd` until `count` lines are in, the writer is gone or
// `deadline` has come (`timed_out` then set); returns them, line breaks
// included.
std::string ReadLines(int fd, std::size_t count, Clock::time_point deadline,
                      bool& timed_out) {
  std::string lines;
  std::size_t seen = 0;
  char c = 0;
  while (seen < count) {
    if (!WaitReadable(fd, deadline)) {
      timed_out = true;
      break;
    }
    const ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    lines += c;
    if (c == '\n') ++seen;
  }
  return lines;
}

// Reads the program's output from `fd` into `out` and kills the program with
// SIGKILL at `at`, or at `limit` (`timed_out` then set); returns its wait
// status. Under Wine the wrapper script
// execs the wine loader, which runs the Windows program in its own process:
// killing it ends the program, and the wineserver closes the handles it held.
int ReadUntilKilled(pid_t pid, int fd, const KillPoint& at,
                    Clock::time_point limit, std::string& out,
                    bool& timed_out) {
  std::optional<Clock::time_point> deadline;
  if (at.delay.count() > 0 && at.line.empty())
    deadline = Clock::now() + at.delay;
  bool killed = false;
  const auto kill_now = [&] {
    if (!killed) kill(pid, SIGKILL);
    killed = true;
  };
  // The pipe's end comes with the program's; should a helper process have
  // inherited it, the program's exit ends the reading instead.
  int status = 0;
  bool reaped = false;
  std::size_t lines = 0, line_start = 0;
  for (;;) {
    if (Clock::now() >= limit) {
      timed_out = true;
      break;
    }
    int timeout = MillisecondsLeft(limit, 200);
    if (deadline && !killed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - Clock::now());
      if (left.count() <= 0) kill_now();
      timeout = static_cast<int>(std::clamp<long>(left.count(), 0, timeout));
    }
    pollfd readable = {fd, POLLIN, 0};
    if (poll(&readable, 1, timeout) > 0) {
      char buffer[4096];
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t end;
           (end = out.find("\r\n", line_start)) != std::string::npos;
           line_start = end + 2) {
        ++lines;
        if (at.lines > 0 && lines >= at.lines) kill_now();
        if (!deadline && !at.line.empty() &&
            out.compare(line_start, end - line_start, at.line) == 0) {
          deadline = Clock::now() + at.delay;
        }
      }
    } else if (waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      break;
    }
  }
  if (!reaped && !Reap(pid, limit, status)) timed_out = true;
  return status;
}

// The state of the lease that process `pid` holds on the file with inode
// `inode`, as /proc/locks shows it ("ACTIVE", "BREAKING"); empty for none.
std::string LeaseState(pid_t pid, ino_t inode) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    // 1: LEASE  ACTIVE    READ  4242 fd:01:1234567 0 EOF
    std::istringstream fields(line);
    std::string number, kind, state, access, owner, file;
    fields >> number >> kind >> state >> access >> owner >> file;
    if (kind == "LEASE" && owner == std::to_string(pid) &&
        file.substr(file.rfind(':') + 1) == std::to_string(inode)) {
      return state;
    }
  }
  return {};
}

// A producer that opens `path` for writing while process `pid` holds its
// lease (Run::reopened), and closes it again as soon as the open is through.
// The program, stopped by the fault library once it has closed the file,
// goes on when the producer has ended: whatever it does with the file after
// that, nobody else has it open.
class Reopener {
 public:
  Reopener(pid_t pid, const fs::path& path, Clock::time_point deadline) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
      ADD_FAILURE() << "no file " << path;
      return;
    }
    const auto lease_is = [&](const char* state) {
      return [=] { return LeaseState(pid, info.st_ino) == state; };
    };
    if (!WaitUntil(deadline,
                   [&] {
                     return LeaseState(pid, info.st_ino) == "ACTIVE" ||
                            Ended(pid);
                   }) ||
        Ended(pid)) {
      ADD_FAILURE() << "the program did not hold " << path << " (lease "
                    << LeaseState(pid, info.st_ino) << ")";
      return;
    }
    kill(pid, SIGSTOP);
    if (!WaitStopped(pid, deadline)) return;
    if (!lease_is("ACTIVE")()) {
      ADD_FAILURE() << "the program let go of " << path
                    << " before it could be stopped: the decode is too short";
      kill(pid, SIGCONT);
      return;
    }
    std::string command[] = {"/bin/sh", "-c", "exec 3>>\"$1\"", "producer",
                             path.string()};
    char* argv[] = {command[0].data(), command[1].data(), command[2].data(),
                    command[3].data(), command[4].data(), nullptr};
    if (posix_spawn(&producer_, argv[0], nullptr, nullptr, argv, environ) !=
        0) {
      ADD_FAILURE() << "cannot start the producer";
      producer_ = -1;
      kill(pid, SIGCONT);
      return;
    }
    // The producer's open has reached the kernel, which now asks the program
    // to let go; the request waits for the program to go on.
    const bool asked = WaitUntil(deadline, lease_is("BREAKING"));
    kill(pid, SIGCONT);
    if (!asked) {
      ADD_FAILURE() << "the producer's open did not break the lease on "
                    << path;
      return;
    }
    // The producer's open goes through when the program closes the file,
    // and the program stops right after that close.
    int status = 0;
    const bool ended = Reap(std::exchange(producer_, -1), deadline, status);
    if (!ended) ADD_FAILURE() << "the producer did not get " << path;
    if (ended && WaitStopped(pid, deadline)) kill(pid, SIGCONT);
  }
  Reopener(const Reopener&) = delete;
  Reopener& operator=(const Reopener&) = delete;
  ~Reopener() {
    int status = 0;
    if (producer_ > 0) Reap(producer_, WaitDeadline(), status);
  }

 private:
  // Waits until the program `pid` is stopped; a test failure when it has
  // ended instead or `deadline` came first.
  static bool WaitStopped(pid_t pid, Clock::time_point deadline) {
    siginfo_t info{};
    const bool stopped = WaitUntil(deadline, [&] {
      info = {};
      return waitid(P_PID, static_cast<id_t>(pid), &info,
                    WSTOPPED | WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid == pid;
    });
    if (stopped && info.si_code == CLD_STOPPED) return true;
    ADD_FAILURE() << (stopped ? "the program ended before it was stopped"
                              : "the program was not stopped in time");
    return false;
  }

  pid_t producer_ = -1;
};

// Waits until the pipe whose reading end is `fd` is full, or the program
// `pid` has ended, then reads until its end or `deadline` (`timed_out` then
// set). A pipe of `size` bytes is full when the program's next line no
// longer fits: when it has held more than `size` less one line for a while
// without growing.
std::string ReadOnceFull(int fd, pid_t pid, int size,
                         Clock::time_point deadline, bool& timed_out) {
  constexpr int kLongestLine = 512;
  int held = 0;
  int unchanged = 0;
  for (int last = -1; !Ended(pid) && unchanged < 50 && Clock::now() < deadline;
       last = held) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (ioctl(fd, FIONREAD, &held) != 0) break;
    unchanged = held == last && held > size - kLongestLine ? unchanged + 1 : 0;
  }
  std::string out;
  char buffer[4096];
  for (;;) {
    if (!WaitReadable(fd, deadline)) {
      timed_out = true;
      return out;
    }
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

std::vector<std::string> FaultShim(const std::string& fault,
                                   const std::string& path, int count) {
  std::vector<std::string> environment = tests::Preload(VELTRA_FAULT_SHIM);
  environment.insert(environment.end(),
                     {"VELTRA_FAULT=" + fault,
                      // A sanitized program wants its runtime first in the
                      // preload list.
                      "ASAN_OPTIONS=verify_asan_link_order=0"});
  if (!path.empty()) environment.push_back("VELTRA_FAULT_PATH=" + path);
  if (count > 0) {
    environment.push_back("VELTRA_FAULT_COUNT=" + std::to_string(count));
  }
  return environment;
}

namespace {

// Only the limit: the native program itself must keep SIGXFSZ from ending
// it.
std::vector<std::string> LimitOnly(std::uint64_t bytes) {
  return {
      "/bin/sh", "-c",
      "ulimit -f " + std::to_string(bytes / 512) + " && exec \"$0\" \"$@\""};
}

}  // namespace

std::vector<std::string> FileSizeLimit(std::uint64_t bytes) {
  // The shell counts the limit in blocks of 512 bytes. An ignored signal
  // stays ignored across exec.
  return {"/bin/sh", "-c",
          "ulimit -f " + std::to_string(bytes / 512) +
              " && trap '' XFSZ && exec \"$0\" \"$@\""};
}

Outcome Spawn(const Run& run, const fs::path& root) {
  // Beside the root, and apart for runs that overlap (Run::paused).
  static std::atomic<unsigned> spawned{0};
  const std::string stem =
      root.filename().string() + "-" + std::to_string(spawned++);
  const fs::path out_file = root.parent_path() / (stem + ".out");
  const fs::path err_file = root.parent_path() / (stem + ".err");
  std::vector<std::unique_ptr<Holder>> holders;
  for (const std::string& file : run.held)
    holders.push_back(std::make_unique<Holder>(file, root));
  std::vector<std::string> argv_text;
  if (run.unprivileged && geteuid() == 0) {
    argv_text = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  argv_text.insert(argv_text.end(), run.wrapper.begin(), run.wrapper.end());
  if (run.file_size_limit != 0) {
    const std::vector<std::string> limit =
        CurrentRunner().windows() ? FileSizeLimit(run.file_size_limit)
                                  : LimitOnly(run.file_size_limit);
    argv_text.insert(argv_text.end(), limit.begin(), limit.end());
  }
  if (CurrentRunner().windows()) argv_text.push_back(CurrentRunner().wine);
  if (run.program.empty()) {
    argv_text.push_back(CurrentRunner().program);
  } else {
    const std::string suffix = CurrentRunner().windows() ? ".exe" : "";
    argv_text.push_back((fs::path(CurrentRunner().program).parent_path() /
                         (run.program + suffix))
                            .string());
  }
  const std::string root_text = root.string() + "/";
  for (const std::string& arg : run.args)
    argv_text.push_back(Expand(arg, root_text));
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (const std::string& entry : run.environment) {
    // Only entries that name a path of the tree are the program's to read.
    environment.push_back(entry.find("{R}") == std::string::npos
                              ? entry
                              : Expand(entry, root_text));
  }
  if (!run.reopened.empty()) {
    const std::vector<std::string> stop =
        FaultShim("stop_after_lease", run.reopened);
    environment.insert(environment.end(), stop.begin(), stop.end());
  }
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  const bool preloads = std::any_of(environment.begin(), environment.end(),
                                    tests::IsPreloadEntry);
  for (char** e = environ; *e != nullptr; ++e) {
    if (!preloads || !tests::IsPreloadEntry(*e)) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  // With a kill point, or kPipeReader, the harness reads the program's output
  // through a pipe as it is written.
  const bool read_live = run.kill || run.stdout_mode == Stdout::kPipeReader ||
                         run.stdout_mode == Stdout::kNonBlockingPipe;
  int pipe_fds[2] = {-1, -1};
  int pipe_size = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, (root / run.cwd).c_str());
  if (run.kill) {
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  } else if (run.stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, run.stdout_fd, 1);
  } else {
    switch (run.stdout_mode) {
      case Stdout::kCapture:
        posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        break;
      case Stdout::kClosed:
        posix_spawn_file_actions_addclose(&actions, 1);
        break;
      case Stdout::kDevFull:
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
        break;
      case Stdout::kBrokenPipe:
        // A pipe whose reader is gone before the program writes.
        if (pipe(pipe_fds) != 0)
          ADD_FAILURE() << "pipe: " << std::strerror(errno);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
        break;
      case Stdout::kPipeReader:
        if (pipe2(pipe_fds, O_CLOEXEC) != 0)
          ADD_FAILURE() << "pipe: " << std::strerror(errno);
        if (fcntl(pipe_fds[0], F_SETPIPE_SZ, kSmallPipe) < 0)
          ADD_FAILURE() << "F_SETPIPE_SZ: " << std::strerror(errno);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        break;
      case Stdout::kNonBlockingPipe:
        if (pipe2(pipe_fds, O_CLOEXEC) != 0)
          ADD_FAILURE() << "pipe: " << std::strerror(errno);
        pipe_size = fcntl(pipe_fds[0], F_SETPIPE_SZ, kSmallPipe);
        // The mode belongs to the pipe's writing end, which the program gets.
        if (pipe_size < 0 || fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK) != 0)
          ADD_FAILURE() << "fcntl: " << std::strerror(errno);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        break;
    }
  }
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  if (run.stdout_mode == Stdout::kBrokenPipe && !read_live) close(pipe_fds[0]);
  std::optional<tests::OneCore> one_core;
  if (run.one_core) one_core.emplace();
  const int spawn_error =
      posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  one_core.reset();
  posix_spawn_file_actions_destroy(&actions);
  if (pipe_fds[1] >= 0) close(pipe_fds[1]);
  Outcome outcome;
  if (spawn_error != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": "
                  << std::strerror(spawn_error);
    if (read_live) close(pipe_fds[0]);
    return outcome;
  }
  const Clock::time_point deadline = WaitDeadline();
  std::unique_ptr<Reopener> reopener;
  if (!run.reopened.empty())
    reopener = std::make_unique<Reopener>(pid, root / run.reopened, deadline);
  int wait_status = 0;
  bool timed_out = false;
  if (run.kill) {
    wait_status = ReadUntilKilled(pid, pipe_fds[0], *run.kill, deadline,
                                  outcome.out, timed_out);
    close(pipe_fds[0]);
    // A kill that came after the program's end did not interrupt it.
    outcome.killed = WIFSIGNALED(wait_status) && !timed_out;
  } else {
    if (run.stdout_mode == Stdout::kPipeReader) {
      outcome.out = ReadLines(pipe_fds[0], run.read_lines, deadline, timed_out);
      close(pipe_fds[0]);
    } else if (run.stdout_mode == Stdout::kNonBlockingPipe) {
      outcome.out =
          ReadOnceFull(pipe_fds[0], pid, pipe_size, deadline, timed_out);
      close(pipe_fds[0]);
    }
    if (!Reap(pid, timed_out ? Clock::now() : deadline, wait_status))
      timed_out = true;
  }
  holders.clear();
  reopener.reset();
  outcome.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status)
                                          : 128 + WTERMSIG(wait_status);
  if (!read_live) outcome.out = ReadAll(out_file);
  outcome.err = ReadAll(err_file);
  fs::remove(out_file);
  fs::remove(err_file);
  if (timed_out) {
    std::string command;
    for (const std::string& a : argv_text) command += " [" + a + "]";
    ADD_FAILURE() << "the run did not end within " << kWaitLimit.count()
                  << " s and was killed:" << command
                  << "\n  standard output so far: " << ShowTail(outcome.out)
                  << "\n  standard error so far: " << ShowTail(outcome.err);
  }
  return outcome;
}

Lines SplitLines(const std::string& out) {
  Lines lines;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = out.find("\r\n", at);
    if (end == std::string::npos) {
      ADD_FAILURE() << "output does not end in CR LF: " << Show(out.substr(at));
      break;
    }
    lines.push_back(out.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

void WriteTree(const fs::path& root, const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    const fs::path path = root / e.path;
    if (!e.link_to.empty() || e.fifo) {
      fs::create_directories(path.parent_path());
      if (e.fifo && mkfifo(path.c_str(), 0644) != 0)
        ADD_FAILURE() << "mkfifo " << path << ": " << std::strerror(errno);
      if (!e.link_to.empty()) fs::create_symlink(root / e.link_to, path);
    } else if (!e.path.empty() && e.path.back() == '/') {
      fs::create_directories(path);
    } else {
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << e.bytes;
    }
  }
  // Modes last: a folder made read-only would keep its own entries out.
  for (const Entry& e : entries) {
    if (e.mode != fs::perms::unknown) fs::permissions(root / e.path, e.mode);
  }
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) return bytes;
  bytes.resize(size);
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root);
       it != fs::recursive_directory_iterator(); ++it) {
    // Lexically: fs::relative would resolve a link to its target.
    const std::string rel = it->path().lexically_relative(root).string();
    if (it->is_directory() && !it->is_symlink()) {
      tree[rel + "/"] = "";
    } else {
      tree[rel] = it->is_regular_file() && !it->is_symlink()
                      ? ReadAll(it->path())
                      : "<link>";
    }
  }
  return tree;
}

Entry Folder(std::string path) { return {std::move(path), {}}; }
Entry File(std::string path, std::string bytes) {
  return {std::move(path), std::move(bytes)};
}
Entry WithMode(Entry entry, fs::perms mode) {
  entry.mode = mode;
  return entry;
}
Entry Optional(Entry entry) {
  entry.optional = true;
  return entry;
}
Entry Link(std::string path, std::string target) {
  Entry entry{std::move(path), "<link>"};
  entry.link_to = std::move(target);
  return entry;
}
Entry Fifo(std::string path) {
  Entry entry{std::move(path), "<link>"};
  entry.fifo = true;
  return entry;
}
Entry AnyPrefix(Entry entry) {
  entry.any_prefix = true;
  return entry;
}

std::vector<Entry> FolderChain(const std::string& path) {
  std::vector<Entry> folders;
  for (std::size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    folders.push_back(Folder(path.substr(0, slash + 1)));
  }
  return folders;
}

std::vector<Entry> ReceiveTree(const std::string& recv) {
  // A receive folder without a trailing '/' makes its tree's folders siblings
  // whose names begin with its last component.
  std::vector<Entry> tree;
  tree.push_back(Folder(recv.back() == '/' ? recv : recv + "/"));
  for (const char* sub :
       {"attachments/", "attachments/attach/", "attachments/log/",
        "fileattachments/", "fileattachments/attach/", "fileattachments/log/",
        "images/", "images/imgs/", "images/log/", "log/", "log/trace/", "xml/",
        "empty/"}) {
    tree.push_back(Folder(recv + sub));
  }
  return tree;
}

std::vector<Entry> Tree(std::initializer_list<std::vector<Entry>> parts) {
  std::vector<Entry> all;
  for (const auto& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::string Prefixed(std::uint32_t size, const std::string& body) {
  return std::string{static_cast<char>(size & 0xFF),
                     static_cast<char>(size >> 8 & 0xFF),
                     static_cast<char>(size >> 16 & 0xFF),
                     static_cast<char>(size >> 24)} +
         body;
}

std::string Deflated(const std::string& content, int window_bits,
                     const std::string& dictionary) {
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8,
               Z_DEFAULT_STRATEGY);
  if (!dictionary.empty()) {
    deflateSetDictionary(&stream,
                         reinterpret_cast<const Bytef*>(dictionary.data()),
                         static_cast<uInt>(dictionary.size()));
  }
  std::string body(deflateBound(&stream, content.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(body.data());
  stream.avail_out = static_cast<uInt>(body.size());
  deflate(&stream, Z_FINISH);
  body.resize(stream.total_out);
  deflateEnd(&stream);
  return body;
}

std::string PacketBytes(const std::string& content) {
  return Prefixed(static_cast<std::uint32_t>(content.size()),
                  Deflated(content));
}

Entry Packet(std::string path, const std::string& content) {
  return {std::move(path), PacketBytes(content)};
}

Lines Join(std::initializer_list<Lines> parts) {
  Lines all;
  for (const auto& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::vector<Entry> SortingFolders() {
  return {Folder(kFa + "success/"), Folder(kFa + "fail/"),
          Folder(kFa + "empty/")};
}

namespace {

Lines PassLines(const Pass& pass, const Lines& packets) {
  return Join({{pass.first, "Getting file list  {R}in/" + pass.sub + "*.pkt"},
               packets,
               {pass.last}});
}

}  // namespace

Lines PassRun(const Pass& pass, const Lines& packets) {
  return Join({kStart, PassLines(pass, packets)});
}

Lines AllRun(const Lines& data, const Lines& images, const Lines& attachments,
             const Lines& file_attachments) {
  return Join({kStart, PassLines(kDataPass, data),
               PassLines(kImagePass, images),
               PassLines(kAttachmentPass, attachments),
               PassLines(kFileAttachmentPass, file_attachments)});
}

Lines DirectRun(const Lines& packets) {
  return PassRun(kFileAttachmentPass, packets);
}

Lines Delivered(const std::string& name) {
  return {"Decompressing " + name, "Executing GetFileInfo.."};
}

Lines DeliveryFailed(const std::string& name, const std::string& message) {
  return Join({Delivered(name), {kFileAttachmentPass.error + message}});
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  const auto letter_or_digit = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9');
  };
  std::string name;
  bool gap = false;
  for (const char c : info.param.name) {
    if (!letter_or_digit(c)) {
      gap = true;
      continue;
    }
    if (gap && !name.empty()) name += '_';
    name += c;
    gap = false;
  }
  return name;
}

namespace {

// At most this many lines of each kind are shown when a run's lines differ.
constexpr std::size_t kShownLines = 10;

void ReportLines(const char* what, const Lines& lines) {
  for (std::size_t l = 0; l < std::min(lines.size(), kShownLines); ++l) {
    ADD_FAILURE() << what << ": " << Show(lines[l]);
  }
  if (lines.size() > kShownLines) {
    ADD_FAILURE() << lines.size() - kShownLines << " more of them";
  }
}

// Pairs each expected line with one line of the output, in any order.
void CompareAnyOrder(const Lines& expected, Lines lines) {
  Lines missing;
  for (const std::string& pattern : expected) {
    const auto found = std::find_if(
        lines.begin(), lines.end(),
        [&](const std::string& line) { return LineMatches(pattern, line); });
    if (found == lines.end()) {
      missing.push_back(pattern);
    } else {
      lines.erase(found);
    }
  }
  ReportLines("missing line", missing);
  ReportLines("extra line", lines);
}

// Compares the lines of one run with those expected; every line ends in
// CR LF, the last one included.
void CompareLines(const Run& run, const std::string& out,
                  const std::string& root_text) {
  const Lines lines = SplitLines(out);
  Lines expected_lines;
  for (const std::string& line : run.out) {
    expected_lines.push_back(Expand(line, root_text));
  }
  if (run.any_order) {
    CompareAnyOrder(expected_lines, lines);
    return;
  }
  const std::size_t common = std::min(lines.size(), run.out.size());
  for (std::size_t l = 0; l < common; ++l) {
    const std::string& expected = expected_lines[l];
    EXPECT_TRUE(LineMatches(expected, lines[l]))
        << "line " << l + 1 << "\n  expected: " << Show(expected)
        << "\n  actual:   " << Show(lines[l]);
  }
  for (std::size_t l = common; l < lines.size(); ++l) {
    ADD_FAILURE() << "extra line " << l + 1 << ": " << Show(lines[l]);
  }
  for (std::size_t l = common; l < run.out.size(); ++l) {
    ADD_FAILURE() << "missing line " << l + 1 << ": " << Show(run.out[l]);
  }
}

// Where two contents part: the first offset at which they differ, or the
// length of the shorter one.
std::size_t FirstDifference(const std::string& a, const std::string& b) {
  return static_cast<std::size_t>(
      std::mismatch(
          a.begin(),
          a.begin() + static_cast<std::ptrdiff_t>(std::min(a.size(), b.size())),
          b.begin())
          .first -
      a.begin());
}

}  // namespace

void CompareTree(const std::vector<Entry>& entries, const fs::path& root) {
  std::map<std::string, const Entry*> expected;
  for (const Entry& e : entries) expected[e.path] = &e;
  const std::map<std::string, std::string> actual = Snapshot(root);
  for (const auto& [path, entry] : expected) {
    const auto found = actual.find(path);
    if (found == actual.end()) {
      if (!entry->optional) ADD_FAILURE() << "missing after the run: " << path;
      continue;
    }
    const std::vector<std::string>& allowed =
        entry->one_of.empty() ? std::vector<std::string>{entry->bytes}
                              : entry->one_of;
    const bool prefix =
        entry->any_prefix &&
        entry->bytes.compare(0, found->second.size(), found->second) == 0;
    if (!prefix && std::find(allowed.begin(), allowed.end(), found->second) ==
                       allowed.end()) {
      ADD_FAILURE() << "content of " << path
                    << "\n  expected: " << Show(allowed[0]) << " ("
                    << allowed[0].size()
                    << " bytes)\n  actual:   " << Show(found->second) << " ("
                    << found->second.size()
                    << " bytes)\n  first difference at byte "
                    << FirstDifference(allowed[0], found->second);
    }
  }
  for (const auto& [path, bytes] : actual) {
    if (expected.count(path) == 0)
      ADD_FAILURE() << "unexpected after the run: " << path;
  }
}

namespace {

// The run of Run::paused: started by the constructor, which returns once
// the fault shim has stopped it (a test failure when it ends first or does
// not get there within a minute); Finish() lets it go on and compares it.
class PausedRun {
 public:
  PausedRun(const Paused& paused, const fs::path& root)
      : marker_(root.string() + ".paused"), release_(root.string() + ".go") {
    run_.args = paused.args;
    run_.out = paused.out;
    run_.status = paused.status;
    run_.environment = FaultShim("pause_write", paused.at);
    run_.environment.push_back("VELTRA_FAULT_MARKER=" + marker_.string());
    run_.environment.push_back("VELTRA_FAULT_RELEASE=" + release_.string());
    thread_ = std::thread([this, root] {
      outcome_ = Spawn(run_, root);
      ended_ = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + kLongest;
    while (!fs::exists(marker_) && !ended_ &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!fs::exists(marker_)) {
      ADD_FAILURE() << "the paused run did not get to its write of "
                    << paused.at;
    }
  }
  PausedRun(const PausedRun&) = delete;
  PausedRun& operator=(const PausedRun&) = delete;
  ~PausedRun() { Release(); }

  void Finish(const std::string& root_text) {
    SCOPED_TRACE("the paused run");
    Release();
    EXPECT_EQ(outcome_.status, run_.status) << "stderr: " << Show(outcome_.err);
    CompareLines(run_, outcome_.out, root_text);
  }

 private:
  static constexpr std::chrono::minutes kLongest{1};

  void Release() {
    if (!thread_.joinable()) return;
    std::ofstream(release_).flush();
    thread_.join();
    std::error_code ignored;
    fs::remove(marker_, ignored);
    fs::remove(release_, ignored);
  }

  Run run_;
  fs::path marker_, release_;
  Outcome outcome_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// A kill point as a failure's trace shows it.
std::string Describe(const KillPoint& at) {
  if (at.lines == 0 && at.delay.count() == 0 && at.line.empty()) {
    return "no kill point: the run goes to its end";
  }
  return "kill point: " + std::to_string(at.lines) + " lines, " +
         std::to_string(at.delay.count()) + " ms, line \"" + at.line + "\"";
}

}  // namespace

void Check(const Case& listed) {
  SCOPED_TRACE(listed.name);
  if (listed.runners == Runners::kNative && CurrentRunner().windows()) {
    GTEST_SKIP() << "native runner only";
  }
  if (listed.runners == Runners::kWindows && !CurrentRunner().windows()) {
    GTEST_SKIP() << "Windows runner only";
  }
  const Root root;
  Case c = listed;
  if (c.complete) c.complete(Expand("{R}", root.text()), c);
  const bool unprivileged =
      std::any_of(c.runs.begin(), c.runs.end(),
                  [](const Run& r) { return r.unprivileged; });
  // Wine refuses a prefix that belongs to another user.
  if (unprivileged && CurrentRunner().windows()) {
    GTEST_SKIP() << "another user under Wine needs a prefix of its own";
  }
  if (unprivileged && geteuid() == 0 &&
      !(ReachableByOthers(root.path()) &&
        ReachableByOthers(CurrentRunner().program))) {
    GTEST_SKIP()
        << "the temporary folder or the program is out of another user's reach";
  }
  // The case's own modes decide who may write; the root only has to be
  // passable.
  if (unprivileged) fs::permissions(root.path(), fs::perms(0755));
  WriteTree(root.path(), c.before);

  bool last_checked = false;  // whether the last run checked the tree itself
  for (std::size_t i = 0; i < c.runs.size(); ++i) {
    Run run = c.runs[i];
    SCOPED_TRACE("run " + std::to_string(i + 1));
    if (run.prepare) run.prepare(root.path(), run);
    std::optional<::testing::ScopedTrace> kill_trace;
    if (run.kill) kill_trace.emplace(__FILE__, __LINE__, Describe(*run.kill));
    std::optional<PausedRun> paused;
    if (run.paused) paused.emplace(*run.paused, root.path());
    const Outcome outcome = Spawn(run, root.path());
    if (paused) paused->Finish(root.text());
    if (!outcome.killed) {
      EXPECT_EQ(outcome.status, run.status) << "stderr: " << Show(outcome.err);
    }
    if (!run.err.empty()) {
      EXPECT_TRUE(LineMatches(Expand(run.err, root.text()), outcome.err))
          << "stderr\n  expected: " << Show(run.err)
          << "\n  actual:   " << Show(outcome.err);
    }
    if (!run.kill && (run.stdout_mode == Stdout::kCapture ||
                      run.stdout_mode == Stdout::kPipeReader ||
                      run.stdout_mode == Stdout::kNonBlockingPipe)) {
      CompareLines(run, outcome.out, root.text());
    }
    last_checked = static_cast<bool>(run.check);
    if (run.check) {
      run.check(root.path(), outcome);
    } else if (run.after) {
      CompareTree(*run.after, root.path());
    }
  }
  if (!last_checked) CompareTree(c.after, root.path());
}

TEST_P(EndToEnd, Case) { Check(GetParam()); }

}  // namespace veltra::e2e
