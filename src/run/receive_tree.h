// The receive tree: the fourteen folders under the receive folder.
#pragma once

#include "passes/pass_context.h"

namespace veltra {

// Writes "Creating directories", sets `settings.emptypath` and creates the
// fourteen folders of the receive tree under `settings.recvpath`, passing
// over those that cannot be.
void MakeDir(TRunSettings& settings);

}  // namespace veltra
