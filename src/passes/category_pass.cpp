#include <utility>

#include "base/console.h"
#include "base/failure.h"
#include "base/folders.h"
#include "codec/compress.h"
#include "passes/device_names.h"
#include "passes/name_grammar.h"
#include "passes/pass_frame.h"
#include "passes/passes.h"
#include "platform/platform.h"

namespace veltra {

namespace {

// The values that tell the three category passes apart.
struct Category {
  std::u16string_view sub;     // inbox sub-folder, and the copy's folder
  std::u16string_view target;  // receive-tree folder of the decompressed file
  PassLines lines;
};

constexpr Category kImages{
    u"images\\",
    u"images\\imgs\\",
    {u"Decompressing image packets ", u"Error while decompressing image : ",
     u"Images decompressed."}};
constexpr Category kAttachments{
    u"attachments\\",
    u"attachments\\attach\\",
    {u"Decompressing attachments packets ",
     u"Error while decompressing attachment : ", u"Attachments decompressed."}};
constexpr Category kFileAttachments{
    u"fileattachments\\", u"fileattachments\\attach\\", kFileAttachmentLines};

void DecompressCategoryPkts(const PassContext& context,
                            const Category& category) {
  const TRunSettings& settings = context.settings;
  const std::u16string sub = TreePath(category.sub);
  const std::u16string copies = settings.recvpath + sub;
  const std::u16string targets = settings.recvpath + TreePath(category.target);
  PassSteps steps;
  steps.packet = [&](const platform::Entry& packet,
                     const DecodedContent* ahead) {
    const std::u16string& pktname = packet.name();
    ShowMsg(u"Decompressing " + ShownName(pktname));
    const std::u16string tarfname =
        GetTargetFileName(pktname, settings.LenMaxSiteno);
    // Windows would write the content into the device, and nothing would
    // show that the file is missing.
    if (platform::kWindowsFileNames && IsDeviceName(tarfname)) {
      throw Exception(u"Packet " + ShownName(pktname) +
                      u" not decompressed: its target name \"" +
                      ShownName(tarfname) + u"\" names a device");
    }
    // Opened once for the copy and the decode. Unchecked: a failed copy is
    // neither logged nor a failure of the step.
    platform::File packet_file;
    static_cast<void>(
        platform::CopyFileReplace(packet, copies + pktname, &packet_file));
    const DecodedSize decoded = TCompress().DecompressFile(
        packet, targets + tarfname, ahead, std::move(packet_file));
    context.record.Done(pktname, decoded.bytes.value_or(0));
  };
  RunPass(context, category.lines, sub, steps);
}

}  // namespace

void DecompressImagePkts(const PassContext& context) {
  DecompressCategoryPkts(context, kImages);
}
void DecompressAttachmentsPkts(const PassContext& context) {
  DecompressCategoryPkts(context, kAttachments);
}
void DecompressFileAttachmentsPkts(const PassContext& context) {
  DecompressCategoryPkts(context, kFileAttachments);
}

}  // namespace veltra
