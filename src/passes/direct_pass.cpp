#include "base/console.h"
#include "base/failure.h"
#include "base/folders.h"
#include "codec/compress.h"
#include "passes/direct_delivery.h"
#include "passes/pass_frame.h"
#include "passes/passes.h"
#include "platform/platform.h"

namespace veltra {
namespace {

// A sorting folder, created just before, held as a real folder. One that is
// missing (it could not be created) is left closed: moves into it fail
// unnoticed, as the failed creation does.
platform::Folder OpenSortingFolder(const std::u16string& path) {
  platform::ErrorCode error;
  platform::Folder folder = platform::Folder::OpenReal(path, error);
  if (error.kind == platform::ErrorKind::kLinkOrSpecial) {
    throw EFolderRefused(u"Folder \"" + path.substr(0, path.size() - 1) +
                         u"\" is a link or not a folder: no packet handled");
  }
  return folder;
}

}  // namespace

void DecompressDirectFileAttachmentsPkts(const PassContext& context) {
  const TRunSettings& settings = context.settings;
  const std::u16string FileAttachPath =
      settings.filepath + TreePath(u"fileattachments\\");
  const std::u16string Succpath = FileAttachPath + TreePath(u"success\\");
  const std::u16string Failpath = FileAttachPath + TreePath(u"fail\\");
  const std::u16string EmptPath = FileAttachPath + TreePath(u"empty\\");
  // Held from before the first packet to the end of the pass, so that every
  // move lands in the folder that was checked.
  platform::Folder success;
  platform::Folder fail;
  platform::Folder empty;
  // A packet whose move fails stays in the inbox and is taken again by the
  // next run: only the record notes it.
  const auto sort_into = [&](const platform::Folder& folder, SortFolder into,
                             const std::u16string& pktname) {
    context.record.Moved(into, pktname,
                         folder.MoveInto(FileAttachPath + pktname, pktname));
  };
  PassSteps steps;
  steps.listed_folder = ListedFolder::kReal;
  steps.prepare = [&] {
    ForceDirectories(Succpath);
    ForceDirectories(Failpath);
    ForceDirectories(EmptPath);
    success = OpenSortingFolder(Succpath);
    fail = OpenSortingFolder(Failpath);
    empty = OpenSortingFolder(EmptPath);
  };
  steps.packet = [&](const std::u16string& pktname, const DecodedAhead* ahead) {
    ShowMsg(u"Decompressing " + ShownName(pktname));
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
    const DecodedSize decoded = TCompress().DecompressFile(
        FileAttachPath + pktname, ORGTFileName, ahead);
    platform::ErrorCode error;
    const std::uint64_t written = DecompressedSize(ORGTFileName, decoded);
    if (written == 0) {
      ShowMsg(u"Zero size file. (Moving it to Empty folder) " +
              ShownName(pktname));
      context.record.EmptyContent(pktname);
      sort_into(empty, SortFolder::kEmpty, pktname);
    } else if (platform::FileExists(ORGTFileName, error)) {
      context.record.Done(pktname, written);
      sort_into(success, SortFolder::kSuccess, pktname);
    } else if (error) {
      // A packet in the fail folder has an error line that says why.
      throw Exception(u"Cannot look up \"" +
                      ShownPath(platform::FullPath(ORGTFileName)) + u"\". " +
                      platform::ErrorText(error));
    } else {
      context.record.Undelivered(pktname);
      sort_into(fail, SortFolder::kFail, pktname);
    }
  };
  steps.after_failure = [&](const std::u16string& pktname,
                            const Exception& failure) {
    // A packet that another process has open (its producer writing it
    // again) stays for the next run, even when the move could be made.
    if (dynamic_cast<const EFileInUse*>(&failure) == nullptr) {
      sort_into(fail, SortFolder::kFail, pktname);
    }
  };
  RunPass(context,
          {u"Decompressing fileattachments packets ",
           u"Error while decompressing ileattachment : ",
           u"Fileattachments decompressed."},
          FileAttachPath, steps);
}

}  // namespace veltra
