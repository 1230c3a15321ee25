// End-to-end harness: runs the built program (native, or the .exe under
// Wine) in a fresh folder tree and compares its exact output, exit status and
// the tree it leaves behind. Built for Linux only; both runners share one
// table of cases.
#pragma once

#include <filesystem>
#include <map>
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
};
Entry Folder(std::string path);
Entry File(std::string path, std::string bytes);
// A packet: 4-byte little-endian length, then a zlib stream of `content`
// written with zlib's default settings.
Entry Packet(std::string path, const std::string& content);
std::string PacketBytes(const std::string& content);
// The fourteen folders of a receive tree under `recv` (which ends in '/').
std::vector<Entry> ReceiveTree(const std::string& recv);

enum class Stdout { kCapture, kClosed, kDevFull, kBrokenPipe };

struct Run {
  // Arguments after the program; "{R}" stands for the tree's root as the
  // program sees it, ending in its separator. For the Windows runner every
  // '/' becomes '\' ("{slash}" keeps a '/').
  std::vector<std::string> args;
  std::vector<std::string> out = {};  // expected lines, without CR LF; "{*}" matches any text
  int status = 0;
  std::string cwd = {};         // relative to the root; "" for the root itself
  Stdout stdout_mode = Stdout::kCapture;
  // Compare the lines as a set, for runs over several packets of one folder,
  // which come in the file system's order.
  bool any_order = false;
};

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

// Runs the program once in `root` (an existing folder) as `run` says and
// returns what it did; the output is not checked.
Outcome Spawn(const Run& run, const std::filesystem::path& root);

// Every file (path -> content) and folder (path ending in '/' -> "") under
// `root`, by paths relative to it.
std::map<std::string, std::string> Snapshot(const std::filesystem::path& root);

// gtest shows a case by its name.
void PrintTo(const Case& c, std::ostream* out);

// Runs the case and reports every difference as a test failure.
void Check(const Case& c);

// Concatenates tree fragments.
std::vector<Entry> Tree(std::initializer_list<std::vector<Entry>> parts);

}  // namespace veltra::e2e
