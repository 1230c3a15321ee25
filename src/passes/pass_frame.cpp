#include "passes/pass_frame.h"

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "ahead/read_ahead.h"
#include "base/console.h"
#include "base/failure.h"
#include "platform/platform.h"

namespace veltra {

void RunPass(const PassContext& context, const PassLines& lines,
             std::u16string_view sub, const PassSteps& steps) {
  ShowMsg(lines.first);
  PacketList& pkts = context.pkts;
  pkts.clear();
  const std::u16string error_line(lines.error);
  PassFolder listed(context.inbox, sub);
  std::vector<std::uint64_t> sizes;
  try {
    GetFileList(pkts, sizes, listed, u"*.pkt", context.empty, context.record);
    if (steps.prepare) steps.prepare(listed);
  } catch (const EFolderRefused& refusal) {
    context.record.Refused(refusal.Message());
    ShowMsg(error_line + refusal.Message());
    ShowMsg(lines.last);
    return;
  }
  const platform::Folder& folder = listed.folder();
  ReadAhead ahead(folder, pkts, sizes, DecodeWorkers());
  for (std::size_t index = 0; index < pkts.size(); ++index) {
    const platform::Entry packet(folder, pkts[index]);
    try {
      try {
        try {
          const std::unique_ptr<DecodedAhead> decoded = ahead.Take(index);
          steps.packet(packet, decoded.get());
        } catch (const std::bad_alloc&) {
          throw EOutOfMemory(u"Out of memory");
        }
      } catch (const EFolderRefused&) {
        throw;
      } catch (const Exception& failure) {
        context.record.Failed(packet.name(), failure);
        ShowMsg(error_line + failure.Message());
        if (steps.after_failure) steps.after_failure(packet, failure);
      }
    } catch (const EFolderRefused& refusal) {
      // A folder that the pass sorts into is no longer the one it checked:
      // nothing more goes there.
      context.record.Refused(refusal.Message());
      ShowMsg(error_line + refusal.Message());
      break;
    }
  }
  ShowMsg(lines.last);
}

namespace {

// The size of the file at `path`, opened for this; none when it cannot be
// had.
std::optional<std::uint64_t> SizeOf(const platform::Entry& path) {
  platform::ErrorCode error;
  platform::File file = platform::File::Open(
      path, platform::Access::kRead, platform::Sharing::kRead,
      platform::Disposition::kOpenExisting, error);
  std::uint64_t size = 0;
  if (!file.is_open() || file.GetSize(size).failed()) return std::nullopt;
  return size;
}

}  // namespace

std::uint64_t DecompressedSize(const std::u16string& path,
                               const DecodedSize& decoded) {
  if (!decoded.bytes) {
    throw Exception(u"Cannot take the size of \"" +
                    ShownPath(platform::FullPath(path)) + u"\". " +
                    platform::ErrorText(decoded.error));
  }
  return *decoded.bytes;
}

bool IsWholeCopy(const platform::Entry& copy, const platform::Entry& original) {
  const std::optional<std::uint64_t> copy_size = SizeOf(copy);
  return copy_size.has_value() && copy_size == SizeOf(original);
}

}  // namespace veltra
