// The five passes, run by the driver in this order when their switch is set.
#pragma once

#include "passes/pass_context.h"

namespace veltra {

void DecompressDataPkts(const PassContext& context);
void DecompressImagePkts(const PassContext& context);
void DecompressAttachmentsPkts(const PassContext& context);
void DecompressFileAttachmentsPkts(const PassContext& context);
void DecompressDirectFileAttachmentsPkts(const PassContext& context);

}  // namespace veltra
