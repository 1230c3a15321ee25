// A reader of JSON documents (RFC 8259), for the tools that read back what
// the program writes, such as its run record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltra {

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // a string in UTF-8, or a number as written
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;

  // The member `key` of an object; null when there is none (or this is no
  // object).
  const JsonValue* Find(std::string_view key) const;
};

// The document in `text`; none when it is not well-formed JSON (trailing
// text and nesting deeper than 64 levels included). A \u escape of a lone
// surrogate becomes U+FFFD.
std::optional<JsonValue> ParseJson(std::string_view text);

}  // namespace veltra
