// Moves and renames on Windows, by name.
#include <string>

#include "platform/platform.h"
#include "platform/win32_internal.h"

namespace veltra::platform {
namespace {

// Whether `path` can be moved as a regular file: it exists and is neither a
// folder nor a reparse point (kLinkOrSpecial). A move by name moves a link
// itself, never what it names, so a swap after this look reads nothing
// through it.
ErrorCode CheckPlainFile(const std::u16string& path) {
  const DWORD attributes = GetFileAttributesW(Wide(path));
  if (attributes == INVALID_FILE_ATTRIBUTES) return LastError();
  return (attributes &
          (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0
             ? ErrorCode{}
             : LinkOrSpecial();
}

// Without MOVEFILE_COPY_ALLOWED a move to another volume fails.
ErrorCode MoveByName(const std::u16string& from, const std::u16string& to) {
  return FromResult(
      MoveFileExW(Wide(from), Wide(to), MOVEFILE_REPLACE_EXISTING));
}

}  // namespace

Result MoveFileReplace(const Entry& from, const Entry& to) {
  const std::u16string source = from.Path();
  if (const ErrorCode refused = CheckPlainFile(source)) return refused;
  return MoveByName(source, to.Path());
}

Result SetAsideEntry(const Entry& from, const Entry& to) {
  // MoveFileExW moves a reparse point itself.
  return MoveByName(from.Path(), to.Path());
}

Result RenameOver(const std::u16string& from, const std::u16string& to) {
  return MoveByName(from, to);
}

Result Folder::MoveInto(const Entry& from, const std::u16string& name) const {
  if (!is_open()) return FromNative(ERROR_INVALID_HANDLE);
  return MoveFileReplace(from, path_ + name);
}

}  // namespace veltra::platform
