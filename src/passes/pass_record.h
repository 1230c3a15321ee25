// What one pass did with the entries of its folder, taken down at the points
// where the pass decides each outcome, for the run's record and metrics.
// Collecting writes nothing: the console lines stay what they are.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace veltra {

class Exception;

// The folders a packet is moved into once its step is through: direct
// delivery's three sorting folders; the data pass moves a packet of empty
// content into RECEIVE/empty/.
enum class SortFolder { kSuccess, kFail, kEmpty };
inline constexpr std::size_t kSortFolders = 3;

struct FailedPacket {
  std::u16string name;
  std::u16string message;  // that of its error line; empty when it had none
};

// An entry that the listing set aside into RECEIVE/empty/ unopened.
struct SetAsidePacket {
  std::u16string name;
  bool regular = true;  // a file of 0 bytes; false: a link or special entry
  bool moved = true;    // false: the move failed, the entry stays
};

struct FailedMove {
  std::u16string name;  // the packet, left where it was
  SortFolder into = SortFolder::kSuccess;
};

struct PassRecord {
  explicit PassRecord(std::u16string pass_name) : pass(std::move(pass_name)) {}

  // The listing: a packet put on the list (`size` as the listing saw it),
  // and an entry set aside, with the move's outcome.
  void Listed(const std::u16string& name, std::uint64_t size);
  void SetAside(const std::u16string& name, bool regular, bool moved);
  // The pass's folder was refused (`message` of its error line): no packet
  // was handled.
  void Refused(const std::u16string& message);
  // A packet step through: decompressed or delivered with `bytes_written`
  // bytes, or (data pass and direct delivery) found to have empty content.
  void Done(const std::u16string& name, std::uint64_t bytes_written);
  void EmptyContent(const std::u16string& name);
  // A packet step that raised `failure`: in use by another process (of kind
  // FailureKind::kInUse), or failed with the failure's message.
  void Failed(const std::u16string& name, const Exception& failure);
  // A packet not delivered without a failure of its own: its file was gone
  // by the time it was to be sorted (no error line).
  void Undelivered(const std::u16string& name);
  // The move of a packet into `into` after its step, and whether it was made.
  void Moved(SortFolder into, const std::u16string& name, bool moved);

  std::u16string pass;  // "data", "images", "attachments", ...
  std::uint64_t listed = 0;
  std::uint64_t done = 0;
  std::vector<std::u16string> empty_content;
  std::vector<FailedPacket> failed;
  std::vector<std::u16string> in_use;
  std::vector<SetAsidePacket> set_aside;
  std::array<std::uint64_t, kSortFolders> sorted{};  // by SortFolder
  std::vector<FailedMove> failed_moves;
  std::u16string refused;  // the refusal's message when the folder was refused
  // The listed sizes of the packets whose step went through, and the bytes
  // their decompressed files received.
  std::uint64_t bytes_read = 0;
  std::uint64_t bytes_written = 0;

 private:
  void Read(const std::u16string& name);

  std::unordered_map<std::u16string, std::uint64_t> listed_sizes_;
};

}  // namespace veltra
