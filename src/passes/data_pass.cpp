#include "codec/compress.h"
#include "passes/pass_frame.h"
#include "passes/passes.h"
#include "platform/platform.h"
#include "run/console.h"
#include "run/receive_tree.h"
#include "run/settings.h"

namespace veltra {

namespace {

void DecompressDataPacket(const std::u16string& pktname) {
  ShowMsg(u"Decompressing " + pktname);
  const std::u16string packet = RunSettings.filepath + pktname;
  platform::CopyFileReplace(packet, RunSettings.recvpath + pktname);
  // The XML file is named after the packet without its last four characters.
  const std::u16string tarfname =
      RunSettings.recvpath + TreePath(u"xml\\") +
      pktname.substr(0, pktname.size() < 4 ? 0 : pktname.size() - 4) + u".xml";
  TCompress().DecompressFile(packet, tarfname);
  ShowMsg(u"File has been decompressed.");
  ShowMsg(u"Decompressed file : " + tarfname);
  if (DecompressedSize(tarfname) == 0) {
    ShowMsg(u"Zero size file. (Moving it to Empty folder) " + pktname);
    platform::MoveFileReplace(packet, RunSettings.emptypath + pktname);
  }
}

}  // namespace

void DecompressDataPkts() {
  RunPass({u"Decompressing data packets ",
           u"Error while decompressing data packets : ",
           u"Data packets decompressed."},
          RunSettings.filepath + u"*.pkt", {{}, DecompressDataPacket, {}});
}

}  // namespace veltra
