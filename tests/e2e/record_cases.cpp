// The run record and the metrics end to end: runs over an inbox with a
// packet of every outcome, in modes all and df, a run that ends with its
// report line and one whose standard output is gone, each with both
// variables set; every count and name of the record and the metrics is held
// against what the run did.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "harness.h"
#include "run/json_reader.h"

namespace veltra::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kRecord = "state/record.json";
const std::string kMetrics = "state/veltra.prom";
const std::vector<std::string> kVariables = {"VELTRA_RUN_RECORD={R}" + kRecord,
                                             "VELTRA_METRICS={R}" + kMetrics};

// What the record must say of one pass; lists in any order.
struct ExpectedPass {
  std::string pass;
  std::size_t listed = 0;
  std::size_t done = 0;
  std::vector<std::string> empty_content = {};
  std::vector<std::pair<std::string, std::string>> failed = {};
  std::vector<std::string> in_use = {};
  // name, kind, moved
  std::vector<std::tuple<std::string, std::string, bool>> set_aside = {};
  std::array<std::size_t, 3> sorted = {};  // success, fail, empty
  std::vector<std::pair<std::string, std::string>> failed_moves = {};
  std::uint64_t bytes_read = 0;
  std::uint64_t bytes_written = 0;
};

struct ExpectedRun {
  std::string mode;
  std::optional<std::string> report_line;  // "{*}" matches any text
  int exit_status = 0;
  std::vector<ExpectedPass> passes;
};

std::string Text(const JsonValue& object, const char* key) {
  const JsonValue* value = object.Find(key);
  if (value == nullptr) {
    ADD_FAILURE() << "the record lacks " << key;
    return {};
  }
  return value->text;
}

const std::vector<JsonValue>& Items(const JsonValue& object, const char* key) {
  static const std::vector<JsonValue> kNone;
  const JsonValue* value = object.Find(key);
  if (value == nullptr || value->kind != JsonValue::Kind::kArray) {
    ADD_FAILURE() << "the record lacks the list " << key;
    return kNone;
  }
  return value->items;
}

template <typename T>
std::vector<T> Sorted(std::vector<T> items) {
  std::sort(items.begin(), items.end());
  return items;
}

std::vector<std::string> Names(const JsonValue& pass, const char* key) {
  std::vector<std::string> names;
  for (const JsonValue& item : Items(pass, key))
    names.push_back(Text(item, "name"));
  return Sorted(names);
}

bool Matches(const std::string& pattern, const std::string& text) {
  const std::size_t star = pattern.find("{*}");
  if (star == std::string::npos) return pattern == text;
  return text.compare(0, star, pattern, 0, star) == 0;
}

// The value of the sample `series` (a metric name with its labels, inbox
// and mode first) in the metrics text; none when it is not there.
std::optional<std::string> Sample(const std::string& metrics,
                                  const std::string& series) {
  const std::size_t at = ("\n" + metrics).find("\n" + series + " ");
  if (at == std::string::npos) return std::nullopt;
  const std::size_t value = at + series.size() + 1;
  return metrics.substr(value, metrics.find('\n', value) - value);
}

// A label value as the text format escapes it.
std::string Escaped(const std::string& value) {
  std::string out;
  for (const char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

void CheckRecord(const fs::path& root, const ExpectedRun& expected) {
  const std::string root_text = root.string() + "/";
  const std::string bytes = ReadAll(root / kRecord);
  const std::optional<JsonValue> parsed = ParseJson(bytes);
  ASSERT_TRUE(parsed.has_value()) << "not JSON: " << bytes;
  const JsonValue& record = *parsed;
  EXPECT_EQ(Text(record, "format"), "1");
  EXPECT_EQ(Text(record, "program"), "veltra-light");
  EXPECT_EQ(Text(record, "version"), VELTRA_VERSION);
  const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  const std::string start = Text(record, "start");
  const std::string end = Text(record, "end");
  EXPECT_TRUE(std::regex_match(start, iso)) << start;
  EXPECT_TRUE(std::regex_match(end, iso)) << end;
  EXPECT_LE(start, end);
  EXPECT_EQ(Text(record, "exit_status"), std::to_string(expected.exit_status));
  const JsonValue* report = record.Find("report_line");
  ASSERT_NE(report, nullptr);
  if (expected.report_line) {
    EXPECT_TRUE(Matches(*expected.report_line, report->text)) << report->text;
  } else {
    EXPECT_EQ(report->kind, JsonValue::Kind::kNull) << report->text;
  }
  EXPECT_EQ(Text(record, "mode"), expected.mode);
  const JsonValue* settings = record.Find("settings");
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(Text(*settings, "inbox"), Expand("{R}in/", root_text));
  EXPECT_EQ(Text(*settings, "siteno_width"), "3");

  const std::vector<JsonValue>& passes = Items(record, "passes");
  ASSERT_EQ(passes.size(), expected.passes.size());
  const std::string metrics = ReadAll(root / kMetrics);
  const std::string inbox = "{inbox=\"" + Escaped(Expand("{R}in/", root_text)) +
                            "\",mode=\"" + expected.mode + "\"";
  EXPECT_EQ(Sample(metrics, "veltra_light_build_info" + inbox +
                                ",version=\"" VELTRA_VERSION "\"}"),
            "1")
      << metrics;
  EXPECT_EQ(Sample(metrics, "veltra_light_last_run_report_line" + inbox + "}"),
            expected.report_line ? "1" : "0");
  EXPECT_EQ(Sample(metrics, "veltra_light_last_run_exit_status" + inbox + "}"),
            std::to_string(expected.exit_status));
  const std::optional<std::string> ended = Sample(
      metrics, "veltra_light_last_run_end_timestamp_seconds" + inbox + "}");
  ASSERT_TRUE(ended.has_value()) << metrics;
  const double now = std::chrono::duration<double>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_NEAR(std::stod(*ended), now, 600) << "the run's end, in seconds";

  for (std::size_t p = 0; p < passes.size(); ++p) {
    const ExpectedPass& want = expected.passes[p];
    const JsonValue& pass = passes[p];
    SCOPED_TRACE("pass " + want.pass);
    EXPECT_EQ(Text(pass, "pass"), want.pass);
    EXPECT_EQ(Text(pass, "listed"), std::to_string(want.listed));
    EXPECT_EQ(Text(pass, "done"), std::to_string(want.done));
    EXPECT_EQ(Names(pass, "empty_content"), Sorted(want.empty_content));
    EXPECT_EQ(Names(pass, "in_use"), Sorted(want.in_use));
    std::vector<std::pair<std::string, std::string>> failed;
    for (const JsonValue& item : Items(pass, "failed"))
      failed.emplace_back(Text(item, "name"), Text(item, "message"));
    failed = Sorted(failed);
    const auto want_failed = Sorted(want.failed);
    ASSERT_EQ(failed.size(), want_failed.size());
    for (std::size_t f = 0; f < failed.size(); ++f) {
      EXPECT_EQ(failed[f].first, want_failed[f].first);
      EXPECT_TRUE(
          Matches(Expand(want_failed[f].second, root_text), failed[f].second))
          << failed[f].second;
    }
    std::vector<std::tuple<std::string, std::string, bool>> aside;
    for (const JsonValue& item : Items(pass, "set_aside")) {
      const JsonValue* moved = item.Find("moved");
      aside.emplace_back(Text(item, "name"), Text(item, "kind"),
                         moved != nullptr && moved->boolean);
    }
    EXPECT_EQ(Sorted(aside), Sorted(want.set_aside));
    const JsonValue* sorted = pass.Find("sorted");
    ASSERT_NE(sorted, nullptr);
    const char* const folders[] = {"success", "fail", "empty"};
    for (std::size_t f = 0; f < 3; ++f) {
      EXPECT_EQ(Text(*sorted, folders[f]), std::to_string(want.sorted[f]))
          << folders[f];
    }
    std::vector<std::pair<std::string, std::string>> moves;
    for (const JsonValue& item : Items(pass, "failed_moves"))
      moves.emplace_back(Text(item, "name"), Text(item, "into"));
    EXPECT_EQ(Sorted(moves), Sorted(want.failed_moves));
    EXPECT_EQ(Text(pass, "bytes_read"), std::to_string(want.bytes_read));
    EXPECT_EQ(Text(pass, "bytes_written"), std::to_string(want.bytes_written));

    // The metrics say the same.
    const std::string of_pass = inbox + ",pass=\"" + want.pass + "\"";
    EXPECT_EQ(
        Sample(metrics, "veltra_light_last_run_listed_packets" + of_pass + "}"),
        std::to_string(want.listed));
    const std::pair<const char*, std::size_t> outcomes[] = {
        {"done", want.done},
        {"empty_content", want.empty_content.size()},
        {"failed", want.failed.size()},
        {"in_use", want.in_use.size()},
        {"set_aside", want.set_aside.size()}};
    for (const auto& [outcome, count] : outcomes) {
      EXPECT_EQ(Sample(metrics, "veltra_light_last_run_packets" + of_pass +
                                    ",outcome=\"" + outcome + "\"}"),
                std::to_string(count))
          << outcome;
    }
    for (std::size_t f = 0; f < 3; ++f) {
      EXPECT_EQ(
          Sample(metrics, "veltra_light_last_run_sorted_packets" + of_pass +
                              ",folder=\"" + folders[f] + "\"}"),
          std::to_string(want.sorted[f]));
    }
    const auto unmoved = static_cast<std::size_t>(
        std::count_if(want.set_aside.begin(), want.set_aside.end(),
                      [](const auto& entry) { return !std::get<2>(entry); }));
    EXPECT_EQ(
        Sample(metrics, "veltra_light_last_run_failed_moves" + of_pass + "}"),
        std::to_string(want.failed_moves.size() + unmoved));
    EXPECT_EQ(Sample(metrics, "veltra_light_last_run_bytes" + of_pass +
                                  ",direction=\"read\"}"),
              std::to_string(want.bytes_read));
    EXPECT_EQ(Sample(metrics, "veltra_light_last_run_bytes" + of_pass +
                                  ",direction=\"written\"}"),
              std::to_string(want.bytes_written));
  }
}

// A run with both variables set whose record and metrics must say
// `expected`; `link` adds the link that only the Linux program meets.
Run Recorded(Run run, ExpectedRun expected, bool link_in_data = false) {
  run.environment = kVariables;
  run.any_order = true;
  run.check = [expected, link_in_data](const fs::path& root, const Outcome&) {
    ExpectedRun want = expected;
    if (link_in_data && !CurrentRunner().windows()) {
      want.passes[0].set_aside.emplace_back("link.pkt", "not_a_file", true);
    }
    CheckRecord(root, want);
  };
  return run;
}

const std::string kGood = "<order id=\"17\"/>";
const std::string kPhoto = "photo$-$jpg004017.pkt";
const std::string kOk = "781-12-ok$-$txt004017.pkt";
const std::string kBlocked = "781-12-blocked$-$txt004017.pkt";
const std::string kBad = "781-12-bad$-$txt004017.pkt";
const std::string kNone = "781-12-none$-$txt004017.pkt";
const std::vector<std::string> kDirect = {"df", "{R}in",  "{R}rcv/",
                                          " ",  "{R}tgt", "docs"};

std::uint64_t SizeOf(const std::string& content) {
  return PacketBytes(content).size();
}

std::vector<Case> RecordCases() {
  const std::string data_error = "Error while decompressing data packets : ";
  Run all{{"all", "{R}in", "{R}rcv/"},
          AllRun({"Decompressing good.pkt", "File has been decompressed.",
                  "Decompressed file : {R}rcv/xml/good.xml",
                  "Decompressing bad.pkt", data_error + "data error",
                  "Decompressing empty.pkt", "File has been decompressed.",
                  "Decompressed file : {R}rcv/xml/empty.xml",
                  "Zero size file. (Moving it to Empty folder) empty.pkt",
                  "Decompressing held.pkt",
                  data_error + "Cannot open file \"{R}in/held.pkt\". {*}"},
                 {"Decompressing " + kPhoto})};
  all.held = {"in/held.pkt"};
  const ExpectedRun all_record{"all",
                               std::nullopt,
                               0,
                               {{"data",
                                 4,
                                 1,
                                 {"empty.pkt"},
                                 {{"bad.pkt", "data error"}},
                                 {"held.pkt"},
                                 {{"zero.pkt", "zero_bytes", true}},
                                 {0, 0, 1},
                                 {},
                                 SizeOf(kGood) + SizeOf(""),
                                 kGood.size()},
                                {"images",
                                 1,
                                 1,
                                 {},
                                 {},
                                 {},
                                 {{"zero$-$jpg004017.pkt", "zero_bytes", true}},
                                 {},
                                 {},
                                 SizeOf("image"),
                                 5},
                                {"attachments"},
                                {"fileattachments"}}};

  // Direct delivery: delivered, delivered but its move into success/ fails
  // (a folder of its name is in the way), damaged, empty content.
  Run direct{kDirect,
             DirectRun(Join(
                 {Delivered(kOk),
                  Delivered(kBlocked),
                  DeliveryFailed(kBad, "data error"),
                  Delivered(kNone),
                  {"Zero size file. (Moving it to Empty folder) " + kNone}}))};
  direct.prepare = [](const fs::path& root, Run&) {
    WriteTree(root, {Packet(kFa + kOk, "ok"), Packet(kFa + kBlocked, "kept"),
                     File(kFa + kBad, "not a packet"), Packet(kFa + kNone, ""),
                     Folder(kFa + "success/" + kBlocked + "/")});
  };
  const ExpectedRun direct_record{"df",
                                  std::nullopt,
                                  0,
                                  {{"direct",
                                    4,
                                    2,
                                    {kNone},
                                    {{kBad, "data error"}},
                                    {},
                                    {},
                                    {1, 1, 1},
                                    {{kBlocked, "success"}},
                                    SizeOf("ok") + SizeOf("kept") + SizeOf(""),
                                    6}}};

  // A relative receive folder whose first folder is missing ends the run
  // with its report line.
  const Run reported{
      {"all", "{R}in", "nothere/rcv/"},
      Join({kStart, {"EInOutError: Unable to create directory"}})};
  const ExpectedRun reported_record{
      "all", "EInOutError: Unable to create directory", 0, {}};

  // Standard output closed: the run ends at its first line with status 1 and
  // still writes its record.
  Run closed{{"d", "{R}in", "{R}rcv/"}};
  closed.stdout_mode = Stdout::kClosed;
  closed.status = 1;
  closed.err = "veltra-light: cannot write to standard output{*}";
  const ExpectedRun closed_record{
      "d", "EInOutError: Cannot write to standard output. {*}", 1, {}};

  return {
      {"run record and metrics: every outcome of every pass, direct delivery "
       "with a failed move, a report line, a console gone",
       {Folder("state/"), Packet("in/good.pkt", kGood),
        File("in/bad.pkt", "not a packet"), File("in/zero.pkt", ""),
        Packet("in/empty.pkt", ""), Packet("in/held.pkt", kGood),
        Packet("in/images/" + kPhoto, "image"),
        File("in/images/zero$-$jpg004017.pkt", "")},
       {Recorded(all, all_record, true), Recorded(direct, direct_record),
        Recorded(reported, reported_record), Recorded(closed, closed_record)},
       {},
       Runners::kBoth,
       [](const std::string&, Case& c) {
         if (!CurrentRunner().windows())
           c.before.push_back(Link("in/link.pkt", "in/good.pkt"));
       }},
  };
}

std::vector<Case> UnwrittenRecordCases() {
  Run run{{"x", "{R}in", "{R}rcv/"}, kStart};
  run.environment = {"VELTRA_RUN_RECORD={R}missing/record.json",
                     "VELTRA_METRICS={R}missing/veltra.prom"};
  run.err =
      "veltra-light: cannot write the run record \"{R}missing/record.json\": "
      "{*}\r\nveltra-light: cannot write the metrics "
      "\"{R}missing/veltra.prom\": {*}\r\n";
  return {
      {"run record and metrics that cannot be written: one line each on "
       "standard error, the status and the console unchanged",
       {Folder("in/")},
       {run},
       Tree({{Folder("in/")}, ReceiveTree("rcv/")})}};
}

std::vector<Case> AllRecordCases() {
  std::vector<Case> cases = RecordCases();
  for (Case& c : UnwrittenRecordCases()) cases.push_back(std::move(c));
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Record, EndToEnd,
                         ::testing::ValuesIn(AllRecordCases()), CaseName);

}  // namespace
}  // namespace veltra::e2e
