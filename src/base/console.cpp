#include "base/console.h"

#include <string>

#include "base/failure.h"
#include "platform/platform.h"

namespace veltra {

void ShowMsg(std::u16string_view msg) { ShowMsgs({msg}); }

void ShowMsgs(std::initializer_list<std::u16string_view> lines) {
  std::size_t size = 0;
  for (const std::u16string_view line : lines) size += line.size() + 2;
  std::u16string text;
  text.reserve(size);
  for (const std::u16string_view line : lines) {
    text.append(line).append(u"\r\n");
  }
  const platform::ErrorCode error =
      platform::WriteStd(platform::StdStream::kOutput, text);
  if (error) {
    throw EInOutError(u"Cannot write to standard output. " +
                      platform::ErrorText(error));
  }
}

std::u16string ShownName(std::u16string_view name) {
  static constexpr char16_t kHexDigits[] = u"0123456789ABCDEF";
  std::u16string shown;
  shown.reserve(name.size());
  for (const char16_t c : name) {
    if (c < 0x20 || c == 0x7F) {
      shown.append(u"\\x");
      shown += kHexDigits[c >> 4];
      shown += kHexDigits[c & 0xF];
    } else {
      shown += c;
    }
  }
  return shown;
}

std::u16string ShownPath(std::u16string_view path) {
  const std::size_t cut = path.rfind(platform::kPathSeparator);
  const std::size_t name = cut == std::u16string_view::npos ? 0 : cut + 1;
  return std::u16string(path.substr(0, name)) + ShownName(path.substr(name));
}

}  // namespace veltra
