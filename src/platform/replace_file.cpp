// The atomic replace of a whole file, made of the platform's own file calls
// on both systems.
#include "platform/platform.h"

namespace veltra::platform {

bool ReplaceFileContent(const std::u16string& path, std::string_view bytes,
                        ErrorCode& error) {
  const std::u16string temporary = path + u".tmp";
  File file = File::Open(temporary, Access::kWrite, Sharing::kRead,
                         Disposition::kCreateAlways, error);
  if (!file.is_open()) return false;
  bool done = file.Write(bytes.data(), bytes.size(), error) == bytes.size();
  ErrorCode close_error;
  if (!file.Close(close_error) && done) {
    error = close_error;
    done = false;
  }
  if (done && !RenameOver(temporary, path, error)) done = false;
  if (!done) RemoveFile(temporary);
  return done;
}

}  // namespace veltra::platform
