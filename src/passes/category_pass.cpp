#include "codec/compress.h"
#include "passes/name_grammar.h"
#include "passes/pass_frame.h"
#include "passes/passes.h"
#include "platform/platform.h"
#include "run/console.h"
#include "run/receive_tree.h"
#include "run/settings.h"

namespace veltra {

namespace {

// The values that tell the three category passes apart.
struct Category {
  std::u16string_view sub;     // inbox sub-folder, and the copy's folder
  std::u16string_view target;  // receive-tree folder of the decompressed file
  PassLines lines;
};

constexpr Category kImages{
    u"images\\", u"images\\imgs\\",
    {u"Decompressing image packets ", u"Error while decompressing image : ",
     u"Images decompressed."}};
constexpr Category kAttachments{
    u"attachments\\", u"attachments\\attach\\",
    {u"Decompressing attachments packets ",
     u"Error while decompressing attachment : ", u"Attachments decompressed."}};
constexpr Category kFileAttachments{
    u"fileattachments\\", u"fileattachments\\attach\\",
    {u"Decompressing fileattachments packets ",
     u"Error while decompressing ileattachment : ",
     u"Fileattachments decompressed."}};

void DecompressCategoryPkts(const Category& category) {
  const std::u16string sub = TreePath(category.sub);
  const std::u16string inbox = RunSettings.filepath + sub;
  const std::u16string copies = RunSettings.recvpath + sub;
  const std::u16string targets =
      RunSettings.recvpath + TreePath(category.target);
  const auto packet_step = [&](const std::u16string& pktname) {
    ShowMsg(u"Decompressing " + pktname);
    platform::CopyFileReplace(inbox + pktname, copies + pktname);
    TCompress().DecompressFile(inbox + pktname,
                               targets + GetTargetFileName(pktname));
  };
  RunPass(category.lines, inbox + u"*.pkt", {{}, packet_step, {}});
}

}  // namespace

void DecompressImagePkts() { DecompressCategoryPkts(kImages); }
void DecompressAttachmentsPkts() { DecompressCategoryPkts(kAttachments); }
void DecompressFileAttachmentsPkts() { DecompressCategoryPkts(kFileAttachments); }

}  // namespace veltra
