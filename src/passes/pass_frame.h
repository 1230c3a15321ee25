// The frame every pass shares: first line, listing, one failure scope per
// packet with the pass's error line, last line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "codec/compress.h"
#include "codec/decoded_content.h"
#include "passes/file_list.h"
#include "passes/pass_context.h"

namespace veltra {

class Exception;

struct PassLines {
  std::u16string_view first;  // written before the listing
  std::u16string_view error;  // put before a failed packet's message
  std::u16string_view last;   // written after the last packet
};

// The lines of both passes over the inbox's fileattachments folder: the
// file-attachment pass and direct delivery.
inline constexpr PassLines kFileAttachmentLines{
    u"Decompressing fileattachments packets ",
    u"Error while decompressing ileattachment : ",
    u"Fileattachments decompressed."};

struct PassSteps {
  // Runs once after the listing, before the first packet (may be empty),
  // with the listed folder. An EFolderRefused it raises stops the pass
  // before any packet.
  std::function<void(PassFolder& listed)> prepare;
  // Handles one packet, named in the listed folder; a failure it raises is
  // the packet's error line. `ahead` is its content when a worker decoded it
  // ahead (else null), for TCompress::DecompressFile of the packet.
  std::function<void(const platform::Entry& packet,
                     const DecodedContent* ahead)>
      packet;
  // Runs after a packet's error line, with the failure (may be empty).
  std::function<void(const platform::Entry& packet, const Exception& failure)>
      after_failure;
};

// Lists the packets (*.pkt) of the inbox's sub-folder `sub` (the inbox itself
// when empty; see PassFolder) into the context's packet list and runs
// `steps` over them, in order, while spare cores decode the next ones ahead
// (ReadAhead, ahead/read_ahead.h).
// A folder refused by the listing or by `prepare` gives the pass's error
// line and then its last line, with no packet handled; one refused by a
// packet step or `after_failure` gives the pass's error line and then its
// last line, with no further packet handled. Memory that runs out inside a
// packet step is that packet's failure, "Out of memory", like any other.
// Other failures outside the packet steps go to the caller.
void RunPass(const PassContext& context, const PassLines& lines,
             std::u16string_view sub, const PassSteps& steps);

// The size in bytes of the file at `path` that DecompressFile wrote, as it
// reported it. Raises Exception when the size could not be had.
std::uint64_t DecompressedSize(const std::u16string& path,
                               const DecodedSize& decoded);

// Whether the file at `copy` exists and has the size of the one at
// `original`; false also when either cannot be opened or sized.
bool IsWholeCopy(const platform::Entry& copy, const platform::Entry& original);

}  // namespace veltra
