#include "run/run_record.h"

#include <gtest/gtest.h>

#include <string>

#include "base/failure.h"
#include "run/json_reader.h"

namespace veltra {
namespace {

TEST(IsoUtc, WritesUtcToTheMillisecond) {
  const struct {
    std::int64_t ms;
    const char* text;
  } kCases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {951782400123, "2000-02-29T00:00:00.123Z"},
      {1735689599999, "2024-12-31T23:59:59.999Z"},
      {1797890476707, "2026-12-21T22:01:16.707Z"},
      {4107542400000, "2100-03-01T00:00:00.000Z"},
  };
  for (const auto& row : kCases) {
    EXPECT_EQ(IsoUtc(row.ms), row.text) << row.ms;
  }
}

// A run of two passes with every outcome; a name that is not UTF-8 (the
// byte 0xFF, kept as U+DCFF) and one with a control character and quotes.
RunRecord SampleRecord() {
  RunRecord record;
  record.version = "9.8.7";
  record.start_ms = 1797890476707;
  record.end_ms = 1797890477809;
  record.duration_ms = 1102;
  record.settings.mode = u"all";
  record.settings.filepath = u"/in \"x\"\\\n/";
  record.settings.recvpath = u"/rcv/";
  record.settings.LenMaxSiteno = 3;
  PassRecord& data = record.passes.emplace_back(u"data");
  data.Listed(u"good.pkt", 100);
  data.Listed(u"a\xDCFF.pkt", 7);
  data.Listed(u"empty.pkt", 8);
  data.Listed(u"held.pkt", 9);
  data.Done(u"good.pkt", 1000);
  data.Failed(u"a\xDCFF.pkt", Exception(u"data error"));
  data.EmptyContent(u"empty.pkt");
  data.Moved(SortFolder::kEmpty, u"empty.pkt", true);
  data.Failed(u"held.pkt",
              Exception(u"Cannot open file \"held.pkt\"", FailureKind::kInUse));
  data.SetAside(u"zero.pkt", true, true);
  data.SetAside(u"link.pkt", false, false);
  PassRecord& direct = record.passes.emplace_back(u"direct");
  direct.Listed(u"t\x01\"q\".pkt", 5);
  direct.Done(u"t\x01\"q\".pkt", 50);
  direct.Moved(SortFolder::kSuccess, u"t\x01\"q\".pkt", false);
  direct.Refused(u"Folder \"f\" is a link or not a folder: no packet handled");
  record.report_line = u"EInOutError: Cannot write to standard output. EPIPE";
  record.exit_status = 1;
  return record;
}

std::string Text(const JsonValue* value) {
  return value == nullptr ? "<missing>" : value->text;
}

TEST(RecordJson, IsValidJsonThatHoldsEveryOutcome) {
  const std::string json = RecordJson(SampleRecord());
  // Valid UTF-8: the lone surrogate's byte is not written raw.
  EXPECT_EQ(json.find('\xFF'), std::string::npos);
  const std::optional<JsonValue> parsed = ParseJson(json);
  ASSERT_TRUE(parsed.has_value()) << json;
  const JsonValue& record = *parsed;
  EXPECT_EQ(Text(record.Find("format")), "1");
  EXPECT_EQ(Text(record.Find("version")), "9.8.7");
  EXPECT_EQ(Text(record.Find("start")), "2026-12-21T22:01:16.707Z");
  EXPECT_EQ(Text(record.Find("end")), "2026-12-21T22:01:17.809Z");
  EXPECT_EQ(Text(record.Find("duration_seconds")), "1.102");
  EXPECT_EQ(Text(record.Find("exit_status")), "1");
  EXPECT_EQ(Text(record.Find("report_line")),
            "EInOutError: Cannot write to standard output. EPIPE");
  EXPECT_EQ(Text(record.Find("settings")->Find("inbox")), "/in \"x\"\\\n/");
  ASSERT_EQ(record.Find("passes")->items.size(), 2u);

  const JsonValue& data = record.Find("passes")->items[0];
  EXPECT_EQ(Text(data.Find("pass")), "data");
  EXPECT_EQ(data.Find("refused")->kind, JsonValue::Kind::kNull);
  EXPECT_EQ(Text(data.Find("listed")), "4");
  EXPECT_EQ(Text(data.Find("done")), "1");
  const JsonValue& failed = data.Find("failed")->items.at(0);
  EXPECT_EQ(Text(failed.Find("name")), "a\xEF\xBF\xBD.pkt");
  EXPECT_EQ(Text(failed.Find("name_hex")), "61ff2e706b74");
  EXPECT_EQ(Text(failed.Find("message")), "data error");
  EXPECT_EQ(failed.Find("message_hex"), nullptr);
  EXPECT_EQ(Text(data.Find("in_use")->items.at(0).Find("name")), "held.pkt");
  EXPECT_EQ(Text(data.Find("empty_content")->items.at(0).Find("name")),
            "empty.pkt");
  const std::vector<JsonValue>& aside = data.Find("set_aside")->items;
  ASSERT_EQ(aside.size(), 2u);
  EXPECT_EQ(Text(aside[0].Find("kind")), "zero_bytes");
  EXPECT_TRUE(aside[0].Find("moved")->boolean);
  EXPECT_EQ(Text(aside[1].Find("kind")), "not_a_file");
  EXPECT_FALSE(aside[1].Find("moved")->boolean);
  EXPECT_EQ(Text(data.Find("sorted")->Find("empty")), "1");
  // good.pkt and empty.pkt were read through.
  EXPECT_EQ(Text(data.Find("bytes_read")), "108");
  EXPECT_EQ(Text(data.Find("bytes_written")), "1000");

  const JsonValue& direct = record.Find("passes")->items[1];
  EXPECT_EQ(Text(direct.Find("refused")),
            "Folder \"f\" is a link or not a folder: no packet handled");
  const JsonValue& move = direct.Find("failed_moves")->items.at(0);
  EXPECT_EQ(Text(move.Find("name")), "t\x01\"q\".pkt");
  EXPECT_EQ(Text(move.Find("into")), "success");
  EXPECT_EQ(Text(direct.Find("sorted")->Find("success")), "0");
}

TEST(RecordJson, NoReportLineIsNull) {
  RunRecord record;
  const std::optional<JsonValue> parsed = ParseJson(RecordJson(record));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->Find("report_line")->kind, JsonValue::Kind::kNull);
  EXPECT_TRUE(parsed->Find("passes")->items.empty());
}

bool HasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(MetricsText, GaugesOfTheRunLabelledWithTheInbox) {
  const std::string text = MetricsText(SampleRecord());
  const std::string inbox = "inbox=\"/in \\\"x\\\"\\\\\\n/\",mode=\"all\"";
  for (const std::string& line : {
           std::string("# TYPE veltra_light_build_info gauge"),
           "veltra_light_build_info{" + inbox + ",version=\"9.8.7\"} 1",
           "veltra_light_last_run_start_timestamp_seconds{" + inbox +
               "} 1797890476.707",
           "veltra_light_last_run_end_timestamp_seconds{" + inbox +
               "} 1797890477.809",
           "veltra_light_last_run_duration_seconds{" + inbox + "} 1.102",
           "veltra_light_last_run_report_line{" + inbox + "} 1",
           "veltra_light_last_run_exit_status{" + inbox + "} 1",
           "veltra_light_last_run_listed_packets{" + inbox +
               ",pass=\"data\"} 4",
           "veltra_light_last_run_packets{" + inbox +
               ",pass=\"data\",outcome=\"done\"} 1",
           "veltra_light_last_run_packets{" + inbox +
               ",pass=\"data\",outcome=\"failed\"} 1",
           "veltra_light_last_run_packets{" + inbox +
               ",pass=\"data\",outcome=\"in_use\"} 1",
           "veltra_light_last_run_packets{" + inbox +
               ",pass=\"data\",outcome=\"empty_content\"} 1",
           "veltra_light_last_run_packets{" + inbox +
               ",pass=\"data\",outcome=\"set_aside\"} 2",
           "veltra_light_last_run_sorted_packets{" + inbox +
               ",pass=\"data\",folder=\"empty\"} 1",
           "veltra_light_last_run_failed_moves{" + inbox + ",pass=\"data\"} 1",
           "veltra_light_last_run_failed_moves{" + inbox +
               ",pass=\"direct\"} 1",
           "veltra_light_last_run_folder_refused{" + inbox +
               ",pass=\"direct\"} 1",
           "veltra_light_last_run_bytes{" + inbox +
               ",pass=\"data\",direction=\"read\"} 108",
           "veltra_light_last_run_bytes{" + inbox +
               ",pass=\"direct\",direction=\"written\"} 50",
       }) {
    EXPECT_TRUE(HasLine(text, line)) << line << "\nin:\n" << text;
  }
}

TEST(MetricsText, RunWithoutPassesLeavesThePassFamiliesOut) {
  RunRecord record;
  record.settings.filepath = u"/i\xDC80/";
  const std::string text = MetricsText(record);
  EXPECT_TRUE(HasLine(text,
                      "veltra_light_last_run_report_line{inbox=\"/i"
                      "\xEF\xBF\xBD/\",mode=\"\"} 0"))
      << text;
  EXPECT_EQ(text.find("veltra_light_last_run_packets"), std::string::npos);
  EXPECT_EQ(text.find("veltra_light_last_run_bytes"), std::string::npos);
}

TEST(ParseJson, ReadsWhatJsonAllowsAndNothingElse) {
  const struct {
    const char* text;
    bool valid;
  } kCases[] = {
      {"{}", true},
      {" [1, -2.5e+3, true, false, null, \"x\"] ", true},
      {"{\"a\": {\"b\": []}}", true},
      {"", false},
      {"{", false},
      {"[1,]", false},
      {"{\"a\" 1}", false},
      {"[01]", false},
      {"[1.]", false},
      {"\"tab\tinside\"", false},
      {"\"\\x\"", false},
      {"\"\\u12\"", false},
      {"{} {}", false},
      {"tru", false},
  };
  for (const auto& row : kCases) {
    EXPECT_EQ(ParseJson(row.text).has_value(), row.valid) << row.text;
  }
  std::string deep(65, '[');
  deep += std::string(65, ']');
  EXPECT_FALSE(ParseJson(deep).has_value());
  EXPECT_TRUE(ParseJson(deep.substr(1, 128)).has_value());
}

TEST(ParseJson, DecodesEscapesToUtf8) {
  const std::optional<JsonValue> value =
      ParseJson(R"(["\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "\udcff!"])");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->items[0].text, "\"\\/\b\f\n\r\t");
  EXPECT_EQ(value->items[1].text, "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(value->items[2].text, "\xEF\xBF\xBD!");
}

}  // namespace
}  // namespace veltra
