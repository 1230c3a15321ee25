#include "run/driver.h"

#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "base/console.h"
#include "base/failure.h"
#include "passes/pass_context.h"
#include "passes/passes.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "run/receive_tree.h"
#include "run/run_record.h"
#include "run/settings.h"

namespace veltra {
namespace {

// The settings of this run; the passes only read them.
TRunSettings RunSettings;
// The one packet list of a run: created by Init, refilled by each pass,
// released by DestroyObj.
std::unique_ptr<PacketList> pkts;
// The inbox folder and the receive tree's empty folder, held from the end of
// MakeDir to DestroyObj.
platform::Folder inbox;
platform::Folder empty;
// What the run did, written at its end when the environment asks for it.
RunRecord record;
bool settings_read = false;

// The procedures of a run, each over the run's own settings and list.
void Init() {
  ShowMsg(u"Initialization");
  RunSettings = SettingsFromCommandLine();
  settings_read = true;
  pkts = std::make_unique<PacketList>();
}

void MakeDir() {
  MakeDir(RunSettings);
  platform::ErrorCode missing;
  inbox = platform::Folder::OpenAsGiven(RunSettings.filepath, missing);
  empty = platform::Folder::OpenAsGiven(RunSettings.emptypath, missing);
}

// The context of one pass, with a record of its own in the run's record.
PassContext Context(const char16_t* pass) {
  return {RunSettings, *pkts, inbox, empty, record.passes.emplace_back(pass)};
}

void DecompressDataPkts() { DecompressDataPkts(Context(u"data")); }
void DecompressImagePkts() { DecompressImagePkts(Context(u"images")); }
void DecompressAttachmentsPkts() {
  DecompressAttachmentsPkts(Context(u"attachments"));
}
void DecompressFileAttachmentsPkts() {
  DecompressFileAttachmentsPkts(Context(u"fileattachments"));
}
void DecompressDirectFileAttachmentsPkts() {
  DecompressDirectFileAttachmentsPkts(Context(u"direct"));
}

void DestroyObj() {
  empty.Close();
  inbox.Close();
  if (!pkts) return;
  pkts->clear();
  pkts.reset();
}

void Run() {
  ShowMsg(u"Veltra light starts");
  Init();
  MakeDir();
  if (RunSettings.ExecDataPkts) DecompressDataPkts();
  if (RunSettings.ExecImages) DecompressImagePkts();
  if (RunSettings.ExecAttachments) DecompressAttachmentsPkts();
  if (RunSettings.ExecFileAttachments) DecompressFileAttachmentsPkts();
  if (RunSettings.ExecDirectFileAttachments) {
    DecompressDirectFileAttachmentsPkts();
  }
  DestroyObj();
}

// The one report of a failure that no pass handled. Returns the exit status.
int Report(const std::u16string& class_name, const std::u16string& message) {
  const std::u16string line = class_name + u": " + message;
  record.report_line = line;
  try {
    ShowMsg(line);
    return 0;
  } catch (const Exception& failure) {
    // Standard output is gone: standard error is the last place left.
    // Unchecked: its own failure has nowhere to be reported.
    static_cast<void>(platform::WriteStd(
        platform::StdStream::kError,
        u"veltra-light: cannot write to standard output (" + failure.Message() +
            u"); the run ended with " + line + u"\r\n"));
    return 1;
  }
}

// The run and its report; returns the exit status.
int RunAndReport() {
  try {
    Run();
    return 0;
  } catch (const Exception& failure) {
    return Report(Ascii(failure.ClassName()), failure.Message());
  } catch (const std::bad_alloc&) {
    return Report(u"EOutOfMemory", u"Out of memory");
  } catch (const std::exception& failure) {
    return Report(u"Exception", Ascii(failure.what()));
  }
}

// Replaces the file that the environment variable `variable` names, if it
// names one, with `render(record)`. A failure is one line on standard error
// and changes nothing else.
template <typename Render>
void WriteRunFile(const std::u16string& variable, std::u16string_view what,
                  Render render) {
  const std::u16string path = platform::EnvironmentVariable(variable);
  if (path.empty()) return;
  std::u16string reason;
  try {
    const platform::Result replaced =
        platform::ReplaceFileContent(path, render(record));
    if (replaced.ok()) return;
    reason = platform::ErrorText(replaced.error());
  } catch (const std::bad_alloc&) {
    reason = u"Out of memory";
  }
  // Standard error is the last place left; its own failure is not reported.
  static_cast<void>(platform::WriteStd(
      platform::StdStream::kError,
      u"veltra-light: cannot write " + std::u16string(what) + u" \"" +
          platform::FullPath(path) + u"\": " + reason + u"\r\n"));
}

// The settings for the record of a run that ended before it read them (its
// first line failed), so that its metrics still name their inbox; empty when
// they cannot be read.
TRunSettings SettingsForRecord() {
  if (settings_read) return RunSettings;
  try {
    return SettingsFromCommandLine();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

int RunVeltra() {
  const auto started = std::chrono::steady_clock::now();
  record.version = VELTRA_VERSION;
  record.start_ms = platform::UtcMilliseconds();
  record.exit_status = RunAndReport();
  record.end_ms = platform::UtcMilliseconds();
  record.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  record.settings = SettingsForRecord();
  // Unset, these variables leave the run exactly as it is without them.
  WriteRunFile(u"VELTRA_RUN_RECORD", u"the run record", RecordJson);
  WriteRunFile(u"VELTRA_METRICS", u"the metrics", MetricsText);
  return record.exit_status;
}

}  // namespace veltra
