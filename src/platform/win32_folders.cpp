// Folders on Windows: their creation, the search of their entries, and the
// folders held open without FILE_SHARE_DELETE.
#include <memory>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "platform/win32_internal.h"

namespace veltra::platform {
namespace {

// `path` without the separators at its end, but for a root ("C:\\"), which
// names another folder without its separator.
std::u16string FolderName(std::u16string path) {
  while (path.size() > 1 && path.back() == u'\\' &&
         path[path.size() - 2] != u':' && path[path.size() - 2] != u'\\') {
    path.pop_back();
  }
  return path;
}

std::u16string FolderText(std::u16string text) {
  if (text.empty() || text.back() != u'\\') text += u'\\';
  return text;
}

// FILE_LIST_DIRECTORY, a data access, makes the missing FILE_SHARE_DELETE
// bind others: an open of only attributes would not.
HANDLE OpenFolderHandle(const std::u16string& named, DWORD flags) {
  return CreateFileW(Wide(named), FILE_LIST_DIRECTORY,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

}  // namespace

bool FolderExists(const std::u16string& path) {
  const DWORD attributes = GetFileAttributesW(Wide(path));
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Result CreateOneFolder(const Entry& path) {
  return FromResult(CreateDirectoryW(Wide(path.Path()), nullptr));
}

struct FileSearch::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (handle != INVALID_HANDLE_VALUE) FindClose(handle);
  }

  HANDLE handle = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW data{};
  // FindFirstFileW delivers the first entry with the handle; it waits in
  // `data` for the first Next().
  bool first_pending = false;
};

FileSearch::FileSearch(const std::u16string& pattern)
    : state_(std::make_unique<State>()) {
  state_->handle = FindFirstFileW(Wide(pattern), &state_->data);
  state_->first_pending = state_->handle != INVALID_HANDLE_VALUE;
}

FileSearch::FileSearch(const Folder& folder, std::u16string_view wildcard)
    : state_(std::make_unique<State>()) {
  if (!folder.is_open()) return;
  state_->handle = FindFirstFileW(
      Wide(folder.path() + std::u16string(wildcard)), &state_->data);
  state_->first_pending = state_->handle != INVALID_HANDLE_VALUE;
}

FileSearch::~FileSearch() = default;

bool FileSearch::Next(DirEntry& entry) {
  if (state_->handle == INVALID_HANDLE_VALUE) return false;
  if (state_->first_pending) {
    state_->first_pending = false;
  } else if (!FindNextFileW(state_->handle, &state_->data)) {
    // ERROR_NO_MORE_FILES and any other error alike end the search.
    return false;
  }
  const WIN32_FIND_DATAW& data = state_->data;
  entry.name = FromWide(data.cFileName);
  entry.is_folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // A reparse point is no regular file, whatever size it shows.
  entry.is_regular = (data.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT |
                                               FILE_ATTRIBUTE_DEVICE)) == 0 &&
                     !entry.is_folder;
  entry.size = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
                   ? 0
                   : (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                         data.nFileSizeLow;
  return true;
}

Folder Folder::OpenReal(const Entry& path, ErrorCode& error) {
  const std::u16string named = FolderName(path.Path());
  std::u16string text = FolderText(named);
  // Wine shows a Unix link to a folder as a reparse point by name only, not
  // through the handle; Windows does both.
  const DWORD attributes = GetFileAttributesW(Wide(named));
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    error = LastError();
    return Folder(-1, text);
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      IsReparsePoint(attributes)) {
    error = LinkOrSpecial();
    return Folder(-1, text);
  }
  return Hold(reinterpret_cast<std::intptr_t>(
                  OpenFolderHandle(named, FILE_FLAG_OPEN_REPARSE_POINT)),
              std::move(text), true, error);
}

Folder Folder::OpenAsGiven(const std::u16string& path, ErrorCode& error) {
  // Made before the open, whose last error Hold reads.
  std::u16string text = FolderText(path);
  return Hold(
      reinterpret_cast<std::intptr_t>(OpenFolderHandle(FolderName(path), 0)),
      std::move(text), false, error);
}

Folder Folder::Hold(std::intptr_t opened, std::u16string text,
                    bool links_refused, ErrorCode& error) {
  const HANDLE handle = ToHandle(opened);
  if (handle == INVALID_HANDLE_VALUE) {
    error = LastError();
    return Folder(-1, std::move(text));
  }
  Folder folder(opened, text);
  const DWORD held = HandleAttributes(handle);
  if (held == INVALID_FILE_ATTRIBUTES ||
      (held & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (links_refused && IsReparsePoint(held))) {
    error = LinkOrSpecial();
    return Folder(-1, std::move(text));
  }
  // Left at 0 (asked of each file) when the volume does not say.
  VolumeSerial(handle, folder.volume_);
  return folder;
}

bool Folder::is_open() const noexcept { return handle_ != -1; }

bool Folder::StillAt(const Entry& entry) const {
  FileIdentity named;
  FileIdentity held;
  return is_open() && EntryIdentity(FolderName(entry.Path()), named) &&
         HandleIdentity(ToHandle(handle_), volume_, held) &&
         named.SameObject(held);
}

void Folder::Close() noexcept {
  if (handle_ == -1) return;
  CloseHandle(ToHandle(handle_));
  handle_ = -1;
}

}  // namespace veltra::platform
