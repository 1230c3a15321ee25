// Moves and renames on Windows, by name.
#include <string>

#include "platform/platform.h"
#include "platform/win32_internal.h"

namespace veltra::platform {
namespace {

// A name that can be moved as a regular file: it exists and is neither a
// folder nor a reparse point. A move by name moves a link itself, never
// what it names, so a swap after this look reads nothing through it.
bool IsPlainFile(const std::u16string& path) {
  const DWORD attributes = GetFileAttributesW(Wide(path));
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes &
          (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// Without MOVEFILE_COPY_ALLOWED a move to another volume fails.
bool MoveByName(const std::u16string& from, const std::u16string& to) {
  return MoveFileExW(Wide(from), Wide(to), MOVEFILE_REPLACE_EXISTING) != 0;
}

}  // namespace

bool MoveFileReplace(const Entry& from, const Entry& to) {
  const std::u16string source = from.Path();
  return IsPlainFile(source) && MoveByName(source, to.Path());
}

bool SetAsideEntry(const Entry& from, const Entry& to) {
  // MoveFileExW moves a reparse point itself.
  return MoveByName(from.Path(), to.Path());
}

bool RenameOver(const std::u16string& from, const std::u16string& to,
                ErrorCode& error) {
  if (MoveByName(from, to)) return true;
  error = LastError();
  return false;
}

bool Folder::MoveInto(const Entry& from, const std::u16string& name) const {
  return is_open() && MoveFileReplace(from, path_ + name);
}

}  // namespace veltra::platform
