// The listing of one inbox folder, which every pass starts with.
#pragma once

#include <string>

#include "passes/pass_context.h"

namespace veltra {

// Whether the listed folder may be a link: the inbox folder itself is the
// operator's choice; its sub-folders are written by producers and must be
// real folders.
enum class ListedFolder { kAsGiven, kReal };

// Writes "Getting file list  " + `fpath` and replaces the contents of `fl`
// with the bare names of the files that the wildcard pattern `fpath` (a
// folder ending in the separator, then a name with "*" and "?") matches, in
// the platform's order. Folders (links to folders among them) and entries
// named exactly "thumbs.db" are passed over; a file of 0 bytes, and any
// entry that is not a regular file (a link, FIFO, socket or device), is not
// listed but moved itself into `emptypath`, replacing a file of that name
// there; such an entry is never opened. `record` takes down each packet
// listed and each entry set aside, with the move's outcome. An entry
// that cannot be looked at is left where it is, for a later run. Sizes come
// from the directory listing: no file is opened. A missing folder gives an
// empty list. With ListedFolder::kReal a folder that is a link is not read:
// after the log line, EFolderRefused `Folder "PATH" is a link: not read`.
// Nothing else but the log line can fail.
void GetFileList(PacketList& fl, const std::u16string& fpath,
                 const std::u16string& emptypath, PassRecord& record,
                 ListedFolder rule = ListedFolder::kAsGiven);

}  // namespace veltra
