// What the sweep holds every run to: the promises of docs/reliability.md about
// packets, the files made from them, the console lines and the exit status.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"

namespace veltra::fault {

// A case's folder tree: files (path relative to the root -> content) and
// folders (ending in '/').
struct Tree {
  std::map<std::string, std::string> files;
  std::set<std::string> folders;
};
Tree Snapshot(const std::string& root);

// How one run of the program ended.
struct Outcome {
  int status = 0;     // exit status
  int signal = 0;     // the signal that ended it, or 0
  bool hung = false;  // killed after the time limit
  std::string out, err;
};

// One broken promise: what happened (to `packet`, when it names one), and
// what this case shows (sizes, paths, texts). Findings of one kind share
// `what`.
struct Finding {
  std::string packet;
  std::string what;
  std::string detail;
};

struct RunFacts {
  Mode mode;
  // The fault hit standard output or error: the run may stop with exit
  // status 1, and its lines are not all there to be read.
  bool console_faulted = false;
  // The run must leave every packet handled and every file whole: a run
  // without faults, or one whose fault was a short read or write, which is
  // no failure.
  bool complete = false;
  const Tree& before;
  const Tree& after;
  const Outcome& outcome;
};

std::vector<Finding> CheckRun(const RunFacts& facts);

}  // namespace veltra::fault
