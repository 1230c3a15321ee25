// The wildcard match of the POSIX file search.
#pragma once

#include <string_view>

namespace veltra::platform {

// True when `name` matches `pattern` as a whole: `*` stands for any run of
// code units (also none), `?` for exactly one; ASCII letters match without
// regard to case, every other code unit only itself. Time is at most the
// product of the two lengths.
bool MatchesWildcard(std::u16string_view pattern, std::u16string_view name);

}  // namespace veltra::platform
