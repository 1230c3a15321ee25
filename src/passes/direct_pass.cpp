#include "base/console.h"
#include "base/failure.h"
#include "base/folders.h"
#include "codec/compress.h"
#include "passes/direct_delivery.h"
#include "passes/pass_frame.h"
#include "passes/passes.h"
#include "platform/platform.h"

namespace veltra {

void DecompressDirectFileAttachmentsPkts(const PassContext& context) {
  const TRunSettings& settings = context.settings;
  const std::u16string FileAttachPath =
      settings.filepath + TreePath(u"fileattachments\\");
  const std::u16string Succpath = FileAttachPath + TreePath(u"success\\");
  const std::u16string Failpath = FileAttachPath + TreePath(u"fail\\");
  const std::u16string EmptPath = FileAttachPath + TreePath(u"empty\\");
  // Moves are not checked: a packet whose move fails stays in the inbox and
  // is taken again by the next run.
  const auto sort_into = [&](const std::u16string& folder,
                             const std::u16string& pktname) {
    platform::MoveFileReplace(FileAttachPath + pktname, folder + pktname);
  };
  PassSteps steps;
  steps.prepare = [&] {
    ForceDirectories(Succpath);
    ForceDirectories(Failpath);
    ForceDirectories(EmptPath);
  };
  steps.packet = [&](const std::u16string& pktname) {
    ShowMsg(u"Decompressing " + pktname);
    const DeliveryFields fields =
        SplitFileInfo(GetFileInfo(pktname, settings.LenMaxSiteno));
    // The fields come from another site's file name: none of them may lead
    // out of its level of the target tree, and a comma inside one of them
    // would deliver the file under another name or into another record.
    const std::u16string refusal = UndeliverableReason(fields, pktname);
    if (!refusal.empty()) throw Exception(refusal);
    const std::u16string delivery_folder = DeliveryFolder(
        fields, settings.AX_OrgTargetFile, settings.AX_Target_foldername);
    ForceDirectories(delivery_folder);
    const std::u16string ORGTFileName = delivery_folder + fields.TFileName;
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
  steps.after_failure = [&](const std::u16string& pktname,
                            const Exception& failure) {
    // A packet that another process has open (its producer writing it
    // again) stays for the next run, even when the move could be made.
    if (dynamic_cast<const EFileInUse*>(&failure) == nullptr) {
      sort_into(Failpath, pktname);
    }
  };
  RunPass(context,
          {u"Decompressing fileattachments packets ",
           u"Error while decompressing ileattachment : ",
           u"Fileattachments decompressed."},
          FileAttachPath + u"*.pkt", steps);
}

}  // namespace veltra
