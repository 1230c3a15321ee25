#include "run/run_record.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/utf8.h"

namespace veltra {
namespace {

bool IsSurrogate(char16_t unit) { return unit >= 0xD800 && unit < 0xE000; }
bool IsHigh(char16_t unit) { return unit >= 0xD800 && unit < 0xDC00; }
bool IsLow(char16_t unit) { return unit >= 0xDC00 && unit < 0xE000; }

// Whether `text` holds a surrogate that is not part of a pair.
bool HoldsLoneSurrogate(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (IsHigh(text[i]) && i + 1 < text.size() && IsLow(text[i + 1])) {
      ++i;
    } else if (IsSurrogate(text[i])) {
      return true;
    }
  }
  return false;
}

// `text` as valid UTF-8: each lone surrogate becomes U+FFFD.
std::string ValidUtf8(std::u16string_view text) {
  std::u16string valid(text);
  for (std::size_t i = 0; i < valid.size(); ++i) {
    if (IsHigh(valid[i]) && i + 1 < valid.size() && IsLow(valid[i + 1])) {
      ++i;
    } else if (IsSurrogate(valid[i])) {
      valid[i] = u'\xFFFD';
    }
  }
  return platform::EncodeUtf8(valid);
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}

// Milliseconds as seconds with three decimals.
std::string Seconds(std::int64_t ms) {
  const char* sign = ms < 0 ? "-" : "";
  const std::uint64_t magnitude = ms < 0 ? 0 - static_cast<std::uint64_t>(ms)
                                         : static_cast<std::uint64_t>(ms);
  char text[32];
  std::snprintf(text, sizeof text, "%s%llu.%03u", sign,
                static_cast<unsigned long long>(magnitude / 1000),
                static_cast<unsigned>(magnitude % 1000));
  return text;
}

const char* FolderName(SortFolder folder) {
  switch (folder) {
    case SortFolder::kSuccess:
      return "success";
    case SortFolder::kFail:
      return "fail";
    case SortFolder::kEmpty:
      break;
  }
  return "empty";
}

constexpr SortFolder kAllFolders[kSortFolders] = {
    SortFolder::kSuccess, SortFolder::kFail, SortFolder::kEmpty};

// --- JSON ------------------------------------------------------------------

std::string JsonString(const std::string& utf8) {
  std::string out = "\"";
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A JSON document written member by member, two blanks an indent level.
class Json {
 public:
  void Open(const char* key, char bracket) {
    Key(key);
    out_ += bracket;
    first_ = true;
    ++depth_;
  }
  void Close(char bracket) {
    --depth_;
    if (!first_) NewLine();
    out_ += bracket;
    first_ = false;
  }
  void Number(const char* key, std::uint64_t value) {
    Key(key);
    out_ += std::to_string(value);
  }
  void Raw(const char* key, const std::string& value) {
    Key(key);
    out_ += value;
  }
  void Bool(const char* key, bool value) {
    Key(key);
    out_ += value ? "true" : "false";
  }
  void Ascii(const char* key, const std::string& value) {
    Key(key);
    out_ += JsonString(value);
  }
  // A text of the program's: a file name, a path, a message.
  void Text(const char* key, std::u16string_view value) {
    Key(key);
    out_ += JsonString(ValidUtf8(value));
    if (HoldsLoneSurrogate(value)) {
      Ascii((std::string(key) + "_hex").c_str(),
            Hex(platform::EncodeUtf8(value)));
    }
  }
  void OptionalText(const char* key,
                    const std::optional<std::u16string>& value) {
    if (value) {
      Text(key, *value);
    } else {
      Raw(key, "null");
    }
  }
  // An object of one member, "name", in an array.
  void Named(const std::u16string& name) {
    Open(nullptr, '{');
    Text("name", name);
    Close('}');
  }
  std::string Finish() { return out_ + "\n"; }

 private:
  // A member's key, or for a value in an array (`key` null) its place.
  void Key(const char* key) {
    if (depth_ > 0) {
      if (!first_) out_ += ',';
      NewLine();
    }
    first_ = false;
    if (key != nullptr) out_ += JsonString(key) + ": ";
  }
  void NewLine() {
    out_ += '\n' + std::string(2 * static_cast<std::size_t>(depth_), ' ');
  }

  std::string out_;
  int depth_ = 0;
  bool first_ = true;
};

void PassJson(Json& json, const PassRecord& pass) {
  json.Open(nullptr, '{');
  json.Text("pass", pass.pass);
  if (pass.refused.empty()) {
    json.Raw("refused", "null");
  } else {
    json.Text("refused", pass.refused);
  }
  json.Number("listed", pass.listed);
  json.Number("done", pass.done);
  json.Open("empty_content", '[');
  for (const std::u16string& name : pass.empty_content) json.Named(name);
  json.Close(']');
  json.Open("failed", '[');
  for (const FailedPacket& failed : pass.failed) {
    json.Open(nullptr, '{');
    json.Text("name", failed.name);
    json.Text("message", failed.message);
    json.Close('}');
  }
  json.Close(']');
  json.Open("in_use", '[');
  for (const std::u16string& name : pass.in_use) json.Named(name);
  json.Close(']');
  json.Open("set_aside", '[');
  for (const SetAsidePacket& entry : pass.set_aside) {
    json.Open(nullptr, '{');
    json.Text("name", entry.name);
    json.Ascii("kind", entry.regular ? "zero_bytes" : "not_a_file");
    json.Bool("moved", entry.moved);
    json.Close('}');
  }
  json.Close(']');
  json.Open("sorted", '{');
  for (const SortFolder folder : kAllFolders) {
    json.Number(FolderName(folder),
                pass.sorted[static_cast<std::size_t>(folder)]);
  }
  json.Close('}');
  json.Open("failed_moves", '[');
  for (const FailedMove& move : pass.failed_moves) {
    json.Open(nullptr, '{');
    json.Text("name", move.name);
    json.Ascii("into", FolderName(move.into));
    json.Close('}');
  }
  json.Close(']');
  json.Number("bytes_read", pass.bytes_read);
  json.Number("bytes_written", pass.bytes_written);
  json.Close('}');
}

// --- Prometheus text format
// ---------------------------------------------------

std::string LabelValue(std::u16string_view text) {
  std::string out;
  for (const char c : ValidUtf8(text)) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

class Metrics {
 public:
  // Every series carries the inbox and the mode word: instances on one host,
  // and runs of two modes over one inbox, write files of their own.
  explicit Metrics(const TRunSettings& settings)
      : inbox_("inbox=\"" + LabelValue(settings.filepath) + "\",mode=\"" +
               LabelValue(settings.mode) + "\"") {}

  // Begins a family; its HELP and TYPE lines come with its first sample, so
  // that a family without samples (no pass ran) is left out.
  void Family(const char* name, const char* help) {
    name_ = name;
    header_ = std::string("# HELP ") + name + " " + help + "\n# TYPE " + name +
              " gauge\n";
  }
  // One sample of the current family; `labels` are further labels, each
  // `name="value"`, joined by commas.
  void Sample(const std::string& labels, const std::string& value) {
    out_ += std::exchange(header_, std::string());
    out_ += name_ + "{" + inbox_ + (labels.empty() ? "" : "," + labels) + "} " +
            value + "\n";
  }
  std::string Finish() const { return out_; }

 private:
  std::string inbox_;
  std::string name_;
  std::string header_;
  std::string out_;
};

std::string Label(const char* name, const std::string& value) {
  return std::string(name) + "=\"" + value + "\"";
}

}  // namespace

std::string IsoUtc(std::int64_t ms) {
  // Days to the civil date (proleptic Gregorian), after H. Hinnant.
  std::int64_t day_ms = ms % 86400000;
  std::int64_t days = ms / 86400000;
  if (day_ms < 0) {
    day_ms += 86400000;
    --days;
  }
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe =
      (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[96];
  std::snprintf(
      text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ",
      static_cast<long long>(year), static_cast<long long>(month),
      static_cast<long long>(day), static_cast<long long>(day_ms / 3600000),
      static_cast<long long>(day_ms / 60000 % 60),
      static_cast<long long>(day_ms / 1000 % 60),
      static_cast<long long>(day_ms % 1000));
  return text;
}

std::string RecordJson(const RunRecord& record) {
  const TRunSettings& settings = record.settings;
  Json json;
  json.Open(nullptr, '{');
  json.Number("format", kRecordFormat);
  json.Ascii("program", "veltra-light");
  json.Ascii("version", record.version);
  json.Ascii("start", IsoUtc(record.start_ms));
  json.Ascii("end", IsoUtc(record.end_ms));
  json.Raw("duration_seconds", Seconds(record.duration_ms));
  json.Raw("exit_status", std::to_string(record.exit_status));
  json.OptionalText("report_line", record.report_line);
  json.Text("mode", settings.mode);
  json.Open("settings", '{');
  json.Text("inbox", settings.filepath);
  json.Text("receive", settings.recvpath);
  json.Number("siteno_width",
              static_cast<std::uint64_t>(settings.LenMaxSiteno));
  json.Text("target_root", settings.AX_OrgTargetFile);
  json.Text("target_folder", settings.AX_Target_foldername);
  json.Close('}');
  json.Open("passes", '[');
  for (const PassRecord& pass : record.passes) PassJson(json, pass);
  json.Close(']');
  json.Close('}');
  return json.Finish();
}

std::string MetricsText(const RunRecord& record) {
  Metrics metrics(record.settings);
  metrics.Family("veltra_light_build_info",
                 "The version of veltra-light that made the last run.");
  metrics.Sample(Label("version", record.version), "1");
  metrics.Family("veltra_light_last_run_start_timestamp_seconds",
                 "When the last run started, in seconds since 1970 (UTC).");
  metrics.Sample("", Seconds(record.start_ms));
  metrics.Family("veltra_light_last_run_end_timestamp_seconds",
                 "When the last run ended, in seconds since 1970 (UTC).");
  metrics.Sample("", Seconds(record.end_ms));
  metrics.Family("veltra_light_last_run_duration_seconds",
                 "How long the last run took.");
  metrics.Sample("", Seconds(record.duration_ms));
  metrics.Family("veltra_light_last_run_report_line",
                 "1 when the last run ended with a report line, else 0.");
  metrics.Sample("", record.report_line ? "1" : "0");
  metrics.Family(
      "veltra_light_last_run_exit_status",
      "The exit status of the last run (1: standard output failed).");
  metrics.Sample("", std::to_string(record.exit_status));

  const auto per_pass = [&](const char* name, const char* help,
                            const auto& value) {
    metrics.Family(name, help);
    for (const PassRecord& pass : record.passes) {
      metrics.Sample(Label("pass", LabelValue(pass.pass)), value(pass));
    }
  };
  per_pass("veltra_light_last_run_listed_packets",
           "Packets the last run listed, per pass.",
           [](const PassRecord& pass) { return std::to_string(pass.listed); });
  metrics.Family("veltra_light_last_run_packets",
                 "Packets of the last run per pass and outcome: done, "
                 "empty_content, failed, in_use (the four of listed packets), "
                 "set_aside (0 bytes or not a file, at the listing).");
  for (const PassRecord& pass : record.passes) {
    const std::string of_pass = Label("pass", LabelValue(pass.pass)) + ",";
    const std::pair<const char*, std::size_t> outcomes[] = {
        {"done", pass.done},
        {"empty_content", pass.empty_content.size()},
        {"failed", pass.failed.size()},
        {"in_use", pass.in_use.size()},
        {"set_aside", pass.set_aside.size()}};
    for (const auto& [outcome, count] : outcomes) {
      metrics.Sample(of_pass + Label("outcome", outcome),
                     std::to_string(count));
    }
  }
  metrics.Family("veltra_light_last_run_sorted_packets",
                 "Packets the last run moved after their step, per pass and "
                 "folder (direct delivery: success, fail, empty; data: "
                 "empty).");
  for (const PassRecord& pass : record.passes) {
    const std::string of_pass = Label("pass", LabelValue(pass.pass)) + ",";
    for (const SortFolder folder : kAllFolders) {
      metrics.Sample(
          of_pass + Label("folder", FolderName(folder)),
          std::to_string(pass.sorted[static_cast<std::size_t>(folder)]));
    }
  }
  per_pass(
      "veltra_light_last_run_failed_moves",
      "Moves of the last run that failed (the entry stayed), per pass.",
      [](const PassRecord& pass) {
        return std::to_string(
            pass.failed_moves.size() +
            static_cast<std::size_t>(std::count_if(
                pass.set_aside.begin(), pass.set_aside.end(),
                [](const SetAsidePacket& entry) { return !entry.moved; })));
      });
  per_pass("veltra_light_last_run_folder_refused",
           "1 when the pass's folder was a link or not a folder, else 0.",
           [](const PassRecord& pass) {
             return std::string(pass.refused.empty() ? "0" : "1");
           });
  metrics.Family("veltra_light_last_run_bytes",
                 "Bytes of the last run per pass: read (the packets handled) "
                 "and written (their decompressed files).");
  for (const PassRecord& pass : record.passes) {
    const std::string of_pass = Label("pass", LabelValue(pass.pass)) + ",";
    metrics.Sample(of_pass + Label("direction", "read"),
                   std::to_string(pass.bytes_read));
    metrics.Sample(of_pass + Label("direction", "written"),
                   std::to_string(pass.bytes_written));
  }
  return metrics.Finish();
}

}  // namespace veltra
