// Copies on Windows: CopyFileW, with the source held against a swap.
#include <string>

#include "platform/platform.h"
#include "platform/win32_internal.h"

namespace veltra::platform {

Result CopyFileReplace(const Entry& from_entry, const Entry& to_entry,
                       File* /*source*/) {
  const std::u16string from = from_entry.Path();
  const std::u16string to = to_entry.Path();
  // Held for reading without FILE_SHARE_DELETE, the source cannot be renamed
  // or replaced by a link until CopyFileW has read it by name.
  const Handle source(CreateFileW(
      Wide(from), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!source.valid()) return LastError();
  const DWORD attributes = HandleAttributes(source.get());
  if (attributes == INVALID_FILE_ATTRIBUTES) return LastError();
  if ((attributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return LinkOrSpecial();
  }
  // CopyFileW would write through a link at the target.
  if (IsReparsePoint(GetFileAttributesW(Wide(to)))) return LinkOrSpecial();
  return FromResult(CopyFileW(Wide(from), Wide(to), FALSE));
}

}  // namespace veltra::platform
