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
  const platform::Result written =
      platform::WriteStd(platform::StdStream::kOutput, text);
  if (written.failed()) {
    throw EInOutError(u"Cannot write to standard output. " +
                      platform::ErrorText(written.error()));
  }
}

namespace {

// Appends `prefix` and the `digits` lowest hex digits of `c`, upper case.
void AppendEscape(std::u16string& shown, std::u16string_view prefix, char16_t c,
                  int digits) {
  static constexpr char16_t kHexDigits[] = u"0123456789ABCDEF";
  shown.append(prefix);
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    shown += kHexDigits[(c >> shift) & 0xF];
  }
}

}  // namespace

std::u16string ShownName(std::u16string_view name) {
  std::u16string shown;
  shown.reserve(name.size());
  for (const char16_t c : name) {
    // The controls (C0, DEL and C1, NEL among them) and the line and
    // paragraph separators: no reader, not even one that splits lines by
    // Unicode rules, sees a break inside a name.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      AppendEscape(shown, u"\\x", c, 2);
    } else if (c == 0x2028 || c == 0x2029) {
      AppendEscape(shown, u"\\u", c, 4);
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
