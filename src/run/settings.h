// The run settings, filled once per run from the command line by Init().
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace veltra {

struct TRunSettings {
  std::u16string filepath;   // inbox folder; always ends in the separator
  std::u16string recvpath;   // receive folder, used as given
  std::u16string emptypath;  // set by MakeDir
  std::int32_t LenMaxSiteno = 0;
  bool ExecDataPkts = false;
  bool ExecImages = false;
  bool ExecAttachments = false;
  bool ExecFileAttachments = false;
  bool ExecDirectFileAttachments = false;
  std::u16string AX_OrgTargetFile;      // target root of direct delivery
  std::u16string AX_Target_foldername;  // last folder level of the target tree
};

// The settings of this run; the passes only read them.
extern TRunSettings RunSettings;

// Writes "Initialization", fills RunSettings from the process's command line
// and creates the empty packet list.
void Init();

// True when nothing is left of `text` once characters up to U+0020 are
// trimmed from both ends.
bool IsBlank(std::u16string_view text);

// Splits a Windows command line by the program's own rules: separators are
// runs of characters up to U+0020, double quotes open and close quoted
// stretches, backslashes are ordinary, and a leading "" with the separators
// behind it is passed over. Element 0 is the program.
std::vector<std::u16string> SplitCommandLine(std::u16string_view line);

// The settings that `arguments` (element 0 the program) give. The current
// directory is asked for only when the inbox argument is blank; `separator`
// is the one appended to folder texts.
TRunSettings SettingsFromArguments(
    const std::vector<std::u16string>& arguments,
    const std::function<std::u16string()>& current_directory,
    char16_t separator);

}  // namespace veltra
