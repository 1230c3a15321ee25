#include "base/folders.h"

#include <vector>

#include "base/failure.h"
#include "platform/platform.h"

namespace veltra {

std::u16string_view ParentText(std::u16string_view text,
                               std::u16string_view separators) {
  const std::size_t last = text.find_last_of(separators);
  if (last == std::u16string_view::npos) return {};
  return text.substr(0, last + 1);
}

std::u16string TreePath(std::u16string_view text) {
  std::u16string path(text);
  for (char16_t& c : path) {
    if (c == u'\\') c = platform::kPathSeparator;
  }
  return path;
}

// The rule, walked iteratively so that memory stays linear in the length of
// the text (each level is a prefix of it, held by its length):
//   1. an empty text raises; 2. one trailing separator is dropped;
//   3. an existing folder is success; 4. a text shorter than three
//   characters, or its own parent, is created alone; 5. otherwise the parent
//   text first, then the folder, and a failed parent stops the walk.
bool ForceDirectories(std::u16string folder) {
  // The levels to create, from `folder` up, as lengths of `folder`.
  std::vector<std::size_t> missing;
  std::u16string level;
  for (std::size_t length = folder.size();;) {
    if (length == 0) throw EInOutError(u"Unable to create directory");
    // A root such as "/" keeps its separator: dropping it would leave no
    // text.
    if (length > 1 && folder[length - 1] == platform::kPathSeparator) {
      --length;
    }
    level.assign(folder, 0, length);
    if (platform::FolderExists(level)) break;
    missing.push_back(length);
    const std::size_t parent =
        ParentText(level, platform::kParentSeparators).size();
    if (length < 3 || parent == length) break;
    length = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    level.assign(folder, 0, *it);
    // Another process may have created it since it was looked at: a folder
    // that exists counts as created.
    if (platform::CreateOneFolder(level).failed() &&
        !platform::FolderExists(level)) {
      return false;
    }
  }
  return true;
}

}  // namespace veltra
