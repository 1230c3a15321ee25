// The listing of one inbox folder, which every pass starts with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "passes/pass_context.h"
#include "passes/pass_record.h"
#include "platform/platform.h"

namespace veltra {

// The folder a pass lists, held for the pass: the inbox itself, or one of
// its sub-folders, opened relative to the held inbox without following a
// link (the inbox is the operator's choice; its sub-folders are written by
// producers and must be real folders). Everything the pass does inside it
// goes through folder().
class PassFolder {
 public:
  // `sub` is empty for the inbox itself, else a sub-folder's name ending in
  // the separator.
  PassFolder(const platform::Folder& inbox, std::u16string_view sub);

  // The held folder; closed when it is missing or was refused.
  const platform::Folder& folder() const;
  // The folder's text, ending in the separator: the inbox's text + `sub`.
  const std::u16string& text() const { return text_; }
  // Whether the sub-folder's entry is a link, which is not read.
  bool refused() const { return refused_; }
  // Creates a missing sub-folder, relative to the held inbox (by its text
  // when the inbox itself is missing, with every missing parent), and holds
  // it. Returns folder().
  const platform::Folder& Create();

 private:
  const platform::Folder& inbox_;
  std::u16string sub_;  // without its separator; empty for the inbox
  std::u16string text_;
  platform::Folder own_;
  bool refused_ = false;
};

// Writes "Getting file list  " + the folder's text + `wildcard` and replaces
// the contents of `fl` with the bare names of the files in it that
// `wildcard` ("*" and "?") matches, in the platform's order, and those of
// `sizes` with their sizes in bytes, one for each name. Folders (links to
// folders among them) and entries named exactly "thumbs.db" are passed over; a
// file of 0 bytes, and any entry that is not a regular file (a link, FIFO,
// socket or device), is not listed but moved itself into `empty`, replacing a
// file of that name there; such an entry is never opened. `record` takes down
// each packet listed and each entry set aside, with the move's outcome. An
// entry that cannot be looked at is left where it is, for a later run. Sizes
// come from the directory listing: no file is opened. A missing folder gives an
// empty list. A refused sub-folder is not read: after the log line,
// EFolderRefused `Folder "PATH" is a link: not read`. Nothing else but the log
// line can fail.
void GetFileList(PacketList& fl, std::vector<std::uint64_t>& sizes,
                 const PassFolder& listed, std::u16string_view wildcard,
                 const platform::Folder& empty, PassRecord& record);

}  // namespace veltra
