#include "base/folders.h"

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

bool ForceDirectories(std::u16string folder) {
  if (folder.empty()) throw EInOutError(u"Unable to create directory");
  // A root such as "/" keeps its separator: dropping it would leave no text.
  if (folder.size() > 1 && folder.back() == platform::kPathSeparator) {
    folder.pop_back();
  }
  if (platform::FolderExists(folder)) return true;
  const std::u16string_view parent =
      ParentText(folder, platform::kParentSeparators);
  if (folder.size() < 3 || parent == folder) {
    return platform::CreateOneFolder(folder);
  }
  return ForceDirectories(std::u16string(parent)) &&
         platform::CreateOneFolder(folder);
}

}  // namespace veltra
