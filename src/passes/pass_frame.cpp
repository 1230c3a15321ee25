#include "passes/pass_frame.h"

#include <memory>
#include <new>
#include <optional>

#include "base/console.h"
#include "base/failure.h"
#include "platform/platform.h"

namespace veltra {

void RunPass(const PassContext& context, const PassLines& lines,
             const std::u16string& folder, const PassSteps& steps) {
  ShowMsg(lines.first);
  PacketList& pkts = context.pkts;
  pkts.clear();
  try {
    GetFileList(pkts, folder + u"*.pkt", context.settings.emptypath,
                context.record, steps.listed_folder);
    if (steps.prepare) steps.prepare();
  } catch (const EFolderRefused& refusal) {
    context.record.Refused(refusal.Message());
    ShowMsg(std::u16string(lines.error) + refusal.Message());
    ShowMsg(lines.last);
    return;
  }
  ReadAhead ahead(folder, pkts, DecodeWorkers());
  for (std::size_t index = 0; index < pkts.size(); ++index) {
    const std::u16string& pktname = pkts[index];
    try {
      try {
        const std::unique_ptr<DecodedAhead> decoded = ahead.Take(index);
        steps.packet(pktname, decoded.get());
      } catch (const std::bad_alloc&) {
        throw EOutOfMemory(u"Out of memory");
      }
    } catch (const Exception& failure) {
      context.record.Failed(pktname, failure);
      ShowMsg(std::u16string(lines.error) + failure.Message());
      if (steps.after_failure) steps.after_failure(pktname, failure);
    }
  }
  ShowMsg(lines.last);
}

namespace {

// The size of the file at `path`, opened for this; none when it cannot be
// had.
std::optional<std::uint64_t> SizeOf(const std::u16string& path) {
  platform::ErrorCode error;
  platform::File file = platform::File::Open(
      path, platform::Access::kRead, platform::Sharing::kRead,
      platform::Disposition::kOpenExisting, error);
  std::uint64_t size = 0;
  if (!file.is_open() || !file.GetSize(size, error)) return std::nullopt;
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

bool IsWholeCopy(const std::u16string& copy, const std::u16string& original) {
  const std::optional<std::uint64_t> copy_size = SizeOf(copy);
  return copy_size.has_value() && copy_size == SizeOf(original);
}

}  // namespace veltra
