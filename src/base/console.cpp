#include "base/console.h"

#include <string>

#include "base/failure.h"
#include "platform/platform.h"

namespace veltra {

void ShowMsg(std::u16string_view msg) {
  std::u16string line;
  line.reserve(msg.size() + 2);
  line.append(msg).append(u"\r\n");
  const platform::ErrorCode error =
      platform::WriteStd(platform::StdStream::kOutput, line);
  if (error) {
    throw EInOutError(u"Cannot write to standard output. " +
                      platform::ErrorText(error));
  }
}

}  // namespace veltra
