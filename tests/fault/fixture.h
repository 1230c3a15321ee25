// The inbox of the fault-injection sweep: one packet of every outcome in
// each folder of the inbox, and where each packet and the files made from it
// may lie in a case's folder tree.
#pragma once

#include <string>
#include <vector>

namespace veltra::fault {

// The layout of one case, by paths relative to its root folder.
inline constexpr const char* kInbox = "in/";
inline constexpr const char* kReceive = "recv/";
inline constexpr const char* kTargetRoot = "t/deliver/";
inline constexpr const char* kTargetFolder = "docs";

enum class Mode { kAll, kDirect };

// What a packet holds, as the codec sees it.
enum class Kind {
  kContent,       // decodes to `content` (its prefix is right, or 0)
  kEmptyContent,  // decodes to nothing
  kZeroBytes,     // a file of 0 bytes: set aside by the listing
  kBroken,        // fails to decode, with an error line in every run
};

// What every file that the run before made from a packet ends in, in a case
// over an existing tree: a run that writes such a file without emptying it
// first leaves this behind its new bytes.
inline constexpr const char* kStaleTail = "\n<!-- left by the run before -->\n";

struct Packet {
  std::string folder;  // inbox sub-folder: "", "images/", ...
  std::string name;
  Kind kind;
  std::string bytes;    // the packet file
  std::string content;  // what it decodes to
  // Where the passes write its content, relative to the root: the XML file
  // or the category file (mode all), the delivered file (mode df; empty for
  // a name that direct delivery refuses).
  std::string decoded;
  std::string delivered;

  std::string InInbox() const { return kInbox + folder + name; }
  // Its copy in the receive tree (data and category passes).
  std::string Copy() const { return kReceive + folder + name; }
  bool Direct() const { return folder == "fileattachments/"; }
  bool Refused() const { return Direct() && delivered.empty(); }
  // The files that the passes make from it, where it has them.
  std::vector<std::string> Made() const {
    std::vector<std::string> made = {Copy()};
    for (const std::string& path : {decoded, delivered}) {
      if (!path.empty()) made.push_back(path);
    }
    return made;
  }
};

// The packets of the inbox.
const std::vector<Packet>& Fixture();

// The sorting folders of direct delivery and the empty folder of the
// receive tree.
std::string SortingFolder(const char* which);  // "success/", "fail/", "empty/"
std::string EmptyFolder();

// Every place where a packet of the fixture could come to lie (the inbox,
// the empty folder, the sorting folders), and those of them where it may
// lie after a run in `mode`.
std::vector<std::string> AllPlaces(const Packet& packet);
std::vector<std::string> AllowedPlaces(const Packet& packet, Mode mode);
// Where a run without faults leaves it. A direct-delivery packet that a
// failure sent to the fail folder stays there too.
std::string FinalPlace(const Packet& packet, Mode mode);

// Every file that a run in `mode` may leave in the tree (places, copies,
// decoded and delivered files), and every folder (ending in '/').
std::vector<std::string> AllowedFiles(Mode mode);
std::vector<std::string> AllowedFolders();

// Writes the inbox under `root`.
void WriteInbox(const std::string& root);

}  // namespace veltra::fault
