// The atomic replace of a whole file, made of the platform's own file calls
// on both systems.
#include "platform/platform.h"

namespace veltra::platform {

Result ReplaceFileContent(const std::u16string& path, std::string_view bytes) {
  const std::u16string temporary = path + u".tmp";
  ErrorCode opened;
  File file = File::Open(temporary, Access::kWrite, Sharing::kRead,
                         Disposition::kCreateAlways, opened);
  if (!file.is_open()) return opened;
  const Result written = file.Write(bytes.data(), bytes.size());
  const Result closed = file.Close();
  const Result replaced = written.failed()  ? written
                          : closed.failed() ? closed
                                            : RenameOver(temporary, path);
  // Unchecked: the failure reported is the step's. A temporary file left
  // behind is emptied by the next replace.
  if (replaced.failed()) static_cast<void>(RemoveFile(temporary));
  return replaced;
}

}  // namespace veltra::platform
