#include "passes/pass_frame.h"

#include "passes/file_list.h"
#include "platform/platform.h"
#include "run/console.h"
#include "run/driver.h"
#include "run/failure.h"

namespace veltra {

void RunPass(const PassLines& lines, const std::u16string& pattern,
             const PassSteps& steps) {
  ShowMsg(lines.first);
  pkts->clear();
  GetFileList(*pkts, pattern);
  if (steps.prepare) steps.prepare();
  const std::size_t count = pkts->size();
  for (std::size_t index = 0; index < count; ++index) {
    const std::u16string& pktname = (*pkts)[index];
    try {
      steps.packet(pktname);
    } catch (const Exception& failure) {
      ShowMsg(std::u16string(lines.error) + failure.Message());
      if (steps.after_failure) steps.after_failure(pktname);
    }
  }
  ShowMsg(lines.last);
}

std::uint64_t DecompressedSize(const std::u16string& path) {
  platform::ErrorCode error = 0;
  platform::File file =
      platform::File::Open(path, platform::Access::kRead,
                           platform::Sharing::kRead,
                           platform::Disposition::kOpenExisting, error);
  std::uint64_t size = 0;
  if (!file.is_open() || !file.GetSize(size, error)) {
    throw Exception(u"Cannot take the size of \"" + platform::FullPath(path) +
                    u"\". " + platform::ErrorText(error));
  }
  return size;
}

}  // namespace veltra
