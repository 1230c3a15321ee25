#include <utility>

#include "base/console.h"
#include "base/folders.h"
#include "codec/compress.h"
#include "passes/name_grammar.h"
#include "passes/pass_frame.h"
#include "passes/passes.h"
#include "platform/platform.h"

namespace veltra {

void DecompressDataPkts(const PassContext& context) {
  const TRunSettings& settings = context.settings;
  PassSteps steps;
  steps.packet = [&](const platform::Entry& packet,
                     const DecodedContent* ahead) {
    const std::u16string& pktname = packet.name();
    ShowMsg(u"Decompressing " + ShownName(pktname));
    const std::u16string copy = settings.recvpath + pktname;
    // Opened once for the copy and the decode. Unchecked: a failed copy is
    // neither logged nor a failure of the step.
    platform::File packet_file;
    static_cast<void>(platform::CopyFileReplace(packet, copy, &packet_file));
    const std::u16string tarfname =
        settings.recvpath + TreePath(u"xml\\") + XmlFileName(pktname);
    const DecodedSize decoded = TCompress().DecompressFile(
        packet, tarfname, ahead, std::move(packet_file));
    ShowMsgs({u"File has been decompressed.",
              u"Decompressed file : " + ShownPath(tarfname)});
    const std::uint64_t written = DecompressedSize(tarfname, decoded);
    // A packet set aside is never handled again, so its copy must be whole
    // first; otherwise it stays in the inbox and the next run copies it anew.
    if (written == 0 && IsWholeCopy(copy, packet)) {
      ShowMsg(u"Zero size file. (Moving it to Empty folder) " +
              ShownName(pktname));
      context.record.EmptyContent(pktname);
      context.record.Moved(
          SortFolder::kEmpty, pktname,
          platform::MoveFileReplace(packet, {context.empty, pktname}).ok());
    } else {
      context.record.Done(pktname, written);
    }
  };
  RunPass(context,
          {u"Decompressing data packets ",
           u"Error while decompressing data packets : ",
           u"Data packets decompressed."},
          {}, steps);
}

}  // namespace veltra
