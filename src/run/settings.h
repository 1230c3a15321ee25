// The run settings from the command line.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "passes/pass_context.h"

namespace veltra {

// The settings that this process's command line gives. Raises EInOutError
// "Cannot read the current directory. " + the system's text when the inbox
// argument is blank and the current directory cannot be read.
TRunSettings SettingsFromCommandLine();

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
