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

void DecompressDataPacket(const std::u16string& pktname) {
  ShowMsg(u"Decompressing " + pktname);
  const std::u16string packet = RunSettings.filepath + pktname;
  platform::CopyFileReplace(packet, RunSettings.recvpath + pktname);
  const std::u16string tarfname =
      RunSettings.recvpath + TreePath(u"xml\\") + XmlFileName(pktname);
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
