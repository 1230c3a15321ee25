// End-to-end harness: runs the built program (native, or the .exe under
// Wine) in a fresh folder tree and compares its exact output, exit status and
// the tree it leaves behind. Built for Linux only; both runners share one
// table of cases, the rows of the EndToEnd test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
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

// A fresh folder under the temporary folder. Removed again when the test has
// passed, so that a failure leaves it to look at; a test failure when it
// cannot be removed.
class Root {
 public:
  Root();
  ~Root();
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The root as Expand() takes it, ending in '/'.
  std::string text() const { return path_.string() + "/"; }

 private:
  std::filesystem::path path_;
};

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
  // When not empty, the entry is a symbolic link to this path, relative to
  // the tree's root (a path ending in '/' names a folder).
  std::string link_to = {};
  // The entry is a FIFO.
  bool fifo = false;
  // The content may be any beginning of `bytes`: a file whose writing a run
  // stopped at a point it does not control.
  bool any_prefix = false;
};
Entry Folder(std::string path);
Entry File(std::string path, std::string bytes);
Entry WithMode(Entry entry, std::filesystem::perms mode);
Entry Optional(Entry entry);
// Every folder of `path` (which ends in '/') from its first level down:
// "t/a/b/" gives "t/", "t/a/" and "t/a/b/".
std::vector<Entry> FolderChain(const std::string& path);
// A symbolic link at `path` to `target` (relative to the root), and a FIFO.
// A tree snapshot shows each of them, as every entry that is neither a file
// nor a folder, as the text "<link>": nothing is read through them.
Entry Link(std::string path, std::string target);
Entry Fifo(std::string path);
Entry AnyPrefix(Entry entry);
// The fourteen folders of a receive tree under `recv` (which ends in '/').
std::vector<Entry> ReceiveTree(const std::string& recv);
// Concatenates tree fragments.
std::vector<Entry> Tree(std::initializer_list<std::vector<Entry>> parts);

// A packet's 4-byte little-endian length `size`, then `body`.
std::string Prefixed(std::uint32_t size, const std::string& body);
// A deflate stream of `content` with zlib's default level and memory: zlib
// format for positive window bits, raw deflate for negative ones; with a
// preset dictionary when one is given.
std::string Deflated(const std::string& content, int window_bits = 15,
                     const std::string& dictionary = {});
// A packet: the length of `content`, then its zlib stream as zlib's
// compress() writes it.
std::string PacketBytes(const std::string& content);
Entry Packet(std::string path, const std::string& content);

using Lines = std::vector<std::string>;
// Concatenates lists of lines.
Lines Join(std::initializer_list<Lines> parts);

// The three lines every run begins with.
inline const Lines kStart = {"Veltra light starts", "Initialization",
                             "Creating directories"};

// One pass of the program: the mode word that runs it alone, its folder under
// the inbox and the receive folder ("" for data packets), the folder of its
// decompressed files under the receive folder, and its texts.
struct Pass {
  std::string mode, sub, target, first, error, last;
};
inline const Pass kDataPass = {"d",
                               "",
                               "xml/",
                               "Decompressing data packets ",
                               "Error while decompressing data packets : ",
                               "Data packets decompressed."};
inline const Pass kImagePass = {"i",
                                "images/",
                                "images/imgs/",
                                "Decompressing image packets ",
                                "Error while decompressing image : ",
                                "Images decompressed."};
inline const Pass kAttachmentPass = {"a",
                                     "attachments/",
                                     "attachments/attach/",
                                     "Decompressing attachments packets ",
                                     "Error while decompressing attachment : ",
                                     "Attachments decompressed."};
inline const Pass kFileAttachmentPass = {
    "f",
    "fileattachments/",
    "fileattachments/attach/",
    "Decompressing fileattachments packets ",
    "Error while decompressing ileattachment : ",
    "Fileattachments decompressed."};
// The category passes in the order in which mode "all" runs them.
inline const Pass* const kCategoryPasses[] = {&kImagePass, &kAttachmentPass,
                                              &kFileAttachmentPass};
// The file-attachment inbox, which also holds direct delivery's sorting
// folders.
inline const std::string kFa = "in/fileattachments/";
// The sorting folders "success/", "fail/" and "empty/" under kFa.
std::vector<Entry> SortingFolders();

// The lines of runs over the inbox "{R}in/". Each pass writes its first line,
// the listing's line, the lines of its packets and its last line.
// A run of one pass, with the lines of its packets:
Lines PassRun(const Pass& pass, const Lines& packets);
// A run of mode "all", with the packet lines of each pass:
Lines AllRun(const Lines& data = {}, const Lines& images = {},
             const Lines& attachments = {}, const Lines& file_attachments = {});
// A run of direct delivery, in the frame of the file-attachment pass:
Lines DirectRun(const Lines& packets);
// The lines of one packet that direct delivery takes, and of one that fails
// with `message`.
Lines Delivered(const std::string& name);
Lines DeliveryFailed(const std::string& name, const std::string& message);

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

// Where a run is killed with SIGKILL: once it has written `lines` lines,
// `delay` after its start, or `delay` after it has written the line `line`.
// A point with none of them set lets the run go to its end.
struct KillPoint {
  std::size_t lines = 0;
  std::chrono::milliseconds delay{0};
  std::string line = {};
};

struct Outcome {
  int status = -1;  // exit status, or 128 + the signal that ended it
  std::string out, err;
  bool killed = false;  // by the run's kill point, before its end
};

// Another run of the program beside the one that carries it (native runner
// only): started first, with the fault shim's "pause_write" fault, it stops
// at its first write of a file whose path ends in `at`; the carrying run
// then goes to its end, and this one goes on to its own. Its status and
// lines are compared as a run's are.
struct Paused {
  std::vector<std::string> args;
  std::string at;
  std::vector<std::string> out = {};
  int status = 0;
};

struct Run {
  // Arguments after the program; "{R}" stands for the tree's root as the
  // program sees it, ending in its separator. For the Windows runner every
  // '/' becomes '\' ("{slash}" keeps a '/').
  std::vector<std::string> args;
  // Expected lines, without CR LF; "{*}" matches any text.
  std::vector<std::string> out = {};
  int status = 0;
  std::string cwd = {};  // relative to the root; "" for the root itself
  Stdout stdout_mode = Stdout::kCapture;
  // Compare the lines as a multiset, for runs over several packets of one
  // folder, which come in the file system's order.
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
  // When given, standard output is a pipe that is read but not compared, and
  // the program is killed at this point; the status is compared only when
  // the run got to its end.
  std::optional<KillPoint> kill = std::nullopt;
  // Called on a copy of the run just before it starts, for what depends on
  // the tree that the runs before it left: it may write into the tree and
  // set what this run expects.
  std::function<void(const std::filesystem::path& root, Run& run)> prepare = {};
  // When given, checks the tree after this run in place of `after` (and,
  // after the last run, of Case::after), reporting test failures.
  std::function<void(const std::filesystem::path& root, const Outcome& outcome)>
      check = {};
  // "NAME=VALUE" entries put in front of the program's environment, such as
  // FaultShim() (native runner only) or the paths of the run record, where
  // "{R}" stands for the root as in `args`.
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
  // when its open is through; the program, stopped by the fault library
  // (stop_after_lease) right after its close of the leased file, goes on
  // once that process has ended. Not together with another FaultShim().
  std::string reopened = {};
  // Run on one core only (the first this process may use), so that the
  // program reads and decodes every packet itself, in its one thread: for
  // faults that count the program's reads of a file.
  bool one_core = false;
  // When given, that run, stopped while this one runs.
  std::optional<Paused> paused = std::nullopt;
  // When not -1, standard output is this descriptor (as it is, offset
  // included: the program's text begins where it points) instead of a
  // capture file; the output is then left to the caller.
  int stdout_fd = -1;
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
  std::string name;  // what the case checks; also its test's name
  std::vector<Entry> before = {};
  std::vector<Run> runs = {};
  std::vector<Entry> after = {};  // the whole tree after the last run
  Runners runners = Runners::kBoth;
  // When given, completes a copy of the case as it starts, given its root as
  // the program sees it ("{R}" expanded): for names as long as a limit
  // allows, whose length depends on the root's, and for trees too large to
  // keep in the table.
  std::function<void(const std::string& shown_root, Case& c)> complete = {};
};

// `text` as the program under test sees it: "{R}" stands for `root_text`
// (the root ending in '/'), and for the Windows runner the root is on drive
// Z: and every '/' becomes '\' ("{slash}" keeps a '/').
std::string Expand(const std::string& text, const std::string& root_text);

// Runs the program once in `root` (an existing folder) as `run` says and
// returns what it did; the output is not checked. Stdout::kPipeReader gives
// the lines read as `out`.
Outcome Spawn(const Run& run, const std::filesystem::path& root);

// Creates `entries` under `root` (files with their bytes, folders, modes),
// replacing files that are there.
void WriteTree(const std::filesystem::path& root,
               const std::vector<Entry>& entries);

// The bytes of a file; empty when it cannot be read.
std::string ReadAll(const std::filesystem::path& path);

// The lines of a program's output; a test failure when one does not end in
// CR LF.
std::vector<std::string> SplitLines(const std::string& out);

// Every file (path -> content) and folder (path ending in '/' -> "") under
// `root`, by paths relative to it.
std::map<std::string, std::string> Snapshot(const std::filesystem::path& root);

// Reports every difference between the tree under `root` and `entries` (the
// whole tree, as Case::after) as a test failure: for Run::check.
void CompareTree(const std::vector<Entry>& entries,
                 const std::filesystem::path& root);

// gtest shows a case by its name.
void PrintTo(const Case& c, std::ostream* out);

// Runs the case and reports every difference as a test failure.
void Check(const Case& listed);

// The one end-to-end test: each file of cases instantiates it with its rows,
// named by CaseName().
class EndToEnd : public ::testing::TestWithParam<Case> {};
// A case's name as a test name: its letters and digits, every other run of
// characters one '_'.
std::string CaseName(const ::testing::TestParamInfo<Case>& info);

}  // namespace veltra::e2e
