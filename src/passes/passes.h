// The five passes, run by the driver in this order when their switch is set.
#pragma once

namespace veltra {

void DecompressDataPkts();
void DecompressImagePkts();
void DecompressAttachmentsPkts();
void DecompressFileAttachmentsPkts();
void DecompressDirectFileAttachmentsPkts();

}  // namespace veltra
