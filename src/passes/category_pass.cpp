#include "passes/passes.h"

namespace veltra {

void DecompressImagePkts() {}
void DecompressAttachmentsPkts() {}
void DecompressFileAttachmentsPkts() {}

}  // namespace veltra
