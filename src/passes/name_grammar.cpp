#include "passes/name_grammar.h"

#include <cstddef>
#include <limits>

namespace veltra {

namespace {

// Positions are 1-based and signed: the rules compute them by subtraction
// and rely on the clamping below for values out of range.
using Position = std::ptrdiff_t;

constexpr std::u16string_view kSeparator = u"$-$";
constexpr std::u16string_view kAttachmentIdEnd = u"$$";
constexpr std::u16string_view kFieldSeparator = u"-";
constexpr Position kToTheEnd = std::numeric_limits<Position>::max();

Position Length(const std::u16string& text) {
  return static_cast<Position>(text.size());
}

// Where `pattern` first begins in `text`; 0 when absent or either is empty.
//   FirstPosition("$-$", "a$-$b") = 2   FirstPosition("", "a") = 0
Position FirstPosition(std::u16string_view pattern,
                       const std::u16string& text) {
  if (pattern.empty() || text.empty()) return 0;
  const std::size_t at = text.find(pattern);
  return at == std::u16string::npos ? 0 : static_cast<Position>(at) + 1;
}

// At most `count` characters from `pos` on. A `pos` below 1 counts as 1 and
// leaves `count` as it is; a `pos` beyond the end or a negative `count` gives
// empty text.
//   ClampedSubstring("abcdef", -5, 3) = "abc"
//   ClampedSubstring("abcdef", 5, 9) = "ef"
//   ClampedSubstring("abcdef", 7, 1) = ""
std::u16string ClampedSubstring(const std::u16string& text, Position pos,
                                Position count) {
  if (pos < 1) pos = 1;
  if (pos > Length(text) || count < 0) return {};
  return text.substr(static_cast<std::size_t>(pos - 1),
                     static_cast<std::size_t>(count));
}

// Removes at most `count` characters from `pos` on; nothing when `pos` is
// below 1 or beyond the end, or `count` is not positive.
//   ClampedRemove("abcdef", 5, 9) leaves "abcd"
//   ClampedRemove("abcdef", 0, 2) leaves "abcdef"
void ClampedRemove(std::u16string& text, Position pos, Position count) {
  if (pos < 1 || pos > Length(text) || count <= 0) return;
  text.erase(static_cast<std::size_t>(pos - 1),
             static_cast<std::size_t>(count));
}

std::u16string FirstCharacters(const std::u16string& text, Position count) {
  return ClampedSubstring(text, 1, count);
}

// The text from the last ".", "\" or ":" on, when that character is a "."
// that does not start the name; otherwise empty. The three characters are a
// rule on the name, the same on every platform.
std::u16string Extension(const std::u16string& name) {
  const std::size_t at = name.find_last_of(u".\\:");
  if (at == std::u16string::npos || at == 0 || name[at] != u'.') return {};
  return name.substr(at);
}

}  // namespace

//   A123.pkt -> A123.xml     A123.PKT -> A123.xml     x.pktx -> x..xml
//   abc -> .xml   (a name shorter than four characters leaves nothing)
std::u16string XmlFileName(const std::u16string& pktname) {
  return pktname.substr(0, pktname.size() < 4 ? 0 : pktname.size() - 4) +
         u".xml";
}

// The category rule, with a site-number width of 3 unless stated:
//   photo01$-$jpg004017.pkt       -> photo01004017.jpg
//   contract$-$tar.gz012003.pkt   -> contract012003.tar.gz
//   photo01$-$jpg0417.pkt (2)     -> photo010417.jpg
//   a$-$b$-$c004017.pkt           -> a004017.b$-$c     (first "$-$" counts)
//   notes$-$004017.pkt            -> notes004017.      (empty extension)
//   scan7004017.pkt               -> 004017.an7        (no "$-$")
//   x$-$01234.pkt                 -> x$01234.          (suffix reaches back)
//   ab$-$.pkt                     -> abab$-$.          (all of it is suffix)
//   photo01$-$jpg004017.pktx      -> photo0104017..jpg0 (last four go)
std::u16string GetTargetFileName(const std::u16string& name, int width) {
  std::u16string pname = name;
  ClampedRemove(pname, Length(pname) - 3, 4);
  const Position length = Length(pname);
  const Position cpos = FirstPosition(kSeparator, pname);
  const Position lensiteno = 2 * static_cast<Position>(width);
  return FirstCharacters(pname, cpos - 1) +
         ClampedSubstring(pname, length - lensiteno + 1, lensiteno) + u"." +
         ClampedSubstring(pname, cpos + 3, length - cpos - 2 - lensiteno);
}

// The direct file-attachment rule, with a site-number width of 3:
//   582$$781-12-report$-$pdf004017.pkt -> 781,12,report.pdf
//   781-12-site-plan$-$dwg004017.pkt   -> 781,12,site-plan.dwg
//   781-readme$-$txt004017.pkt         -> 781,,readme.txt
//   781-readme$-$tar-gz004017.pkt      -> 781,readme.tar,gz
//   readme$-$txt004017.pkt             -> readme$,,$txt.txt  ("-" of "$-$")
//   781-12-readme004017.pkt            -> 781,12,readme.1-12-readme
//   781-12-a$$b$-$txt004017.pkt        -> b$,,$txt.txt
//   781-12-photo$-$jpg004017.PKT       -> 781,12,photo.jpg
//   781-12-report$-$pdf004017          -> 781,12,report.pdf
//   781-12-old.pkt$-$txt004017.pkt     -> 781,12,old.txt0040
//      (the first ".pkt" goes, then the suffix is cut from the wrong place)
std::u16string FileInfoOf(const std::u16string& name, int width) {
  std::u16string pname = name;
  const std::u16string ending = Extension(name);
  ClampedRemove(pname, FirstPosition(ending, pname), Length(ending));
  const Position lensiteno = 2 * static_cast<Position>(width);
  ClampedRemove(pname, Length(pname) - lensiteno + 1, lensiteno);

  std::u16string file = pname;
  const std::u16string extn =
      ClampedSubstring(file, FirstPosition(kSeparator, file) + 3, kToTheEnd);
  const Position id_end = FirstPosition(kAttachmentIdEnd, file);
  if (id_end > 0) ClampedRemove(file, 1, id_end + 1);

  Position dash = FirstPosition(kFieldSeparator, file);
  const std::u16string transid = FirstCharacters(file, dash - 1);
  ClampedRemove(file, 1, dash);
  ClampedRemove(file, FirstPosition(kSeparator, file), kToTheEnd);
  // The record id is cut after the extension is appended, so a name with a
  // single "-" takes its record id from the extension part.
  file += u"." + extn;
  dash = FirstPosition(kFieldSeparator, file);
  const std::u16string recid = FirstCharacters(file, dash - 1);
  ClampedRemove(file, 1, dash);
  return transid + u"," + recid + u"," + file;
}

//   a,b,c,d: 3 -> c, 4 -> d     a,,c: 2 -> ""     a,b: 3 -> ""     any: 0 -> ""
std::u16string GetNthString(const std::u16string& SrcString, int StrPos) {
  std::u16string field;
  int number = 1;
  for (std::size_t i = 0; i < SrcString.size() && number <= StrPos; ++i) {
    if (SrcString[i] == u',') {
      ++number;
    } else if (number == StrPos) {
      field += SrcString[i];
    }
  }
  return field;
}

}  // namespace veltra
