// The console log: every line of the program goes through ShowMsg.
#pragma once

#include <string_view>

namespace veltra {

// Writes `msg` followed by CR LF to standard output. Raises EInOutError when
// standard output cannot be written.
void ShowMsg(std::u16string_view msg);

}  // namespace veltra
