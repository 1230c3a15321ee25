// The listing of one inbox folder, which every pass starts with.
#pragma once

#include <string>

#include "passes/pass_context.h"

namespace veltra {

// Writes "Getting file list  " + `fpath` and replaces the contents of `fl`
// with the bare names of the files that the wildcard pattern `fpath` (a
// folder ending in the separator, then a name with "*" and "?") matches, in
// the platform's order. Folders and entries named exactly "thumbs.db" are
// passed over; a file of 0 bytes is not listed but moved into `emptypath`,
// replacing a file of that name there, with the outcome ignored. Sizes come
// from the directory listing: no file is opened. A missing folder gives an
// empty list; nothing but the log line can fail.
void GetFileList(PacketList& fl, const std::u16string& fpath,
                 const std::u16string& emptypath);

}  // namespace veltra
