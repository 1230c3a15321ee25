#include "run/driver.h"

#include <new>
#include <string>

#include "passes/passes.h"
#include "platform/platform.h"
#include "run/console.h"
#include "run/failure.h"
#include "run/receive_tree.h"
#include "run/settings.h"

namespace veltra {

std::unique_ptr<std::vector<std::u16string>> pkts;

void DestroyObj() {
  if (!pkts) return;
  pkts->clear();
  pkts.reset();
}

namespace {

std::u16string Ascii(const char* text) {
  return std::u16string(text, text + std::char_traits<char>::length(text));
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
