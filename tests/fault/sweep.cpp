// The fault-injection sweep: runs the program over an inbox of every outcome
// once for every file-system call it makes, with that one call failing (or
// moving fewer bytes), then once more without faults, and checks after each
// run what docs/reliability.md promises (checks.h).
//
//   fault_sweep --program PATH --inject LIBRARY [--jobs N]
//   fault_sweep --program PATH --inject LIBRARY --case SCENARIO:N:FAULT
//
// The second form runs one case, shows both runs and keeps its folder.
// Scenarios: mode all and mode df, each over a fresh receive tree and over
// the tree a run without faults left (with the inbox filled again), and over
// a fresh tree with the console's writes faulted. Every call gets EIO; every
// read, write and copy of more than one byte a short one; and every call one
// of ENOSPC, EACCES, EINTR and EAGAIN, in turn.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../one_core.h"
#include "../preload.h"
#include "checks.h"
#include "fixture.h"

extern char** environ;

namespace veltra::fault {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A run takes a few milliseconds; one that takes this long hangs.
constexpr auto kTimeLimit = std::chrono::seconds(30);
constexpr const char* kOtherErrnos[] = {"ENOSPC", "EACCES", "EINTR", "EAGAIN"};

struct Settings {
  std::string program;
  std::string inject;
  unsigned jobs = 8;
  std::string only_case;  // SCENARIO:N:FAULT
};

// One call of a run without faults, from the injection library's trace.
struct Call {
  unsigned long number = 0;
  std::string name;
  std::string target;  // relative to the case's root where it lies in it
  unsigned long long wanted = 0;
  long long result = 0;

  bool OnConsole() const {
    return target == "<stdout>" || target == "<stderr>";
  }
  bool CanBeShort() const {
    if (name == "read") return result >= 2;
    return (name == "write" || name == "copy_file_range") && wanted >= 2;
  }
  std::string Show() const { return name + " " + target; }
};

// A trace line "N call target wanted result", with `root` taken off the
// target.
Call ParseCall(const std::string& line, const std::string& root) {
  std::istringstream fields(line);
  Call call;
  std::string number, wanted, result;
  std::getline(fields, number, '\t');
  std::getline(fields, call.name, '\t');
  std::getline(fields, call.target, '\t');
  std::getline(fields, wanted, '\t');
  std::getline(fields, result, '\t');
  call.number = std::strtoul(number.c_str(), nullptr, 10);
  call.wanted = std::strtoull(wanted.c_str(), nullptr, 10);
  call.result = std::strtoll(result.c_str(), nullptr, 10);
  if (call.target.rfind(root, 0) == 0) call.target.erase(0, root.size());
  if (call.target + "/" == root) call.target = ".";
  return call;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Kills the runs that take longer than the time limit.
class Watchdog {
 public:
  Watchdog() : thread_([this] { Watch(); }) {}
  ~Watchdog() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void Start(pid_t pid) {
    const std::lock_guard<std::mutex> lock(mutex_);
    deadlines_[pid] = Clock::now() + kTimeLimit;
  }
  // Called once the process has ended and before it is reaped, so that its
  // id cannot have gone to another. True when it was killed.
  bool Stop(pid_t pid) {
    const std::lock_guard<std::mutex> lock(mutex_);
    deadlines_.erase(pid);
    return killed_.erase(pid) > 0;
  }

 private:
  void Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      wake_.wait_for(lock, std::chrono::milliseconds(200));
      for (const auto& [pid, deadline] : deadlines_) {
        if (deadline < Clock::now() && killed_.insert(pid).second) {
          kill(pid, SIGKILL);
        }
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<pid_t, Clock::time_point> deadlines_;
  std::set<pid_t> killed_;
  bool stop_ = false;
  std::thread thread_;
};

// The sweep's environment without anything of the injection library, so
// that a clean run is clean.
std::vector<std::string> CleanEnvironment() {
  std::vector<std::string> env;
  for (char** item = environ; *item != nullptr; ++item) {
    const std::string text = *item;
    if (text.rfind("LD_PRELOAD=", 0) != 0 &&
        text.rfind("VELTRA_FAULT", 0) != 0) {
      env.push_back(text);
    }
  }
  return env;
}

// Starts the program's runs, each on the one core `core` names (see
// OneCore): a program on one core reads and decodes in its own thread alone,
// so that the numbers of its calls are the same in every run.
class Runner {
 public:
  Runner(Settings settings, unsigned core)
      : settings_(std::move(settings)),
        clean_env_(CleanEnvironment()),
        core_(core) {}

  std::vector<std::string> Arguments(Mode mode, const fs::path& root) const {
    const std::string base = root.string() + "/";
    if (mode == Mode::kAll) {
      return {settings_.program, "all", base + kInbox, base + kReceive};
    }
    return {settings_.program, "df",  base + kInbox,
            base + kReceive,   "004", base + kTargetRoot,
            kTargetFolder};
  }

  // The environment of a run with the library loaded; `settings` are its
  // VELTRA_FAULT... variables.
  std::vector<std::string> Injected(
      const std::vector<std::string>& settings) const {
    std::vector<std::string> env = tests::Preload(settings_.inject);
    std::copy_if(
        clean_env_.begin(), clean_env_.end(), std::back_inserter(env),
        [](const std::string& entry) { return !tests::IsPreloadEntry(entry); });
    env.insert(env.end(), settings.begin(), settings.end());
    return env;
  }
  const std::vector<std::string>& Clean() const { return clean_env_; }

  // Runs the program in `mode` over the tree at `root`; its output goes
  // through files beside the root.
  Outcome Run(Mode mode, const fs::path& root,
              const std::vector<std::string>& env) {
    std::vector<std::string> args = Arguments(mode, root);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = env;
    std::vector<char*> envp;
    for (std::string& item : env_text) envp.push_back(item.data());
    envp.push_back(nullptr);
    const fs::path out_file = root.string() + ".out";
    const fs::path err_file = root.string() + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
    // None of the sweep's own descriptors: one that the program held open
    // could make a lease fail.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    int failure = 0;
    {
      const tests::OneCore one_core(core_);
      failure = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(),
                            envp.data());
    }
    posix_spawn_file_actions_destroy(&actions);
    if (failure != 0) {
      throw std::runtime_error("cannot start " + settings_.program + ": " +
                               std::strerror(failure));
    }
    watchdog_.Start(pid);
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) !=
               0 &&
           errno == EINTR) {
    }
    Outcome outcome;
    outcome.hung = watchdog_.Stop(pid);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
    outcome.out = ReadFile(out_file);
    outcome.err = ReadFile(err_file);
    fs::remove(out_file);
    fs::remove(err_file);
    return outcome;
  }

 private:
  Settings settings_;
  std::vector<std::string> clean_env_;
  unsigned core_;
  Watchdog watchdog_;
};

struct Scenario {
  std::string name;  // "all/fresh", ...
  Mode mode;
  bool existing;
  bool console;   // the console's calls are numbered, and only they faulted
  fs::path root;  // the template every case starts from
  Tree before;    // its tree
  std::vector<Call> calls;  // those of a run without faults
};

struct Case {
  const Scenario* scenario;
  unsigned long call;
  std::string fault;
};

struct CaseResult {
  std::vector<Finding> findings;  // of the faulty run
  std::vector<Finding> later;     // of the run without faults after it
  bool report_line = false;  // the faulty run ended with the driver's report
};

std::string Show(const Finding& finding) {
  return (finding.packet.empty() ? "" : finding.packet + " ") + finding.what +
         (finding.detail.empty() ? "" : " (" + finding.detail + ")");
}

// Findings of a run the sweep itself relies on: the tree before the cases,
// and the counting run.
void RequireNone(const std::vector<Finding>& findings,
                 const std::string& what) {
  if (findings.empty()) return;
  std::string text = what + " broke a promise:";
  for (const Finding& finding : findings) {
    text += "\n  " + Show(finding);
  }
  throw std::runtime_error(text);
}

// Empties the places where runs set packets aside and fills the inbox
// again: the tree of a run over an existing receive tree.
void RefillInbox(const fs::path& root) {
  for (const std::string& folder :
       {EmptyFolder(), SortingFolder("success/"), SortingFolder("fail/"),
        SortingFolder("empty/")}) {
    std::error_code missing;
    for (const auto& entry : fs::directory_iterator(root / folder, missing)) {
      fs::remove(entry.path());
    }
  }
  WriteInbox(root.string());
}

// Makes every file of the existing tree longer than what the next run writes
// into it, so that old bytes left behind new ones show.
void StaleTails(const fs::path& root) {
  for (const Packet& packet : Fixture()) {
    for (const std::string& path : packet.Made()) {
      if (!fs::is_regular_file(root / path)) continue;
      std::ofstream file(root / path, std::ios::binary | std::ios::app);
      file << kStaleTail;
      if (!file.flush()) throw std::runtime_error("cannot lengthen " + path);
    }
  }
}

void Prepare(Runner& runner, const fs::path& work, Scenario& scenario) {
  const std::string tag =
      std::string(scenario.mode == Mode::kAll ? "all" : "df") +
      (scenario.existing ? "-existing" : "-fresh");
  scenario.root = work / ("template-" + tag) / "root";
  if (!fs::exists(scenario.root)) {
    WriteInbox(scenario.root.string());
    if (scenario.existing) {
      const Tree fresh = Snapshot(scenario.root.string());
      const Outcome outcome =
          runner.Run(scenario.mode, scenario.root, runner.Clean());
      RequireNone(CheckRun({scenario.mode, false, true, fresh,
                            Snapshot(scenario.root.string()), outcome}),
                  "the run that makes the existing tree");
      StaleTails(scenario.root);
      RefillInbox(scenario.root);
    }
  }
  scenario.before = Snapshot(scenario.root.string());
  // The counting run, over a copy.
  std::string name = scenario.name;
  std::replace(name.begin(), name.end(), '/', '-');
  const fs::path counting = work / ("count-" + name);
  fs::create_directories(counting);
  fs::copy(scenario.root, counting / "root", fs::copy_options::recursive);
  const fs::path trace = counting / "trace";
  std::vector<std::string> settings = {"VELTRA_FAULT_TRACE=" + trace.string()};
  if (scenario.console) settings.push_back("VELTRA_FAULT_CONSOLE=1");
  const Outcome outcome =
      runner.Run(scenario.mode, counting / "root", runner.Injected(settings));
  RequireNone(CheckRun({scenario.mode, false, true, scenario.before,
                        Snapshot((counting / "root").string()), outcome}),
              "the counting run of " + scenario.name);
  std::istringstream lines(ReadFile(trace));
  for (std::string line; std::getline(lines, line);) {
    scenario.calls.push_back(
        ParseCall(line, (counting / "root").string() + "/"));
  }
  fs::remove_all(counting);
}

std::vector<Case> Cases(const Scenario& scenario) {
  std::vector<Case> cases;
  for (const Call& call : scenario.calls) {
    if (scenario.console != call.OnConsole()) continue;
    cases.push_back({&scenario, call.number, "EIO"});
    if (call.CanBeShort()) cases.push_back({&scenario, call.number, "short"});
    if (!scenario.console) {
      cases.push_back({&scenario, call.number,
                       kOtherErrnos[call.number % std::size(kOtherErrnos)]});
    }
  }
  return cases;
}

// Where the calls of a faulty run first differ from the counting run's.
std::string Parting(const Scenario& scenario, const std::string& trace,
                    const fs::path& root) {
  std::istringstream lines(trace);
  std::size_t at = 0;
  for (std::string line; std::getline(lines, line); ++at) {
    const Call call = ParseCall(line, root.string() + "/");
    if (at >= scenario.calls.size()) return "more calls than counted";
    const Call& counted = scenario.calls[at];
    if (call.Show() != counted.Show() || call.result != counted.result) {
      return "first differs at call " + std::to_string(at + 1) + ": " +
             call.Show() + " gave " + std::to_string(call.result) + ", " +
             counted.Show() + " " + std::to_string(counted.result);
    }
  }
  return "no call differs";
}

// Whether the run ended with the driver's one report line ("CLASS: message").
bool EndsWithReport(const std::string& out) {
  const std::string lines = out.substr(0, out.rfind("\r\n"));
  const std::size_t cut = lines.rfind("\r\n");
  const std::string last =
      cut == std::string::npos ? lines : lines.substr(cut + 2);
  for (const char* name : {"EInOutError: ", "EOutOfMemory: ", "Exception: "}) {
    if (last.rfind(name, 0) == 0) return true;
  }
  return false;
}

std::string Describe(const Case& c) {
  return c.scenario->name + ":" + std::to_string(c.call) + ":" + c.fault;
}

CaseResult RunCase(Runner& runner, const fs::path& folder, const Case& c,
                   bool show) {
  const Scenario& scenario = *c.scenario;
  const fs::path root = folder / "root";
  fs::remove_all(folder);
  fs::create_directories(folder);
  fs::copy(scenario.root, root, fs::copy_options::recursive);
  const fs::path report = folder / "report";
  std::vector<std::string> settings = {
      "VELTRA_FAULT_CALL=" + std::to_string(c.call), "VELTRA_FAULT=" + c.fault,
      "VELTRA_FAULT_REPORT=" + report.string(),
      "VELTRA_FAULT_TRACE=" + (folder / "trace").string()};
  if (scenario.console) settings.push_back("VELTRA_FAULT_CONSOLE=1");
  const Outcome faulty =
      runner.Run(scenario.mode, root, runner.Injected(settings));
  const Tree after_fault = Snapshot(root.string());
  const Outcome clean = runner.Run(scenario.mode, root, runner.Clean());
  const Tree after_clean = Snapshot(root.string());

  CaseResult result;
  // The fault must have met the call that the counting run numbered so.
  const std::string said = ReadFile(report);
  const Call& expected = scenario.calls[c.call - 1];
  const std::size_t tab = said.find('\t');
  const std::string status = said.substr(0, tab);
  if (status != "failed" && status != "short") {
    result.findings.push_back({"", "the fault was not applied", said});
  } else {
    const Call met = ParseCall(said.substr(tab + 1), root.string() + "/");
    if (met.number != c.call || met.name != expected.name ||
        met.target != expected.target) {
      result.findings.push_back(
          {"", "the fault met another call than the counting run's",
           met.Show() + " instead of " + expected.Show() + "; " +
               Parting(scenario, ReadFile(folder / "trace"), root)});
    }
  }
  const std::vector<Finding> during =
      CheckRun({scenario.mode, expected.OnConsole(), c.fault == "short",
                scenario.before, after_fault, faulty});
  result.findings.insert(result.findings.end(), during.begin(), during.end());
  result.later =
      CheckRun({scenario.mode, false, true, after_fault, after_clean, clean});
  result.report_line = EndsWithReport(faulty.out);
  if (show) {
    std::cout << "fault: " << said << "\n--- faulty run (exit " << faulty.status
              << ")\n"
              << faulty.out << faulty.err << "--- clean run (exit "
              << clean.status << ")\n"
              << clean.out << clean.err << "--- tree kept in " << folder
              << "\n";
  } else {
    fs::remove_all(folder);
  }
  return result;
}

std::string Thousands(std::size_t n) {
  std::string digits = std::to_string(n);
  for (std::size_t at = digits.size(); at > 3; at -= 3) {
    digits.insert(at - 3, ",");
  }
  return digits;
}

// Cases of one kind: the scenario's mode, the first broken promise (what
// follows from it is left out) and the name of the call that failed.
struct Group {
  std::size_t cases = 0;
  std::set<std::string> packets;
  std::set<std::string> faults;
  std::string example;
};

void Report(const std::vector<Case>& cases,
            const std::vector<CaseResult>& results) {
  std::map<std::string, Group> groups;
  std::size_t broken = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const CaseResult& result = results[i];
    if (result.findings.empty() && result.later.empty()) continue;
    ++broken;
    const Case& c = cases[i];
    const Call& call = c.scenario->calls[c.call - 1];
    const bool during = !result.findings.empty();
    const Finding& first = during ? result.findings[0] : result.later[0];
    const std::string mode =
        c.scenario->name.substr(0, c.scenario->name.find('/'));
    Group& group =
        groups["[" + mode + "] " + (during ? "" : "then, without faults: ") +
               first.what + " -- after a faulty " + call.name];
    if (group.cases++ == 0) {
      const std::size_t more = result.findings.size() + result.later.size() - 1;
      group.example = Describe(c) + ", " + call.Show() + ": " + Show(first) +
                      (more == 0 ? "" : "; " + std::to_string(more) + " more");
    }
    if (!first.packet.empty()) group.packets.insert(first.packet);
    group.faults.insert(c.fault);
  }
  if (broken == 0) return;
  std::vector<std::pair<std::string, Group>> sorted(groups.begin(),
                                                    groups.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) {
                     return a.second.cases > b.second.cases;
                   });
  const auto join = [](const std::set<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
      text += (text.empty() ? "" : ", ") + item;
    }
    return text;
  };
  std::cout << "fault sweep: " << Thousands(broken)
            << " cases broke a promise; by kind (rerun one with --case):\n";
  for (const auto& [key, group] : sorted) {
    std::cout << "  " << Thousands(group.cases) << " x " << key << "\n"
              << "      faults: " << join(group.faults) << "\n";
    if (!group.packets.empty()) {
      std::cout << "      packets: " << join(group.packets) << "\n";
    }
    std::cout << "      e.g. " << group.example.substr(0, 400) << "\n";
  }
}

// Results travel from a worker process to the sweep as texts behind their
// lengths.
void Put(std::ostream& out, const std::vector<Finding>& findings) {
  out << findings.size() << ' ';
  for (const Finding& finding : findings) {
    for (const std::string* text :
         {&finding.packet, &finding.what, &finding.detail}) {
      out << text->size() << ' ' << *text;
    }
  }
}

std::vector<Finding> Get(std::istream& in) {
  std::size_t count = 0;
  in >> count;
  std::vector<Finding> findings(count);
  for (Finding& finding : findings) {
    for (std::string* text :
         {&finding.packet, &finding.what, &finding.detail}) {
      std::size_t size = 0;
      in >> size;
      in.get();
      text->resize(size);
      in.read(text->data(), static_cast<std::streamsize>(size));
    }
  }
  return findings;
}

// Runs the cases in worker processes, each one case at a time. Not threads:
// a program started by one thread holds every descriptor of its process
// from its start to its exec, among them a case file that another thread has
// open at that moment, and a run of that case that takes a lease on the file
// then is refused.
std::vector<CaseResult> RunAll(const Settings& settings,
                               const std::vector<Case>& cases,
                               const fs::path& work) {
  void* shared =
      mmap(nullptr, sizeof(std::atomic<std::size_t>), PROT_READ | PROT_WRITE,
           MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) throw std::runtime_error("mmap failed");
  auto* next = new (shared) std::atomic<std::size_t>(0);
  std::cout.flush();
  std::vector<pid_t> workers;
  for (unsigned job = 0; job < settings.jobs; ++job) {
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid > 0) {
      workers.push_back(pid);
      continue;
    }
    int status = 0;
    try {
      // Each worker's runs on a core of their own.
      Runner runner(settings, job);
      std::ofstream out(work / ("results-" + std::to_string(job)),
                        std::ios::binary);
      const fs::path folder = work / ("case-" + std::to_string(job));
      for (std::size_t i; (i = (*next)++) < cases.size();) {
        const CaseResult result = RunCase(runner, folder, cases[i], false);
        out << i << ' ' << result.report_line << ' ';
        Put(out, result.findings);
        Put(out, result.later);
      }
    } catch (const std::exception& failure) {
      std::cerr << "fault sweep: worker " << job << ": " << failure.what()
                << "\n";
      status = 2;
    }
    std::_Exit(status);
  }
  bool failed = false;
  for (const pid_t pid : workers) {
    int status = 0;
    waitpid(pid, &status, 0);
    failed = failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  }
  munmap(shared, sizeof(std::atomic<std::size_t>));
  if (failed) throw std::runtime_error("a worker process failed");
  std::vector<CaseResult> results(cases.size());
  for (unsigned job = 0; job < settings.jobs; ++job) {
    std::ifstream in(work / ("results-" + std::to_string(job)),
                     std::ios::binary);
    for (std::size_t i = 0; in >> i;) {
      in >> results.at(i).report_line;
      results[i].findings = Get(in);
      results[i].later = Get(in);
    }
  }
  return results;
}

// The sweep's temporary folder, removed at the end unless kept for a look.
class WorkFolder {
 public:
  WorkFolder() {
    const char* temp = std::getenv("TMPDIR");
    std::string base =
        (temp != nullptr ? std::string(temp) : "/tmp") + "/veltra-fault-XXXXXX";
    if (mkdtemp(base.data()) == nullptr) {
      throw std::runtime_error("cannot make a work folder " + base);
    }
    path_ = base;
  }
  ~WorkFolder() {
    std::error_code ignored;
    if (!keep_) fs::remove_all(path_, ignored);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;

  const fs::path& path() const { return path_; }
  void Keep() { keep_ = true; }

 private:
  fs::path path_;
  bool keep_ = false;
};

int Sweep(const Settings& settings) {
  const auto start = Clock::now();
  WorkFolder folder;
  const fs::path& work = folder.path();
  std::vector<Scenario> scenarios = {
      {"all/fresh", Mode::kAll, false, false, {}, {}, {}},
      {"all/existing", Mode::kAll, true, false, {}, {}, {}},
      {"df/fresh", Mode::kDirect, false, false, {}, {}, {}},
      {"df/existing", Mode::kDirect, true, false, {}, {}, {}},
      {"all/console", Mode::kAll, false, true, {}, {}, {}},
      {"df/console", Mode::kDirect, false, true, {}, {}, {}},
  };
  std::vector<Case> cases;
  std::size_t points = 0;
  {
    // Gone before the workers are forked, with its watchdog thread.
    Runner runner(settings, 0);
    for (Scenario& scenario : scenarios) {
      Prepare(runner, work, scenario);
      const std::vector<Case> more = Cases(scenario);
      std::set<unsigned long> calls;
      for (const Case& c : more) calls.insert(c.call);
      points += calls.size();
      std::cout << "fault sweep: " << scenario.name << ": " << calls.size()
                << " injection points, " << more.size() << " cases\n";
      cases.insert(cases.end(), more.begin(), more.end());
    }
    if (!settings.only_case.empty()) {
      for (const Case& c : cases) {
        if (Describe(c) != settings.only_case) continue;
        folder.Keep();
        const CaseResult result = RunCase(runner, work / "case", c, true);
        for (const Finding& finding : result.findings) {
          std::cout << "finding: " << Show(finding) << "\n";
        }
        for (const Finding& finding : result.later) {
          std::cout << "then, without faults: " << Show(finding) << "\n";
        }
        return result.findings.empty() && result.later.empty() ? 0 : 1;
      }
      throw std::runtime_error("no case " + settings.only_case);
    }
  }
  const std::vector<CaseResult> results = RunAll(settings, cases, work);

  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start)
          .count();
  const std::size_t ended_early = static_cast<std::size_t>(
      std::count_if(results.begin(), results.end(),
                    [](const CaseResult& r) { return r.report_line; }));
  std::cout << "fault sweep: " << Thousands(points) << " injection points, "
            << Thousands(cases.size())
            << " cases (a faulty run and a run without faults each), "
            << settings.jobs << " processes, " << seconds << " s; "
            << Thousands(ended_early)
            << " faulty runs ended with the driver's report line\n";
  Report(cases, results);
  const bool clean =
      std::all_of(results.begin(), results.end(), [](const CaseResult& r) {
        return r.findings.empty() && r.later.empty();
      });
  if (clean) std::cout << "fault sweep: every promise kept\n";
  return clean ? 0 : 1;
}

}  // namespace
}  // namespace veltra::fault

int main(int argc, char** argv) {
  veltra::fault::Settings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--program") {
      settings.program = std::filesystem::absolute(value).string();
    } else if (flag == "--inject") {
      settings.inject = std::filesystem::absolute(value).string();
    } else if (flag == "--jobs") {
      settings.jobs =
          static_cast<unsigned>(std::max(1, std::atoi(value.c_str())));
    } else if (flag == "--case") {
      settings.only_case = value;
    }
  }
  if (settings.program.empty() || settings.inject.empty()) {
    std::cerr << "usage: " << argv[0]
              << " --program PATH --inject LIBRARY [--jobs N] "
                 "[--case SCENARIO:N:FAULT]\n";
    return 2;
  }
  try {
    return veltra::fault::Sweep(settings);
  } catch (const std::exception& failure) {
    std::cerr << "fault sweep: " << failure.what() << "\n";
    return 2;
  }
}
