#include "run/driver.h"

#include <memory>
#include <new>
#include <string>

#include "base/console.h"
#include "base/failure.h"
#include "passes/pass_context.h"
#include "passes/passes.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "run/receive_tree.h"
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

// The procedures of a run, each over the run's own settings and list.
void Init() {
  ShowMsg(u"Initialization");
  RunSettings = SettingsFromCommandLine();
  pkts = std::make_unique<PacketList>();
}

void MakeDir() {
  MakeDir(RunSettings);
  platform::ErrorCode missing;
  inbox = platform::Folder::OpenAsGiven(RunSettings.filepath, missing);
  empty = platform::Folder::OpenAsGiven(RunSettings.emptypath, missing);
}

PassContext Context() { return {RunSettings, *pkts, inbox, empty}; }

void DecompressDataPkts() { DecompressDataPkts(Context()); }
void DecompressImagePkts() { DecompressImagePkts(Context()); }
void DecompressAttachmentsPkts() { DecompressAttachmentsPkts(Context()); }
void DecompressFileAttachmentsPkts() {
  DecompressFileAttachmentsPkts(Context());
}
void DecompressDirectFileAttachmentsPkts() {
  DecompressDirectFileAttachmentsPkts(Context());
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
  try {
    ShowMsg(line);
    return 0;
  } catch (const Exception& failure) {
    // Standard output is gone: standard error is the last place left.
    platform::WriteStd(platform::StdStream::kError,
                       u"veltra-light: cannot write to standard output (" +
                           failure.Message() + u"); the run ended with " +
                           line + u"\r\n");
    return 1;
  }
}

}  // namespace

int RunVeltra() {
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

}  // namespace veltra
