// SplitCommandLine on arbitrary UTF-16 command lines, against a model of the
// splitting rules written from their other side: a character is quoted when
// an odd number of double quotes precede it; unquoted characters up to U+0020
// cut the line into words; a word gives its text less its double quotes, and
// a word that is only double quotes gives nothing (a "" pair, or pairs), or,
// when their count is odd, the line ends in an unclosed quote and the word is
// one empty argument.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "run/settings.h"

namespace veltra::fuzz {
namespace {

using Arguments = std::vector<std::u16string>;

bool IsSeparator(char16_t c) { return c <= u' '; }

void EndWord(const std::u16string& word, Arguments& arguments) {
  std::u16string text;
  std::size_t quotes = 0;
  for (const char16_t c : word) {
    if (c == u'"') {
      ++quotes;
    } else {
      text += c;
    }
  }
  if (!text.empty() || quotes % 2 == 1) arguments.push_back(text);
}

Arguments ModelSplit(const std::u16string& line) {
  Arguments arguments;
  std::u16string word;
  bool in_word = false;
  bool quoted = false;
  for (const char16_t c : line) {
    if (!quoted && IsSeparator(c)) {
      if (in_word) EndWord(word, arguments);
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    word += c;
    if (c == u'"') quoted = !quoted;
  }
  if (in_word) EndWord(word, arguments);
  return arguments;
}

// Every argument quoted, blanks between: how a caller passes arguments that
// hold separators.
std::u16string Quoted(const Arguments& arguments) {
  std::u16string line;
  for (const std::u16string& argument : arguments) {
    line += u"\"" + argument + u"\" ";
  }
  return line;
}

}  // namespace
}  // namespace veltra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace veltra::fuzz;
  const std::u16string line = CodeUnits(data, size);
  const Arguments arguments = veltra::SplitCommandLine(line);

  VELTRA_FUZZ_CHECK(arguments == ModelSplit(line));
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    VELTRA_FUZZ_CHECK(arguments[i].find(u'"') == std::u16string::npos);
    // Only an unclosed quote at the very end gives an empty argument, and
    // then the last one, which reads as missing like any argument after it.
    VELTRA_FUZZ_CHECK(!arguments[i].empty() ||
                      (i + 1 == arguments.size() && line.back() == u'"'));
  }

  // Any non-empty argument can be given quoted and comes back unchanged.
  Arguments given;
  for (const std::u16string& argument : arguments) {
    if (!argument.empty()) given.push_back(argument);
  }
  VELTRA_FUZZ_CHECK(veltra::SplitCommandLine(Quoted(given)) == given);
  return 0;
}
