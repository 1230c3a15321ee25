#include "run/settings.h"

#include "base/failure.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace veltra {

namespace {

bool IsSeparatorChar(char16_t c) { return c <= u' '; }

std::u16string_view Trim(std::u16string_view text) {
  while (!text.empty() && IsSeparatorChar(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSeparatorChar(text.back())) text.remove_suffix(1);
  return text;
}

void AppendSeparator(std::u16string& folder, char16_t separator) {
  if (folder.empty() || folder.back() != separator) folder += separator;
}

struct Mode {
  std::u16string_view word;
  bool data, images, attachments, file_attachments, direct;
};

constexpr Mode kModes[] = {
    {u"all", true, true, true, true, false},
    {u"d", true, false, false, false, false},
    {u"i", false, true, false, false, false},
    {u"a", false, false, true, false, false},
    {u"f", false, false, false, true, false},
    {u"df", false, false, false, false, true},
};

}  // namespace

bool IsBlank(std::u16string_view text) { return Trim(text).empty(); }

std::vector<std::u16string> SplitCommandLine(std::u16string_view line) {
  std::vector<std::u16string> arguments;
  std::size_t at = 0;
  const auto more = [&] { return at < line.size(); };
  while (true) {
    // A "" pair at the start of an argument goes with the separators behind
    // it, so it can never stand for an empty argument.
    while (true) {
      while (more() && IsSeparatorChar(line[at])) ++at;
      if (at + 1 < line.size() && line[at] == u'"' && line[at + 1] == u'"') {
        at += 2;
      } else {
        break;
      }
    }
    if (!more()) break;
    std::u16string argument;
    while (more() && !IsSeparatorChar(line[at])) {
      if (line[at] == u'"') {
        ++at;
        while (more() && line[at] != u'"') argument += line[at++];
        if (more()) ++at;
      } else {
        argument += line[at++];
      }
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

TRunSettings SettingsFromArguments(
    const std::vector<std::u16string>& arguments,
    const std::function<std::u16string()>& current_directory,
    char16_t separator) {
  const auto argument = [&](std::size_t position) -> std::u16string_view {
    if (position >= arguments.size()) return {};
    return arguments[position];
  };
  const auto given = [&](std::size_t position) {
    return !IsBlank(argument(position));
  };

  TRunSettings settings;
  // Only A to Z are lowered: a word with any other letter matches no mode.
  const std::u16string mode =
      given(1) ? LowerAscii(Trim(argument(1))) : std::u16string(u"all");
  settings.mode = mode;
  for (const Mode& row : kModes) {
    if (row.word == mode) {
      settings.ExecDataPkts = row.data;
      settings.ExecImages = row.images;
      settings.ExecAttachments = row.attachments;
      settings.ExecFileAttachments = row.file_attachments;
      settings.ExecDirectFileAttachments = row.direct;
    }
  }

  settings.filepath =
      given(2) ? std::u16string(argument(2)) : current_directory();
  AppendSeparator(settings.filepath, separator);
  settings.recvpath = given(3) ? std::u16string(argument(3))
                               : settings.filepath + u"recvpkts" + separator;
  settings.LenMaxSiteno =
      given(4) ? static_cast<std::int32_t>(argument(4).size()) : 3;
  if (given(5)) settings.AX_OrgTargetFile = argument(5);
  if (given(6)) settings.AX_Target_foldername = argument(6);

  if (settings.ExecDirectFileAttachments &&
      !settings.AX_OrgTargetFile.empty() &&
      !settings.AX_Target_foldername.empty()) {
    AppendSeparator(settings.AX_OrgTargetFile, separator);
  } else {
    settings.ExecDirectFileAttachments = false;
  }
  return settings;
}

TRunSettings SettingsFromCommandLine() {
  const platform::CommandLine command_line = platform::GetProcessCommandLine();
  // A lost current directory is no inbox: taken as empty, the inbox would
  // become the root.
  const auto current_directory = [] {
    platform::ErrorCode error;
    std::u16string directory = platform::CurrentDirectory(error);
    if (error) {
      throw EInOutError(u"Cannot read the current directory. " +
                        platform::ErrorText(error));
    }
    return directory;
  };
  return SettingsFromArguments(command_line.split
                                   ? command_line.arguments
                                   : SplitCommandLine(command_line.text),
                               current_directory, platform::kPathSeparator);
}

}  // namespace veltra
