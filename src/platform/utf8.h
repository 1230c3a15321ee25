// UTF-8 for the POSIX side of the platform layer, lossless for any bytes.
//
// File names on POSIX are bytes that need not be UTF-8. Decoding keeps every
// byte that is not part of a well-formed UTF-8 sequence as a lone surrogate
// U+DC80..U+DCFF (byte 0x80..0xFF), and encoding turns such a surrogate back
// into its byte, so bytes -> UTF-16 -> bytes is the identity for any input.
#pragma once

#include <string>
#include <string_view>

namespace veltra::platform {

// Well-formed UTF-8 as the Unicode standard defines it (no overlong forms, no
// encoded surrogates, nothing above U+10FFFF, no cut sequences) becomes its
// code points; each other byte becomes U+DC00 + byte.
std::u16string DecodeUtf8(std::string_view bytes);

// A surrogate pair becomes 4 bytes; a lone U+DC80..U+DCFF becomes the byte it
// stands for; any other lone surrogate gets the 3-byte form.
std::string EncodeUtf8(std::u16string_view text);

}  // namespace veltra::platform
