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
platform::Folder OpenSortingFolder(const platform::Entry& entry) {
  platform::ErrorCode error;
  platform::Folder folder = platform::Folder::OpenReal(entry, error);
  if (error.kind == platform::ErrorKind::kLinkOrSpecial) {
    const std::u16string path = entry.Path();
    throw EFolderRefused(u"Folder \"" + path +
                         u"\" is a link or not a folder: no packet handled");
  }
  return folder;
}

// The sorting folders, each created and held inside the held
// fileattachments folder.
struct SortingFolder {
  std::u16string_view name;
  SortFolder kind;
  platform::Folder held;

  void Create(const platform::Folder& parent) const {
    // Unchecked: a folder that could not be made is found missing by Open.
    static_cast<void>(
        platform::CreateOneFolder({parent, std::u16string(name)}));
  }
  void Open(const platform::Folder& parent) {
    held = OpenSortingFolder({parent, std::u16string(name)});
  }

  // Moves `packet` in. A packet whose move fails stays in the inbox and is
  // taken again by the next run: only `record` notes it. A folder that is no
  // longer the entry of its name (a producer moved it away, or put another
  // in its place) gets nothing more: EFolderRefused.
  void Sort(const platform::Entry& packet, PassRecord& record) const {
    if (held.is_open() &&
        !held.StillAt({*packet.folder(), std::u16string(name)})) {
      const std::u16string& path = held.path();
      throw EFolderRefused(u"Folder \"" + path.substr(0, path.size() - 1) +
                           u"\" was moved or replaced: no further packet "
                           u"handled");
    }
    record.Moved(kind, packet.name(),
                 held.MoveInto(packet, packet.name()).ok());
  }
};

}  // namespace

void DecompressDirectFileAttachmentsPkts(const PassContext& context) {
  const TRunSettings& settings = context.settings;
  // Held from before the first packet to the end of the pass, so that every
  // move lands in the folder that was checked.
  SortingFolder success{u"success", SortFolder::kSuccess, {}};
  SortingFolder fail{u"fail", SortFolder::kFail, {}};
  SortingFolder empty{u"empty", SortFolder::kEmpty, {}};
  PassSteps steps;
  steps.prepare = [&](PassFolder& listed) {
    const platform::Folder& parent = listed.Create();
    // All three exist before any is checked, as a later run finds them.
    for (const SortingFolder* folder : {&success, &fail, &empty}) {
      folder->Create(parent);
    }
    success.Open(parent);
    fail.Open(parent);
    empty.Open(parent);
  };
  steps.packet = [&](const platform::Entry& packet,
                     const DecodedContent* ahead) {
    const std::u16string& pktname = packet.name();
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
    // Unchecked: a folder that could not be made fails the decode's touch
    // step, with its own message.
    static_cast<void>(ForceDirectories(delivery_folder));
    const std::u16string ORGTFileName = delivery_folder + fields.TFileName;
    const DecodedSize decoded =
        TCompress().DecompressFile(packet, ORGTFileName, ahead);
    platform::ErrorCode error;
    const std::uint64_t written = DecompressedSize(ORGTFileName, decoded);
    if (written == 0) {
      ShowMsg(u"Zero size file. (Moving it to Empty folder) " +
              ShownName(pktname));
      context.record.EmptyContent(pktname);
      empty.Sort(packet, context.record);
    } else if (platform::FileExists(ORGTFileName, error)) {
      context.record.Done(pktname, written);
      success.Sort(packet, context.record);
    } else if (error) {
      // A packet in the fail folder has an error line that says why.
      throw Exception(u"Cannot look up \"" +
                      ShownPath(platform::FullPath(ORGTFileName)) + u"\". " +
                      platform::ErrorText(error));
    } else {
      context.record.Undelivered(pktname);
      fail.Sort(packet, context.record);
    }
  };
  steps.after_failure = [&](const platform::Entry& packet,
                            const Exception& failure) {
    // A packet that another process has open (its producer writing it
    // again) stays for the next run, even when the move could be made.
    if (failure.Kind() != FailureKind::kInUse) {
      fail.Sort(packet, context.record);
    }
  };
  RunPass(context, kFileAttachmentLines, TreePath(u"fileattachments\\"), steps);
}

}  // namespace veltra
