#include "passes/file_list.h"

#include "base/console.h"
#include "base/failure.h"
#include "base/folders.h"

namespace veltra {

PassFolder::PassFolder(const platform::Folder& inbox, std::u16string_view sub)
    : inbox_(inbox),
      sub_(sub.empty() ? sub : sub.substr(0, sub.size() - 1)),
      text_(inbox.path() + std::u16string(sub)) {
  if (sub_.empty() || !inbox_.is_open()) return;
  platform::ErrorCode error;
  own_ = platform::Folder::OpenReal({inbox_, sub_}, error);
  // A file or special entry of that name is no folder to list, as a missing
  // one; only a link is refused with a line.
  refused_ = error.kind == platform::ErrorKind::kLinkOrSpecial &&
             platform::EntryIsLink({inbox_, sub_});
}

const platform::Folder& PassFolder::folder() const {
  return sub_.empty() ? inbox_ : own_;
}

const platform::Folder& PassFolder::Create() {
  if (sub_.empty() || own_.is_open() || refused_) return folder();
  platform::ErrorCode ignored;
  if (inbox_.is_open()) {
    // Unchecked: the open that follows finds the folder or not, whoever made
    // it.
    static_cast<void>(platform::CreateOneFolder({inbox_, sub_}));
    own_ = platform::Folder::OpenReal({inbox_, sub_}, ignored);
  } else if (ForceDirectories(text_)) {
    own_ = platform::Folder::OpenReal(text_, ignored);
  }
  return own_;
}

void GetFileList(PacketList& fl, std::vector<std::uint64_t>& sizes,
                 const PassFolder& listed, std::u16string_view wildcard,
                 const platform::Folder& empty, PassRecord& record) {
  ShowMsg(u"Getting file list  " + listed.text() + std::u16string(wildcard));
  fl.clear();
  sizes.clear();
  if (listed.refused()) {
    const std::u16string& text = listed.text();
    throw EFolderRefused(u"Folder \"" + text.substr(0, text.size() - 1) +
                         u"\" is a link: not read");
  }
  const platform::Folder& folder = listed.folder();
  platform::FileSearch search(folder, wildcard);
  platform::DirEntry entry;
  while (search.Next(entry)) {
    // Explorer's thumbnail cache is left alone even when it is empty.
    if (entry.is_folder || entry.name == u"thumbs.db") continue;
    if (entry.size > 0) {
      fl.push_back(entry.name);
      sizes.push_back(entry.size);
      record.Listed(entry.name, entry.size);
    } else {
      // An empty packet, or a link or special file with nothing to read, is
      // set aside so that no pass opens it; a move that fails is tried again
      // by the next listing.
      record.SetAside(
          entry.name, entry.is_regular,
          platform::SetAsideEntry({folder, entry.name}, {empty, entry.name})
              .ok());
    }
  }
}

}  // namespace veltra
