// Files by name on Windows: whether one exists or is a link, its identity,
// a fresh file beside another (veltra-pack), and removal.
#include <string>

#include "platform/platform.h"
#include "platform/text.h"
#include "platform/win32_internal.h"

namespace veltra::platform {
namespace {

// The volume and file index of the file at `path`, links followed; false
// when it cannot be opened for that.
bool IdentityOf(const std::u16string& path, BY_HANDLE_FILE_INFORMATION& info) {
  // No access asked for, every sharing granted: only the attributes are read,
  // so even a file open elsewhere without sharing can be looked at.
  const HANDLE handle = CreateFileW(
      Wide(path), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool known = GetFileInformationByHandle(handle, &info) != 0;
  CloseHandle(handle);
  return known;
}

}  // namespace

bool FileExists(const std::u16string& path) {
  ErrorCode ignored;
  return FileExists(path, ignored);
}

bool FileExists(const std::u16string& path, ErrorCode& error) {
  const DWORD attributes = GetFileAttributesW(Wide(path));
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  }
  const DWORD code = GetLastError();
  if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
    error = FromNative(code);
  }
  return false;
}

bool EntryIsLink(const Entry& path) {
  return IsReparsePoint(GetFileAttributesW(Wide(path.Path())));
}

bool EntryIdentity(const Entry& path, FileIdentity& identity) {
  const HANDLE handle = CreateFileW(
      Wide(path.Path()), 0,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool known = HandleIdentity(
      handle, path.folder() != nullptr ? path.folder()->volume_ : 0, identity);
  CloseHandle(handle);
  return known;
}

bool SameFile(const std::u16string& first, const std::u16string& second) {
  BY_HANDLE_FILE_INFORMATION a, b;
  return IdentityOf(first, a) && IdentityOf(second, b) &&
         a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
         a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

Result CreateFreshFile(const std::u16string& stem, std::u16string& path) {
  for (unsigned long number = 0;; ++number) {
    path = number == 0 ? stem : stem + Decimal(number);
    // CREATE_NEW fails on any entry of the name; a reparse point there is
    // not followed.
    const HANDLE handle = CreateFileW(
        Wide(path), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      CloseHandle(handle);
      return {};
    }
    const ErrorCode error = LastError();
    // A folder of the name gives ERROR_ACCESS_DENIED rather than
    // ERROR_FILE_EXISTS: any entry that is there takes the name.
    const bool taken =
        error.native == ERROR_FILE_EXISTS ||
        error.native == ERROR_ALREADY_EXISTS ||
        GetFileAttributesW(Wide(path)) != INVALID_FILE_ATTRIBUTES;
    if (!taken) return error;
  }
}

Result RemoveFile(const std::u16string& path) {
  return FromResult(DeleteFileW(Wide(path)));
}

}  // namespace veltra::platform
