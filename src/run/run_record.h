// The record of one run, kept beside the console lines, and its two written
// forms: a JSON document (the run record) and the Prometheus text format
// (the metrics of the node exporter's textfile collector). The texts are
// pure functions of the record.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "passes/pass_context.h"
#include "passes/pass_record.h"

namespace veltra {

struct RunRecord {
  std::string version;           // the program's version
  std::int64_t start_ms = 0;     // UTC, milliseconds since 1970
  std::int64_t end_ms = 0;       // UTC, milliseconds since 1970
  std::int64_t duration_ms = 0;  // by a steady clock
  TRunSettings settings;         // as used; empty when they were not read
  // The report line the run ended with, whether or not it could be written.
  std::optional<std::u16string> report_line;
  int exit_status = 0;
  // The passes in the order they ran; a deque, so that the record a pass
  // fills stays in place while later ones are added.
  std::deque<PassRecord> passes;
};

// The version of RecordJson's layout; raised when a field changes meaning or
// goes away (fields may be added without).
inline constexpr int kRecordFormat = 1;

// `ms` (milliseconds since 1970-01-01 00:00:00 UTC) as ISO 8601 in UTC to
// the millisecond: "2026-12-21T22:04:05.678Z".
std::string IsoUtc(std::int64_t ms);

// The run record: a JSON document in UTF-8 (see docs/operations.md, "Run
// record and metrics"). A text holding a code unit that is no character (a
// lone surrogate: on Linux a byte of a name that is not UTF-8) is written with
// U+FFFD in its place, and a field KEY_hex beside it holds the text's bytes
// in hex, the name's own bytes on Linux.
std::string RecordJson(const RunRecord& record);

// The metrics of the run in the Prometheus text format, gauges only, every
// series labelled with the inbox folder and the mode word.
std::string MetricsText(const RunRecord& record);

}  // namespace veltra
