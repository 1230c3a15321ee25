#include "name_report.h"

#include <cstddef>
#include <utility>

#include "passes/direct_delivery.h"
#include "passes/name_grammar.h"
#include "platform/platform.h"
#include "run/settings.h"
#include "tool_io.h"

namespace veltra {
namespace {

// A site-number width: 1 to 9 digits, not 0.
std::optional<int> Width(const std::u16string& text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  int width = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return std::nullopt;
    width = width * 10 + (c - u'0');
  }
  if (width == 0) return std::nullopt;
  return width;
}

// The program's own reading of its arguments 4 to 6 (site-number sample,
// target root, target folder name), for a run in mode df.
TRunSettings ProgramSettings(const std::u16string& sample,
                             const std::u16string& root,
                             const std::u16string& folder) {
  return SettingsFromArguments(
      {u"", u"df", u"", u"", sample, root, folder},
      [] { return std::u16string(); }, platform::kPathSeparator);
}

std::u16string Describe(const std::u16string& pktname,
                        const Inspection& inspection) {
  const DeliveryFields fields =
      SplitFileInfo(FileInfoOf(pktname, inspection.width));
  std::u16string block =
      u"name:        " + pktname + u"\ndata:        " + XmlFileName(pktname) +
      u"\ncategory:    " + GetTargetFileName(pktname, inspection.width) +
      u"\ntransaction: " + fields.TransId + u"\nrecord:      " + fields.RecId +
      u"\nfile:        " + fields.TFileName;
  const std::u16string refusal = UndeliverableReason(fields, pktname);
  if (!refusal.empty()) {
    block += u"\nto fail:     " + refusal;
  } else if (inspection.delivery) {
    block += u"\ndelivery:    " +
             DeliveryFolder(fields, inspection.delivery->AX_OrgTargetFile,
                            inspection.delivery->AX_Target_foldername) +
             fields.TFileName;
  }
  return block;
}

}  // namespace

std::optional<Inspection> ParseInspection(
    const std::vector<std::u16string>& arguments) {
  Inspection inspection;
  std::optional<std::u16string> root, folder, sample;
  std::optional<int> width;
  // The options come first; the first other argument begins the names.
  std::size_t at = 2;
  for (; at < arguments.size(); at += 2) {
    const std::u16string& option = arguments[at];
    if (option != u"--siteno" && option != u"--siteno-sample" &&
        option != u"--target" && option != u"--folder") {
      break;
    }
    if (at + 1 == arguments.size()) return std::nullopt;
    const std::u16string& value = arguments[at + 1];
    if (option == u"--target") {
      root = value;
    } else if (option == u"--folder") {
      folder = value;
    } else if (option == u"--siteno-sample") {
      sample = value;
    } else {
      width = Width(value);
      if (!width) return std::nullopt;
    }
  }
  // Two ways of saying one thing: giving both is a mistake.
  if (sample && width) return std::nullopt;
  if (sample) {
    inspection.width = ProgramSettings(*sample, u"", u"").LenMaxSiteno;
  }
  if (width) inspection.width = *width;
  if (root || folder) {
    if (!root || !folder) return std::nullopt;
    // Blank values turn delivery off, and the root gets its separator.
    TRunSettings settings = ProgramSettings(u"", *root, *folder);
    if (!settings.ExecDirectFileAttachments) return std::nullopt;
    inspection.delivery = std::move(settings);
  }
  inspection.names.assign(arguments.begin() + static_cast<std::ptrdiff_t>(at),
                          arguments.end());
  if (inspection.names.empty()) return std::nullopt;
  return inspection;
}

void Inspect(const Inspection& inspection) {
  std::u16string report;
  for (const std::u16string& name : inspection.names) {
    if (!report.empty()) report += u"\n\n";
    report += Describe(name, inspection);
  }
  Say(platform::StdStream::kOutput, report);
}

}  // namespace veltra
