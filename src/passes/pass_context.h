// What a pass works on: the run's settings, its packet list, the folders it
// works in and the record of the pass, all owned by the run driver and lent
// to the pass for its duration.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "passes/pass_record.h"
#include "platform/platform.h"

namespace veltra {

struct TRunSettings {
  std::u16string mode;       // the mode word as compared: trimmed, A-Z lowered
  std::u16string filepath;   // inbox folder; always ends in the separator
  std::u16string recvpath;   // receive folder, used as given
  std::u16string emptypath;  // set by MakeDir
  std::int32_t LenMaxSiteno = 0;
  bool ExecDataPkts = false;
  bool ExecImages = false;
  bool ExecAttachments = false;
  bool ExecFileAttachments = false;
  bool ExecDirectFileAttachments = false;
  std::u16string AX_OrgTargetFile;      // target root of direct delivery
  std::u16string AX_Target_foldername;  // last folder level of the target tree
};

// Bare packet names in listing order, duplicates allowed.
using PacketList = std::vector<std::u16string>;

struct PassContext {
  const TRunSettings& settings;  // only read by the passes
  PacketList& pkts;              // emptied and refilled by each pass
  // The inbox folder and the receive tree's empty folder, held for the run
  // (closed when they could not be opened), so that every pass works in the
  // folders that were there when the run began, whatever a producer renames
  // or swaps meanwhile.
  const platform::Folder& inbox;
  const platform::Folder& empty;
  PassRecord& record;  // what the pass did, for the run's record
};

}  // namespace veltra
