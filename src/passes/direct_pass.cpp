#include "codec/compress.h"
#include "passes/direct_delivery.h"
#include "passes/name_grammar.h"
#include "passes/pass_frame.h"
#include "passes/passes.h"
#include "platform/platform.h"
#include "run/console.h"
#include "run/failure.h"
#include "run/receive_tree.h"
#include "run/settings.h"

namespace veltra {

DeliveryFields SplitFileInfo(const std::u16string& FileInfo) {
  return {GetNthString(FileInfo, 1), GetNthString(FileInfo, 2),
          GetNthString(FileInfo, 3)};
}

namespace {

// CON, PRN, AUX, NUL, COM1-COM9 and LPT1-LPT9, in any case, whatever follows
// the first dot.
bool IsReservedDeviceName(std::u16string_view name) {
  std::u16string_view base = name.substr(0, name.find(u'.'));
  while (!base.empty() && base.back() == u' ') base.remove_suffix(1);
  std::u16string upper(base);
  for (char16_t& c : upper) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  if (upper == u"CON" || upper == u"PRN" || upper == u"AUX" ||
      upper == u"NUL") {
    return true;
  }
  return upper.size() == 4 &&
         (upper.compare(0, 3, u"COM") == 0 ||
          upper.compare(0, 3, u"LPT") == 0) &&
         upper[3] >= u'1' && upper[3] <= u'9';
}

}  // namespace

std::u16string UnsafeNameReason(std::u16string_view field, bool windows_names) {
  if (field.empty()) return u"is empty";
  if (field == u"." || field == u"..") return u"names a folder level";
  // Windows drops trailing dots and blanks: "..." would be ".." there.
  if (windows_names &&
      field.find_first_not_of(u". ") == std::u16string_view::npos) {
    return u"names a folder level";
  }
  for (char16_t c : field) {
    if (c == u'/' || c == u'\\' || c == u':') {
      return u"holds a path separator";
    }
    if (c < 0x20 || c == 0x7F) return u"holds a control character";
  }
  if (windows_names && IsReservedDeviceName(field)) {
    return u"names a device";
  }
  return {};
}

std::u16string UndeliverableReason(const DeliveryFields& fields,
                                   const std::u16string& pktname) {
  const std::pair<std::u16string_view, const std::u16string*> named[] = {
      {u"transaction id", &fields.TransId},
      {u"record id", &fields.RecId},
      {u"file name", &fields.TFileName}};
  for (const auto& [what, value] : named) {
    const std::u16string reason =
        UnsafeNameReason(*value, platform::kWindowsFileNames);
    if (!reason.empty()) {
      return u"Packet " + pktname + u" not delivered: its " +
             std::u16string(what) + u" \"" + *value + u"\" " + reason;
    }
  }
  return {};
}

std::u16string DeliveryFolder(const DeliveryFields& fields,
                              const std::u16string& target_root,
                              const std::u16string& target_folder_name) {
  const char16_t sep = platform::kPathSeparator;
  return target_root + fields.TransId + sep + fields.RecId + sep +
         target_folder_name + sep;
}

void DecompressDirectFileAttachmentsPkts() {
  const std::u16string FileAttachPath =
      RunSettings.filepath + TreePath(u"fileattachments\\");
  const std::u16string Succpath = FileAttachPath + TreePath(u"success\\");
  const std::u16string Failpath = FileAttachPath + TreePath(u"fail\\");
  const std::u16string EmptPath = FileAttachPath + TreePath(u"empty\\");
  // Moves are not checked: a packet whose move fails stays in the inbox and
  // is taken again by the next run.
  const auto sort_into = [&](const std::u16string& folder,
                             const std::u16string& pktname) {
    platform::MoveFileReplace(FileAttachPath + pktname, folder + pktname);
  };
  const auto create_sorting_folders = [&] {
    ForceDirectories(Succpath);
    ForceDirectories(Failpath);
    ForceDirectories(EmptPath);
  };
  const auto deliver = [&](const std::u16string& pktname) {
    ShowMsg(u"Decompressing " + pktname);
    const DeliveryFields fields = SplitFileInfo(GetFileInfo(pktname));
    // The fields come from another site's file name: none of them may lead
    // out of its level of the target tree.
    const std::u16string refusal = UndeliverableReason(fields, pktname);
    if (!refusal.empty()) throw Exception(refusal);
    std::u16string ORGTFileName = DeliveryFolder(
        fields, RunSettings.AX_OrgTargetFile, RunSettings.AX_Target_foldername);
    ForceDirectories(ORGTFileName);
    ORGTFileName += fields.TFileName;
    TCompress().DecompressFile(FileAttachPath + pktname, ORGTFileName);
    if (DecompressedSize(ORGTFileName) == 0) {
      ShowMsg(u"Zero size file. (Moving it to Empty folder) " + pktname);
      sort_into(EmptPath, pktname);
    } else if (platform::FileExists(ORGTFileName)) {
      sort_into(Succpath, pktname);
    } else {
      sort_into(Failpath, pktname);
    }
  };
  RunPass({u"Decompressing fileattachments packets ",
           u"Error while decompressing ileattachment : ",
           u"Fileattachments decompressed."},
          FileAttachPath + u"*.pkt",
          {create_sorting_folders, deliver, [&](const std::u16string& pktname) {
             sort_into(Failpath, pktname);
           }});
}

}  // namespace veltra
