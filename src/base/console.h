// The console log: every line of the program goes through ShowMsg.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace veltra {

// Writes `msg` followed by CR LF to standard output. Raises EInOutError when
// standard output cannot be written.
void ShowMsg(std::u16string_view msg);

// Writes `lines` as ShowMsg writes each of them, in one write: for lines
// that no side effect separates, so that a failure at any of them raises
// what ShowMsg raises there and leaves the same bytes behind (a short write
// stops where separate writes would have stopped).
void ShowMsgs(std::initializer_list<std::u16string_view> lines);

// A name found in the file system (a packet name, a field taken from one) as
// a console line shows it: each code unit below U+0020 and from U+007F to
// U+009F written as \xHH, U+2028 and U+2029 as \u2028 and \u2029
// (upper-case hex digits), so that one name can never break a line or print
// as several. A lone surrogate (on POSIX a byte that is not UTF-8) and every
// other code unit come out unchanged.
std::u16string ShownName(std::u16string_view name);

// `path` with its last component, the one a packet name gives, shown as
// ShownName shows it; the folder part, which the command line gives, comes
// out unchanged.
std::u16string ShownPath(std::u16string_view path);

}  // namespace veltra
