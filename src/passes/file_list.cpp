#include "passes/file_list.h"

#include "base/console.h"
#include "base/failure.h"
#include "platform/platform.h"

namespace veltra {

void GetFileList(PacketList& fl, const std::u16string& fpath,
                 const std::u16string& emptypath, PassRecord& record,
                 ListedFolder rule) {
  ShowMsg(u"Getting file list  " + fpath);
  fl.clear();
  // Up to and including the last separator; npos + 1 is 0, so a pattern
  // without a folder names files of the current folder.
  const std::u16string folder =
      fpath.substr(0, fpath.rfind(platform::kPathSeparator) + 1);
  if (rule == ListedFolder::kReal && folder.size() > 1) {
    // Without its separator, so that the look does not follow the link.
    const std::u16string named = folder.substr(0, folder.size() - 1);
    if (platform::EntryIsLink(named)) {
      throw EFolderRefused(u"Folder \"" + named + u"\" is a link: not read");
    }
  }
  platform::FileSearch search(fpath);
  platform::DirEntry entry;
  while (search.Next(entry)) {
    // Explorer's thumbnail cache is left alone even when it is empty.
    if (entry.is_folder || entry.name == u"thumbs.db") continue;
    if (entry.size > 0) {
      fl.push_back(entry.name);
      record.Listed(entry.name, entry.size);
    } else {
      // An empty packet, or a link or special file with nothing to read, is
      // set aside so that no pass opens it; a move that fails is tried again
      // by the next listing.
      record.SetAside(
          entry.name, entry.is_regular,
          platform::SetAsideEntry(folder + entry.name, emptypath + entry.name));
    }
  }
}

}  // namespace veltra
