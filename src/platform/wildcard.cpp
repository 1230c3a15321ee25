#include "platform/wildcard.h"

#include <cstddef>

#include "platform/text.h"

namespace veltra::platform {

bool MatchesWildcard(std::u16string_view pattern, std::u16string_view name) {
  constexpr std::size_t kNone = std::u16string_view::npos;
  std::size_t p = 0;
  std::size_t n = 0;
  // Where the last `*` was met and the first name position it has not yet
  // taken. Only the last star ever needs to take more: the part between two
  // stars matched at its earliest place leaves the most name for the rest.
  std::size_t star = kNone;
  std::size_t resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == u'*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() &&
               (pattern[p] == u'?' ||
                LowerAscii(pattern[p]) == LowerAscii(name[n]))) {
      ++p;
      ++n;
    } else if (star != kNone) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

}  // namespace veltra::platform
