#include "record_summary.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "base/failure.h"
#include "codec/packet_stream.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "run/json_reader.h"
#include "run/run_record.h"
#include "tool_io.h"

namespace veltra {
namespace {

// What the record says under `key` of `object`, as text: a string (with its
// bytes in hex when the record gives them, for a name that is not UTF-8) or a
// number as written; empty when it is missing.
std::u16string Field(const JsonValue& object, std::string_view key) {
  const JsonValue* value = object.Find(key);
  if (value == nullptr) return {};
  std::u16string text = ShownName(platform::DecodeUtf8(value->text));
  const JsonValue* hex = object.Find(std::string(key) + "_hex");
  if (hex != nullptr) text += u" (bytes " + Ascii(hex->text) + u")";
  return text;
}

const std::vector<JsonValue>& Items(const JsonValue& object,
                                    std::string_view key) {
  static const std::vector<JsonValue> kNone;
  const JsonValue* value = object.Find(key);
  return value == nullptr ? kNone : value->items;
}

std::u16string Count(const JsonValue& object, std::string_view key) {
  const JsonValue* value = object.Find(key);
  if (value == nullptr) return u"0";
  if (value->kind == JsonValue::Kind::kArray) {
    return Decimal(value->items.size());
  }
  return Ascii(value->text);
}

// One line: a label padded as --name pads its labels, then the text.
std::u16string Line(std::u16string_view label, const std::u16string& text) {
  std::u16string line = u"  " + std::u16string(label);
  line.resize(std::max<std::size_t>(line.size() + 1, 15), u' ');
  return line + text + u"\n";
}

std::u16string PassSummary(const JsonValue& pass) {
  std::u16string block =
      Field(pass, "pass") + u": " + Count(pass, "listed") + u" listed, " +
      Count(pass, "done") + u" done, " + Count(pass, "empty_content") +
      u" empty content, " + Count(pass, "failed") + u" failed, " +
      Count(pass, "in_use") + u" in use, " + Count(pass, "set_aside") +
      u" set aside; " + Count(pass, "bytes_read") + u" bytes read, " +
      Count(pass, "bytes_written") + u" written\n";
  const std::u16string refused = Field(pass, "refused");
  if (!refused.empty()) block += Line(u"refused:", refused);
  for (const JsonValue& failed : Items(pass, "failed")) {
    block += Line(u"failed:",
                  Field(failed, "name") + u": " + Field(failed, "message"));
  }
  for (const JsonValue& entry : Items(pass, "in_use")) {
    block += Line(u"in use:", Field(entry, "name"));
  }
  for (const JsonValue& entry : Items(pass, "empty_content")) {
    block += Line(u"empty:", Field(entry, "name"));
  }
  for (const JsonValue& entry : Items(pass, "set_aside")) {
    const JsonValue* kind = entry.Find("kind");
    const JsonValue* moved = entry.Find("moved");
    block +=
        Line(u"set aside:", Field(entry, "name") +
                                (kind != nullptr && kind->text == "zero_bytes"
                                     ? u" (0 bytes)"
                                     : u" (a link or not a file)") +
                                (moved != nullptr && !moved->boolean
                                     ? u": the move failed, it stays"
                                     : u""));
  }
  const JsonValue* sorted = pass.Find("sorted");
  if (sorted != nullptr &&
      std::any_of(
          sorted->members.begin(), sorted->members.end(),
          [](const auto& member) { return member.second.text != "0"; })) {
    block += Line(u"sorted:", Count(*sorted, "success") + u" success, " +
                                  Count(*sorted, "fail") + u" fail, " +
                                  Count(*sorted, "empty") + u" empty");
  }
  for (const JsonValue& move : Items(pass, "failed_moves")) {
    block += Line(u"not moved:", Field(move, "name") + u" into " +
                                     Field(move, "into") +
                                     u": the move failed, it stays");
  }
  return block;
}

std::u16string RecordSummary(const JsonValue& record) {
  std::u16string summary =
      u"veltra-light " + Field(record, "version") + u", mode " +
      Field(record, "mode") + u": " + Field(record, "start") + u" to " +
      Field(record, "end") + u" (" + Field(record, "duration_seconds") +
      u" s), exit status " + Field(record, "exit_status") + u"\n";
  const JsonValue* settings = record.Find("settings");
  if (settings != nullptr) {
    summary += Line(u"inbox:", Field(*settings, "inbox"));
    summary += Line(u"receive:", Field(*settings, "receive"));
    const std::u16string target = Field(*settings, "target_root");
    if (!target.empty()) {
      summary += Line(u"target:", target + u" (folder " +
                                      Field(*settings, "target_folder") + u")");
    }
  }
  const JsonValue* report = record.Find("report_line");
  if (report != nullptr && report->kind == JsonValue::Kind::kString) {
    summary += Line(u"report line:", Field(record, "report_line"));
  }
  for (const JsonValue& pass : Items(record, "passes")) {
    summary += PassSummary(pass);
  }
  return summary;
}

}  // namespace

void ShowRecord(const std::u16string& path) {
  platform::File file = OpenForReading(path);
  std::vector<char> bytes(SizeOf(file, path));
  ReadFile source(file, path);
  bytes.resize(ReadUpTo(source, reinterpret_cast<unsigned char*>(bytes.data()),
                        bytes.size()));
  const std::optional<JsonValue> record =
      ParseJson(std::string_view(bytes.data(), bytes.size()));
  const JsonValue* program = record ? record->Find("program") : nullptr;
  const JsonValue* format = record ? record->Find("format") : nullptr;
  if (program == nullptr || program->text != "veltra-light" ||
      format == nullptr || format->kind != JsonValue::Kind::kNumber) {
    throw Exception(Quoted(path) + u" is not a run record of veltra-light");
  }
  if (format->text != std::to_string(kRecordFormat)) {
    throw Exception(Quoted(path) + u" is a run record of format " +
                    Ascii(format->text) + u", which this veltra-pack (format " +
                    Decimal(kRecordFormat) + u") does not read");
  }
  // The summary ends in a line break of its own.
  std::u16string summary = RecordSummary(*record);
  summary.pop_back();
  Say(platform::StdStream::kOutput, summary);
}

}  // namespace veltra
