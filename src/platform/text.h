// Small text conversions that every layer needs: ASCII bytes widened to
// UTF-16, numbers in decimal, and ASCII case folding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veltra {

// Each byte of `text` as one code unit; meant for ASCII texts (class names,
// zlib's messages, digits).
inline std::u16string Ascii(std::string_view text) {
  return std::u16string(text.begin(), text.end());
}

template <typename Integer>
std::u16string Decimal(Integer value) {
  return Ascii(std::to_string(value));
}

// `unit` with A to Z lowered and every other unit as it is: the names and
// words that the program compares without regard to case differ in ASCII
// letters only.
constexpr char16_t LowerAscii(char16_t unit) {
  return unit >= u'A' && unit <= u'Z'
             ? static_cast<char16_t>(unit - u'A' + u'a')
             : unit;
}

inline std::u16string LowerAscii(std::u16string_view text) {
  std::u16string lowered(text);
  for (char16_t& unit : lowered) unit = LowerAscii(unit);
  return lowered;
}

}  // namespace veltra
