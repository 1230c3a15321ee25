#include "checks.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

namespace veltra::fault {
namespace fs = std::filesystem;

Tree Snapshot(const std::string& root) {
  Tree tree;
  for (const fs::directory_entry& entry :
       fs::recursive_directory_iterator(root)) {
    const std::string path = fs::relative(entry.path(), root).string();
    if (entry.is_directory()) {
      tree.folders.insert(path + "/");
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      tree.files[path].assign(std::istreambuf_iterator<char>(in), {});
    }
  }
  return tree;
}

namespace {

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// One packet step of the console lines: from "Decompressing NAME" to the
// next step or the pass's last line.
struct Step {
  std::string folder;  // the inbox folder of the pass
  std::string name;
  bool decompressed = false;  // "File has been decompressed."
  bool error = false;         // the pass's error line
  bool finished = false;      // the run went on past it
};

struct PassLines {
  const char* first;
  const char* last;
  const char* folder;
};
constexpr PassLines kPasses[] = {
    {"Decompressing data packets ", "Data packets decompressed.", ""},
    {"Decompressing image packets ", "Images decompressed.", "images/"},
    {"Decompressing attachments packets ", "Attachments decompressed.",
     "attachments/"},
    {"Decompressing fileattachments packets ", "Fileattachments decompressed.",
     "fileattachments/"},
};

std::vector<Step> Steps(const std::string& out) {
  std::vector<Step> steps;
  const PassLines* pass = nullptr;
  const auto finish = [&] {
    if (!steps.empty()) steps.back().finished = true;
  };
  for (std::size_t at = 0, end; (end = out.find("\r\n", at)) != out.npos;
       at = end + 2) {
    const std::string line = out.substr(at, end - at);
    const auto first =
        std::find_if(std::begin(kPasses), std::end(kPasses),
                     [&](const PassLines& p) { return line == p.first; });
    if (first != std::end(kPasses)) {
      pass = first;
    } else if (pass != nullptr && line == pass->last) {
      finish();
      pass = nullptr;
    } else if (pass != nullptr && line.rfind("Decompressing ", 0) == 0) {
      finish();
      steps.push_back({pass->folder, line.substr(14)});
    } else if (!steps.empty() && !steps.back().finished) {
      if (line == "File has been decompressed.")
        steps.back().decompressed = true;
      if (line.rfind("Error while decompressing ", 0) == 0) {
        steps.back().error = true;
      }
    }
  }
  return steps;
}

// The folder part of a place: "recv/empty/" for "recv/empty/A1.pkt".
std::string FolderOf(const std::string& place) {
  return place.substr(0, place.rfind('/') + 1);
}

class Checker {
 public:
  explicit Checker(const RunFacts& facts)
      : facts_(facts), steps_(Steps(facts.outcome.out)) {}

  std::vector<Finding> Run() {
    Process();
    for (const Packet& packet : Fixture()) Places(packet);
    Strays();
    // A failed console write leaves lines out: they cannot be read for
    // what was done.
    if (!facts_.console_faulted) {
      for (const Step& step : steps_) Claims(step);
    }
    for (const Packet& packet : Fixture()) SetAside(packet);
    for (const Packet& packet : Fixture()) NeverMixed(packet);
    if (facts_.complete) {
      for (const Packet& packet : Fixture()) Done(packet);
    }
    return std::move(findings_);
  }

 private:
  void Add(const std::string& packet, std::string what,
           std::string detail = {}) {
    findings_.push_back({packet, std::move(what), std::move(detail)});
  }

  std::optional<std::string> File(const Tree& tree,
                                  const std::string& path) const {
    const auto it = tree.files.find(path);
    if (it == tree.files.end()) return std::nullopt;
    return it->second;
  }

  // Whether `path`, the file of `packet` that `role` names, holds
  // `expected` after the run; a finding says so when not.
  void Whole(const Packet& packet, const std::string& path,
             const std::string& expected, const std::string& why,
             const char* role) {
    const std::optional<std::string> bytes = File(facts_.after, path);
    if (bytes == expected) return;
    Add(packet.name, why + ", but " + role + " is not whole",
        path + ": " +
            (bytes ? std::to_string(bytes->size()) + " of " +
                         std::to_string(expected.size()) + " bytes"
                   : "missing"));
  }
  // The file that the data or category pass decodes a packet into.
  static const char* DecodedRole(const Packet& packet) {
    return packet.folder.empty() ? "its XML file" : "its file";
  }

  std::optional<std::string> PlaceOf(const Tree& tree, const Packet& packet) {
    for (const std::string& place : AllPlaces(packet)) {
      if (tree.files.count(place) != 0) return place;
    }
    return std::nullopt;
  }

  void Process() {
    const Outcome& outcome = facts_.outcome;
    if (outcome.hung) return Add("", "the run hung");
    if (outcome.signal != 0) {
      return Add("", "the run died of a signal",
                 std::to_string(outcome.signal));
    }
    const bool console_gone =
        facts_.console_faulted && outcome.status == 1 &&
        outcome.err.rfind("veltra-light: cannot write to standard output", 0) ==
            0;
    if (outcome.status != 0 && !console_gone) {
      Add("", "exit status " + std::to_string(outcome.status),
          outcome.out + outcome.err);
    }
    if (outcome.status == 0 && !outcome.err.empty()) {
      Add("", "a line on standard error", outcome.err);
    }
    if (!outcome.out.empty() &&
        outcome.out.substr(outcome.out.size() - 2) != "\r\n") {
      Add("", "the output ends in a broken line");
    }
  }

  // Every packet in exactly one place that its outcomes allow, byte for
  // byte; after a complete run, in the place of its outcome.
  void Places(const Packet& packet) {
    const std::vector<std::string> allowed = AllowedPlaces(packet, facts_.mode);
    std::vector<std::string> found;
    for (const std::string& place : AllPlaces(packet)) {
      const std::optional<std::string> bytes = File(facts_.after, place);
      if (!bytes) continue;
      found.push_back(place);
      if (!Contains(allowed, place)) {
        Add(packet.name, "lies in " + FolderOf(place));
      }
      if (*bytes != packet.bytes) {
        Add(packet.name, "changed in " + FolderOf(place));
      }
    }
    if (found.empty()) return Add(packet.name, "is lost");
    if (found.size() > 1) return Add(packet.name, "lies in two places");
    if (!facts_.complete) return;
    const std::string fail = SortingFolder("fail/") + packet.name;
    const bool failed_before = PlaceOf(facts_.before, packet) == fail;
    const std::string final_place = FinalPlace(packet, facts_.mode);
    if (found.front() != final_place &&
        !(found.front() == fail && failed_before)) {
      Add(packet.name,
          "lies in " + FolderOf(found.front()) +
              ", not where a complete run leaves it",
          FolderOf(final_place));
    }
  }

  // Files and folders that no packet's outcome makes. Packets out of place
  // are the places check's.
  void Strays() {
    std::vector<std::string> files = AllowedFiles(facts_.mode);
    for (const Packet& packet : Fixture()) {
      const std::vector<std::string> places = AllPlaces(packet);
      files.insert(files.end(), places.begin(), places.end());
    }
    const std::vector<std::string> folders = AllowedFolders();
    for (const auto& entry : facts_.after.files) {
      if (!Contains(files, entry.first)) {
        Add("", "a file that no packet makes", entry.first);
      }
    }
    for (const std::string& folder : facts_.after.folders) {
      if (!Contains(folders, folder)) {
        Add("", "a folder that no packet makes", folder);
      }
    }
  }

  const Packet* Find(const Step& step) {
    for (const Packet& packet : Fixture()) {
      if (packet.folder == step.folder && packet.name == step.name) {
        return &packet;
      }
    }
    Add(step.name, "has a step but is not in the inbox");
    return nullptr;
  }

  // What the console lines say was done must have been done: a data packet
  // said "File has been decompressed." for, and every step of the other
  // passes without an error line, left its file whole.
  void Claims(const Step& step) {
    const Packet* packet = Find(step);
    if (packet == nullptr) return;
    const bool decodes =
        packet->kind == Kind::kContent || packet->kind == Kind::kEmptyContent;
    const std::string said = "said \"File has been decompressed.\"";
    if (step.decompressed) {
      if (!decodes) Add(packet->name, said + " for a broken packet");
      Whole(*packet, packet->decoded, packet->content, said, "its XML file");
    }
    if (!step.finished || step.error || packet->folder.empty()) return;
    const bool direct = facts_.mode == Mode::kDirect;
    if (!decodes || (direct && packet->Refused())) {
      return Add(packet->name, "no error line for a packet that fails");
    }
    if (direct) {
      Whole(*packet, packet->delivered, packet->content, "no error line",
            "its delivered file");
    } else {
      Whole(*packet, packet->decoded, packet->content, "no error line",
            "its file");
    }
  }

  // A packet that is set aside is done with for good: what it was to give
  // must be whole.
  void SetAside(const Packet& packet) {
    const std::optional<std::string> place = PlaceOf(facts_.after, packet);
    if (!place) return;
    if (packet.folder.empty() && packet.kind == Kind::kEmptyContent &&
        *place == EmptyFolder() + packet.name) {
      Whole(packet, packet.Copy(), packet.bytes, "set aside", "its copy");
      Whole(packet, packet.decoded, "", "set aside", "its XML file");
    }
    const std::string folder = FolderOf(*place);
    if (!packet.delivered.empty() && (folder == SortingFolder("success/") ||
                                      folder == SortingFolder("empty/"))) {
      Whole(packet, packet.delivered, packet.content, "sorted into " + folder,
            "its delivered file");
    }
    if (folder == SortingFolder("fail/") && !facts_.console_faulted &&
        PlaceOf(facts_.before, packet) != place && !FailedStep(packet)) {
      Add(packet.name, "sorted into fail/ without an error line");
    }
  }

  // A file that the run wrote holds its new bytes alone, however far the
  // run got: it was emptied before its first byte was written.
  void NeverMixed(const Packet& packet) {
    for (const std::string& path : packet.Made()) {
      const std::optional<std::string> bytes = File(facts_.after, path);
      if (bytes && bytes != File(facts_.before, path) &&
          bytes->find(kStaleTail) != std::string::npos) {
        Add(packet.name, "a written file holds old bytes behind its new ones",
            path);
      }
    }
  }

  bool FailedStep(const Packet& packet) const {
    return std::any_of(steps_.begin(), steps_.end(), [&](const Step& step) {
      return step.folder == packet.folder && step.name == packet.name &&
             step.error;
    });
  }

  // After a complete run every copy and every file is whole.
  void Done(const Packet& packet) {
    if (facts_.mode != Mode::kAll || packet.kind == Kind::kZeroBytes) return;
    const std::string why = "a complete run was due";
    Whole(packet, packet.Copy(), packet.bytes, why, "its copy");
    if (packet.kind != Kind::kBroken) {
      Whole(packet, packet.decoded, packet.content, why, DecodedRole(packet));
    }
  }

  const RunFacts& facts_;
  const std::vector<Step> steps_;
  std::vector<Finding> findings_;
};

}  // namespace

std::vector<Finding> CheckRun(const RunFacts& facts) {
  return Checker(facts).Run();
}

}  // namespace veltra::fault
