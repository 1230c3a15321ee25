#include "passes/passes.h"

namespace veltra {

void DecompressDirectFileAttachmentsPkts() {}

}  // namespace veltra
