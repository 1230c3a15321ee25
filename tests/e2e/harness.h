// End-to-end harness: runs the built program (native, or the .exe under
// Wine) in a fresh folder tree and compares its exact output, exit status and
// the tree it leaves behind. Built for Linux only; both runners share one
// table of cases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace veltra::e2e {

// How the program is started: the native binary, or the .exe through the
// Wine wrapper script.
struct Runner {
  std::string program;
  std::string wine;  // empty for the native runner
  bool windows() const { return !wine.empty(); }
};
const Runner& CurrentRunner();
void SetRunner(Runner runner);  // called by main() from its command line

// One entry of a tree, by its path relative to the tree's root with '/'.
// A folder path ends in '/'.
struct Entry {
  std::string path;
  std::string bytes;  // file content; unused for folders
  // When not empty, the content must be one of these instead of `bytes`.
  std::vector<std::string> one_of = {};
  // Permissions given to the entry once the whole tree is built; `unknown`
  // keeps those it was created with.
  std::filesystem::perms mode = std::filesystem::perms::unknown;
  // After a run the entry may be missing; when it is there, its content is
  // checked.
  bool optional = false;
  // The content may be any beginning of `bytes`: a file whose writing a run
  // stopped at a point it does not control.
  bool any_prefix = false;
};
Entry Folder(std::string path);
Entry File(std::string path, std::string bytes);
Entry WithMode(Entry entry, std::filesystem::perms mode);
Entry Optional(Entry entry);
Entry AnyPrefix(Entry entry);
// A packet: 4-byte little-endian length, then a zlib stream of `content`
// written with zlib's default settings.
Entry Packet(std::string path, const std::string& content);
std::string PacketBytes(const std::string& content);
// The fourteen folders of a receive tree under `recv` (which ends in '/').
std::vector<Entry> ReceiveTree(const std::string& recv);

// kPipeReader: a pipe whose reader takes `Run::read_lines` lines and then
// closes it while the program may still be writing.
// kNonBlockingPipe: a pipe in non-blocking mode, as some supervisors hand it
// out, read only once it is full (or the program has ended), so that the
// program's writes meet EAGAIN; all its output is then read and compared.
enum class Stdout {
  kCapture,
  kClosed,
  kDevFull,
  kBrokenPipe,
  kPipeReader,
  kNonBlockingPipe
};

struct Run {
  // Arguments after the program; "{R}" stands for the tree's root as the
  // program sees it, ending in its separator. For the Windows runner every
  // '/' becomes '\' ("{slash}" keeps a '/').
  std::vector<std::string> args;
  std::vector<std::string> out =
      {};  // expected lines, without CR LF; "{*}" matches any text
  int status = 0;
  std::string cwd = {};  // relative to the root; "" for the root itself
  Stdout stdout_mode = Stdout::kCapture;
  // Compare the lines as a set, for runs over several packets of one folder,
  // which come in the file system's order.
  bool any_order = false;
  // Stdout::kPipeReader: the number of lines read; `out` holds them.
  std::size_t read_lines = 0;
  // When not empty, the whole of standard error must match it ("{*}" matches
  // any text).
  std::string err = {};
  // A command put in front of the program's (and the Wine wrapper's), such
  // as FileSizeLimit().
  std::vector<std::string> wrapper = {};
  // Files, by paths relative to the root, that another process holds open
  // for writing during the run, as a producer still writing them does. Under
  // Wine that process is tests/hold-open.exe of the program's build, since
  // share modes only see Windows processes.
  std::vector<std::string> held = {};
  // Run as the unprivileged user 65534 when the tests run as root, so that
  // permissions bite; native runner only.
  bool unprivileged = false;
  // When given, the whole tree after this run, as Case::after.
  std::optional<std::vector<Entry>> after = std::nullopt;
  // Another program of the same build, such as "veltra-pack", run instead of
  // the runner's: by its name in the runner's folder, without ".exe".
  std::string program = {};
  // "NAME=VALUE" entries put in front of the program's environment, such as
  // FaultShim(); native runner only.
  std::vector<std::string> environment = {};
  // When not 0, every file is limited to this many bytes (a multiple of
  // 512). The native program gets SIGXFSZ with its default action, which
  // would end it: it must keep the signal from doing so itself. Under Wine
  // the signal is ignored for Wine's sake.
  std::uint64_t file_size_limit = 0;
  // A file, by its path relative to the root, that another process opens for
  // writing while the native program holds it with a lease, as a producer
  // writing its packet again does: once the lease shows in /proc/locks the
  // program is stopped, the other process's open is made (it waits for the
  // lease), and the program goes on. That process closes the file at once
  // when its open is through.
  std::string reopened = {};
};

// The environment that preloads the tests' fault library into the native
// program with the fault `fault` on files whose path ends in `path` (see
// fault_shim.cpp); `count` picks the failing call of the "read" fault.
std::vector<std::string> FaultShim(const std::string& fault,
                                   const std::string& path = {}, int count = 0);

// A wrapper that runs the program with every file limited to `bytes` (a
// multiple of 512) and SIGXFSZ ignored: a write beyond the limit fails as it
// would on a full disk.
std::vector<std::string> FileSizeLimit(std::uint64_t bytes);

enum class Runners { kBoth, kNative, kWindows };

struct Case {
  std::string name;
  std::vector<Entry> before = {};
  std::vector<Run> runs = {};
  std::vector<Entry> after = {};  // the whole tree after the last run
  Runners runners = Runners::kBoth;
};

struct Outcome {
  int status = -1;  // exit status, or 128 + the signal that ended it
  std::string out, err;
};

// `text` as the program under test sees it: "{R}" stands for `root_text`
// (the root ending in '/'), and for the Windows runner the root is on drive
// Z: and every '/' becomes '\' ("{slash}" keeps a '/').
std::string Expand(const std::string& text, const std::string& root_text);

// Runs the program once in `root` (an existing folder) as `run` says and
// returns what it did; the output is not checked. Stdout::kPipeReader gives
// the lines read as `out`.
Outcome Spawn(const Run& run, const std::filesystem::path& root);

// Creates `entries` under `root` (files with their bytes, folders, modes).
void WriteTree(const std::filesystem::path& root,
               const std::vector<Entry>& entries);

// The lines of a program's output; a test failure when one does not end in
// CR LF.
std::vector<std::string> SplitLines(const std::string& out);

// Every file (path -> content) and folder (path ending in '/' -> "") under
// `root`, by paths relative to it.
std::map<std::string, std::string> Snapshot(const std::filesystem::path& root);

// gtest shows a case by its name.
void PrintTo(const Case& c, std::ostream* out);

// Runs the case and reports every difference as a test failure.
void Check(const Case& c);

using Lines = std::vector<std::string>;
// The three lines every run begins with.
inline const Lines kStart = {"Veltra light starts", "Initialization",
                             "Creating directories"};
// Concatenates lists of lines.
Lines Join(std::initializer_list<Lines> parts);

// Concatenates tree fragments.
std::vector<Entry> Tree(std::initializer_list<std::vector<Entry>> parts);

}  // namespace veltra::e2e
