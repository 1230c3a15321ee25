// Small text conversions that every layer needs: ASCII bytes widened to
// UTF-16, and numbers in decimal.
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

}  // namespace veltra
