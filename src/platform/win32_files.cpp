// Open files on Windows: the open as File::Open promises, share modes, and
// the calls on an open handle.
#include "platform/win32_internal.h"
// After windows.h, which the shared header includes.
#include <winternl.h>

#include <algorithm>
#include <string>
#include <utility>

#include "platform/platform.h"

namespace veltra::platform {
namespace {

DWORD ShareMode(Sharing sharing) {
  switch (sharing) {
    case Sharing::kNone:
      break;
    case Sharing::kRead:
      return FILE_SHARE_READ;
    case Sharing::kAll:
      return FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  }
  return 0;
}

// The file index, as GetFileInformationByHandle gives it, without its
// question about the volume.
bool FileIndex(HANDLE handle, std::uint64_t& index) {
  IO_STATUS_BLOCK status;
  FILE_INTERNAL_INFORMATION info;
  if (NtQueryInformationFile(handle, &status, &info, sizeof info,
                             FileInternalInformation) < 0) {
    return false;
  }
  index = static_cast<std::uint64_t>(info.IndexNumber.QuadPart);
  return true;
}

}  // namespace

// Writes all of `data`, going on after short writes. Returns 0 or the error;
// `done` counts the bytes written either way.
ErrorCode WriteAll(HANDLE handle, const void* data, std::size_t size,
                   std::size_t& done) {
  const char* bytes = static_cast<const char*>(data);
  done = 0;
  while (done < size) {
    const DWORD part =
        static_cast<DWORD>(std::min<std::size_t>(size - done, MAXDWORD));
    DWORD written = 0;
    if (!WriteFile(handle, bytes + done, part, &written, nullptr)) {
      return LastError();
    }
    // A successful write of nothing would loop for ever.
    if (written == 0) return FromNative(ERROR_WRITE_FAULT);
    done += written;
  }
  return {};
}

bool IsReparsePoint(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The attributes of an open handle; INVALID_FILE_ATTRIBUTES on failure.
// FileAttributeTagInfo asks the file alone: GetFileInformationByHandle also
// asks for the volume's serial number, which costs Wine a round trip to its
// mount manager (milliseconds against microseconds).
DWORD HandleAttributes(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO info;
  return GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info,
                                      sizeof info)
             ? info.FileAttributes
             : INVALID_FILE_ATTRIBUTES;
}

static_assert(sizeof(std::intptr_t) == sizeof(HANDLE));

// The volume's serial number, as GetFileInformationByHandle gives it. Wine
// answers it through its mount manager, another process (milliseconds), so
// a held folder asks once for all of its files.
bool VolumeSerial(HANDLE handle, std::uint64_t& volume) {
  DWORD serial = 0;
  if (!GetVolumeInformationByHandleW(handle, nullptr, 0, &serial, nullptr,
                                     nullptr, nullptr, 0)) {
    return false;
  }
  volume = serial;
  return true;
}

// `volume` is the file's volume serial number when known, or 0.
bool HandleIdentity(HANDLE handle, std::uint64_t volume,
                    FileIdentity& identity) {
  FILE_BASIC_INFO times;
  FILE_STANDARD_INFO standard;
  std::uint64_t file = 0;
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &times,
                                    sizeof times) ||
      !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard,
                                    sizeof standard) ||
      !FileIndex(handle, file) ||
      (volume == 0 && !VolumeSerial(handle, volume))) {
    return false;
  }
  identity = {volume, file,
              static_cast<std::uint64_t>(standard.EndOfFile.QuadPart),
              times.LastWriteTime.QuadPart, times.ChangeTime.QuadPart};
  return true;
}

File File::Open(const Entry& entry, Access access, Sharing sharing,
                Disposition disposition, ErrorCode& error) {
  const std::u16string path = entry.Path();
  DWORD desired = 0;
  switch (access) {
    case Access::kRead:
      desired = GENERIC_READ;
      break;
    case Access::kWrite:
      desired = GENERIC_WRITE;
      break;
    case Access::kReadWrite:
      desired = GENERIC_READ | GENERIC_WRITE;
      break;
  }
  // CREATE_ALWAYS would replace a reparse point itself; refused instead, as
  // one met by the open is. The other disposition opens a reparse point
  // itself, and the handle shows it.
  if (disposition == Disposition::kCreateAlways &&
      IsReparsePoint(GetFileAttributesW(Wide(path)))) {
    error = LinkOrSpecial();
    return File();
  }
  const HANDLE handle = CreateFileW(
      Wide(path), desired, ShareMode(sharing), nullptr,
      disposition == Disposition::kCreateAlways ? CREATE_ALWAYS : OPEN_EXISTING,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = LastError();
    // A link to a folder fails the open as a folder would; it is still
    // refused as a link.
    if (IsReparsePoint(GetFileAttributesW(Wide(path)))) error = LinkOrSpecial();
    return File();
  }
  File file(reinterpret_cast<std::intptr_t>(handle),
            entry.folder() != nullptr ? entry.folder()->volume_ : 0);
  // A device such as NUL has no file information; it is no reparse point.
  const DWORD attributes = HandleAttributes(handle);
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    error = LinkOrSpecial();
    return File();
  }
  return file;
}

Result File::Touch(const std::u16string& path, File& /*opened*/,
                   bool& created) {
  created = false;
  // One open: OPEN_ALWAYS keeps an existing file's content and creates a
  // missing one, and opens a reparse point itself, which the handle then
  // shows; a folder of the name fails with ERROR_ACCESS_DENIED, as an open
  // of either kind would.
  const Handle file(CreateFileW(
      Wide(path), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr));
  if (!file.valid()) return LastError();
  // A file this open created is a new plain file: only one that was there
  // can be a link.
  if (GetLastError() != ERROR_ALREADY_EXISTS) return {};
  const DWORD attributes = HandleAttributes(file.get());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return LinkOrSpecial();
  }
  return {};
}

Result File::HoldAlone(const std::u16string& path) {
  // A share mode is fixed at the open, and this handle would conflict with
  // one of share mode 0: it goes first. The file stays where it was.
  const std::uint64_t volume = volume_;
  Release();
  ErrorCode error;
  *this = Open(path, Access::kRead, Sharing::kNone, Disposition::kOpenExisting,
               error);
  volume_ = volume;
  return error;
}

Result File::MakeEmpty() {
  if (const Result moved = Seek(0); moved.failed()) return moved;
  return FromResult(SetEndOfFile(ToHandle(handle_)));
}

bool File::is_open() const noexcept { return handle_ != -1; }

std::size_t File::Read(void* data, std::size_t size, ErrorCode& error) {
  DWORD read = 0;
  if (!ReadFile(ToHandle(handle_), data,
                static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD)),
                &read, nullptr)) {
    error = LastError();
    return 0;
  }
  return read;
}

Result File::Write(const void* data, std::size_t size) {
  std::size_t done = 0;
  return WriteAll(ToHandle(handle_), data, size, done);
}

Result File::GetSize(std::uint64_t& size) {
  LARGE_INTEGER length;
  if (!GetFileSizeEx(ToHandle(handle_), &length)) return LastError();
  size = static_cast<std::uint64_t>(length.QuadPart);
  return {};
}

Result File::Seek(std::uint64_t offset) {
  LARGE_INTEGER distance;
  distance.QuadPart = static_cast<LONGLONG>(offset);
  return FromResult(
      SetFilePointerEx(ToHandle(handle_), distance, nullptr, FILE_BEGIN));
}

ErrorCode File::Contended() const noexcept { return {}; }

bool File::Identity(FileIdentity& identity) const {
  return HandleIdentity(ToHandle(handle_), volume_, identity);
}

Result File::Close() {
  if (handle_ == -1) return {};
  return FromResult(CloseHandle(ToHandle(std::exchange(handle_, -1))));
}

}  // namespace veltra::platform
