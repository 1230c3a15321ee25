// The packet name grammar on arbitrary UTF-16 names.
//
// Input: byte 0 chooses the site-number width (low 3 bits: 1 to 8; bit 4:
// one of a few large widths instead) and whether the structured name below
// carries an attachment id (bit 3); the rest are UTF-16 code units.
//
// The code units are taken once as a whole name, for the invariants that hold
// for any name, and once split at U+0000 into the parts of a well-formed
// direct file-attachment name (attachment id, transaction id, record id,
// file-name base, extension part, site numbers), from which a name is built;
// when the parts are such that the name reads back unambiguously, both rules
// must give the parts back.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "passes/name_grammar.h"

namespace veltra::fuzz {
namespace {

constexpr std::u16string_view kSeparator = u"$-$";
constexpr std::u16string_view kEnding = u".pkt";

bool Contains(std::u16string_view text, char16_t c) {
  return text.find(c) != std::u16string_view::npos;
}

std::vector<std::u16string> Split(const std::u16string& text, char16_t at) {
  std::vector<std::u16string> parts(1);
  for (const char16_t c : text) {
    if (c == at) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

// GetNthString gives exactly the comma-separated fields, and nothing for a
// field number outside them.
void CheckFields(const std::u16string& text) {
  const std::vector<std::u16string> fields = Split(text, u',');
  VELTRA_FUZZ_CHECK(GetNthString(text, 0).empty());
  VELTRA_FUZZ_CHECK(GetNthString(text, -1).empty());
  VELTRA_FUZZ_CHECK(
      GetNthString(text, static_cast<int>(fields.size()) + 1).empty());
  // Each field costs a scan up to it; the first few show the rule.
  const std::size_t checked = fields.size() < 16 ? fields.size() : 16;
  for (std::size_t i = 0; i < checked; ++i) {
    VELTRA_FUZZ_CHECK(GetNthString(text, static_cast<int>(i) + 1) == fields[i]);
  }
}

// The category rule on any name: base, suffix, ".", extension part, where
// the base is what precedes the first "$-$", the suffix the last 2 * width
// characters of the name less its last four (all of it when shorter), and the
// extension part whatever lies between the separator (or the name's first two
// characters when there is none) and the suffix.
void CheckTargetFileName(const std::u16string& name, int width) {
  const std::u16string target = GetTargetFileName(name, width);
  const std::u16string pname =
      name.size() >= kEnding.size() ? name.substr(0, name.size() - 4) : name;
  const std::size_t length = pname.size();
  const std::size_t lensiteno = 2 * static_cast<std::size_t>(width);
  const std::size_t cut = pname.find(kSeparator);
  const std::u16string base =
      cut == std::u16string::npos ? std::u16string() : pname.substr(0, cut);
  const std::u16string suffix =
      length > lensiteno ? pname.substr(length - lensiteno) : pname;

  VELTRA_FUZZ_CHECK(target.size() >= base.size() + suffix.size() + 1);
  VELTRA_FUZZ_CHECK(target.compare(0, base.size(), base) == 0);
  VELTRA_FUZZ_CHECK(target.compare(base.size(), suffix.size(), suffix) == 0);
  VELTRA_FUZZ_CHECK(target[base.size() + suffix.size()] == u'.');
  const std::u16string extn = target.substr(base.size() + suffix.size() + 1);

  const std::size_t start =
      cut == std::u16string::npos ? 2 : cut + kSeparator.size();
  if (length >= start + lensiteno) {
    // The name is exactly its parts again: nothing lost, nothing doubled.
    VELTRA_FUZZ_CHECK(pname == pname.substr(0, start) + extn + suffix);
  } else {
    VELTRA_FUZZ_CHECK(extn.empty());
  }
}

// The direct rule on any name: three fields at least, which GetNthString
// takes apart.
void CheckFileInfo(const std::u16string& name, int width) {
  const std::u16string info = FileInfoOf(name, width);
  std::size_t commas = 0;
  for (const char16_t c : info) commas += c == u',';
  VELTRA_FUZZ_CHECK(commas >= 2);
  CheckFields(info);
}

struct Parts {
  std::u16string id, transid, recid, base, extn, sites;
};

// The name that the parts make: [id "$$"] transid "-" recid "-" base "$-$"
// extn sites ".pkt". Returns false when the parts cannot be read back from
// it unambiguously: a "-" in the transaction or record id, a "$$" or "$-$"
// (also across a part's edge) before the ones that the name means, or the
// ending's text earlier.
bool BuildName(const Parts& parts, bool has_id, std::u16string& name) {
  if (Contains(parts.transid, u'-') || Contains(parts.recid, u'-')) {
    return false;
  }
  const std::u16string id = has_id ? parts.id + u"$$" : std::u16string();
  const std::u16string base =
      id + parts.transid + u"-" + parts.recid + u"-" + parts.base;
  const std::u16string head = base + std::u16string(kSeparator) + parts.extn;
  const std::size_t id_end = head.find(u"$$");
  if (id_end != (has_id ? parts.id.size() : std::u16string::npos)) {
    return false;
  }
  if (head.find(kSeparator) != base.size()) return false;
  name = head + parts.sites + std::u16string(kEnding);
  return name.find(kEnding) == name.size() - kEnding.size();
}

void CheckWellFormed(const std::u16string& units, int width, bool has_id) {
  const std::vector<std::u16string> pieces = Split(units, u'\0');
  const auto piece = [&](std::size_t i) {
    return i < pieces.size() ? pieces[i] : std::u16string();
  };
  Parts parts{piece(0), piece(1), piece(2), piece(3), piece(4), piece(5)};
  parts.sites.resize(2 * static_cast<std::size_t>(width), u'0');

  std::u16string name;
  if (!BuildName(parts, has_id, name)) return;

  const std::u16string file = parts.base + u"." + parts.extn;
  const std::u16string info = FileInfoOf(name, width);
  VELTRA_FUZZ_CHECK(info == parts.transid + u"," + parts.recid + u"," + file);
  if (!Contains(file, u',') && !Contains(parts.transid, u',') &&
      !Contains(parts.recid, u',')) {
    VELTRA_FUZZ_CHECK(GetNthString(info, 1) == parts.transid);
    VELTRA_FUZZ_CHECK(GetNthString(info, 2) == parts.recid);
    VELTRA_FUZZ_CHECK(GetNthString(info, 3) == file);
    VELTRA_FUZZ_CHECK(GetNthString(info, 4).empty());
  }

  // As a category packet the whole of the part before "$-$" is the base.
  const std::u16string category_base = name.substr(0, name.find(kSeparator));
  VELTRA_FUZZ_CHECK(GetTargetFileName(name, width) ==
                    category_base + parts.sites + u"." + parts.extn);
}

// The width is the length of a command-line argument: any count from 1 up.
int Width(std::uint8_t selector) {
  constexpr int kLarge[] = {9, 1000, 32767, INT_MAX};
  if ((selector & 0x10) != 0) return kLarge[(selector >> 5) & 3];
  return 1 + (selector & 7);
}

}  // namespace
}  // namespace veltra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace veltra::fuzz;
  if (size == 0) return 0;
  const int width = Width(data[0]);
  const std::u16string units = CodeUnits(data + 1, size - 1);

  CheckTargetFileName(units, width);
  CheckFileInfo(units, width);
  CheckFields(units);
  if (width <= 8) CheckWellFormed(units, width, (data[0] & 0x08) != 0);
  return 0;
}
