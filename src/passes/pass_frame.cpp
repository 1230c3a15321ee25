#include "passes/pass_frame.h"

#include <new>

#include "base/console.h"
#include "base/failure.h"
#include "passes/file_list.h"
#include "platform/platform.h"

namespace veltra {

void RunPass(const PassContext& context, const PassLines& lines,
             const std::u16string& pattern, const PassSteps& steps) {
  ShowMsg(lines.first);
  PacketList& pkts = context.pkts;
  pkts.clear();
  GetFileList(pkts, pattern, context.settings.emptypath);
  if (steps.prepare) steps.prepare();
  for (const std::u16string& pktname : pkts) {
    try {
      try {
        steps.packet(pktname);
      } catch (const std::bad_alloc&) {
        throw EOutOfMemory(u"Out of memory");
      }
    } catch (const Exception& failure) {
      ShowMsg(std::u16string(lines.error) + failure.Message());
      if (steps.after_failure) steps.after_failure(pktname, failure);
    }
  }
  ShowMsg(lines.last);
}

std::uint64_t DecompressedSize(const std::u16string& path) {
  platform::ErrorCode error;
  platform::File file = platform::File::Open(
      path, platform::Access::kRead, platform::Sharing::kRead,
      platform::Disposition::kOpenExisting, error);
  std::uint64_t size = 0;
  if (!file.is_open() || !file.GetSize(size, error)) {
    throw Exception(u"Cannot take the size of \"" + platform::FullPath(path) +
                    u"\". " + platform::ErrorText(error));
  }
  return size;
}

}  // namespace veltra
