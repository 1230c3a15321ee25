// The standard streams on POSIX: UTF-8 bytes.
#include <unistd.h>

#include <string>

#include "platform/platform.h"
#include "platform/posix_internal.h"
#include "platform/utf8.h"

namespace veltra::platform {

// Encodes the whole text before WriteAll sends it unbuffered, retrying short writes; any stream
// but kOutput goes to standard error, and a failure may leave part written.
Result WriteStd(StdStream stream, std::u16string_view text) {
  const std::string bytes = EncodeUtf8(text);
  std::size_t done = 0;
  return WriteAll(stream == StdStream::kOutput ? STDOUT_FILENO : STDERR_FILENO,
                  bytes.data(), bytes.size(), done);
}

}  // namespace veltra::platform
