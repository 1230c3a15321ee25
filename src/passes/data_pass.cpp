#include "passes/passes.h"

namespace veltra {

void DecompressDataPkts() {}

}  // namespace veltra
