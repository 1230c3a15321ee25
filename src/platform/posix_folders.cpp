// Folders on POSIX: their creation, the search of their entries, and the
// folders held open by descriptor.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "platform/posix_internal.h"
#include "platform/utf8.h"
#include "platform/wildcard.h"

namespace veltra::platform {
namespace {

// `text` with the separator at its end that a folder's text carries.
std::u16string FolderText(std::u16string text) {
  if (text.empty() || text.back() != u'/') text += u'/';
  return text;
}

}  // namespace

bool FolderExists(const std::u16string& path) {
  return IsFolder(AT_FDCWD, Native(path).c_str());
}

Result CreateOneFolder(const Entry& path) {
  const At at = Locate(path);
  return FromStatus(mkdirat(at.folder, at.name.c_str(), 0777));
}

struct FileSearch::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (folder != nullptr) closedir(folder);
  }

  DIR* folder = nullptr;
  std::u16string wildcard;
};

FileSearch::FileSearch(const std::u16string& pattern)
    : state_(std::make_unique<State>()) {
  const std::size_t cut = pattern.rfind(u'/');
  // The folder text keeps its separator, so that the root stays "/".
  const std::u16string folder =
      cut == std::u16string::npos ? u"." : pattern.substr(0, cut + 1);
  state_->wildcard =
      cut == std::u16string::npos ? pattern : pattern.substr(cut + 1);
  state_->folder = opendir(Native(folder).c_str());
}

FileSearch::FileSearch(const Folder& folder, std::u16string_view wildcard)
    : state_(std::make_unique<State>()) {
  state_->wildcard = wildcard;
  if (!folder.is_open()) return;
  // The held descriptor is O_PATH, which cannot be read: "." through it is
  // the same folder, opened for reading.
  const int fd = openat(static_cast<int>(folder.native_handle()), ".",
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  state_->folder = fdopendir(fd);
  if (state_->folder == nullptr) close(fd);
}

FileSearch::~FileSearch() = default;

bool FileSearch::Next(DirEntry& entry) {
  if (state_->folder == nullptr) return false;
  const int folder_fd = dirfd(state_->folder);
  // The end of the folder and an error of readdir alike end the search.
  while (const dirent* item = readdir(state_->folder)) {
    std::u16string name = DecodeUtf8(item->d_name);
    if (!MatchesWildcard(state_->wildcard, name)) continue;
    struct stat info;
    // A failed look is no size: the entry waits for a later search.
    if (fstatat(folder_fd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    bool folder = S_ISDIR(info.st_mode);
    if (S_ISLNK(info.st_mode)) {
      struct stat target;
      folder = fstatat(folder_fd, item->d_name, &target, 0) == 0 &&
               S_ISDIR(target.st_mode);
    }
    entry.name = std::move(name);
    entry.is_folder = folder;
    // Folders are listed with size 0, as on Windows, and so is every other
    // entry that is not a regular file: it has no content to read.
    entry.size =
        S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
    entry.is_regular = S_ISREG(info.st_mode);
    return true;
  }
  return false;
}

Folder Folder::OpenReal(const Entry& path, ErrorCode& error) {
  std::u16string text = FolderText(path.Path());
  At at = Locate(path);
  // A trailing separator would make the lookup follow a link.
  while (at.name.size() > 1 && at.name.back() == '/') at.name.pop_back();
  struct stat entry;
  if (fstatat(at.folder, at.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    error = OpenError(errno, at, Disposition::kOpenExisting);
    return Folder(-1, text);
  }
  if (!S_ISDIR(entry.st_mode)) {
    error = LinkOrSpecial();
    return Folder(-1, text);
  }
  // O_PATH needs no read right on the folder, and the *at calls take it.
  const int fd = openat(at.folder, at.name.c_str(),
                        O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = errno == ELOOP || errno == ENOTDIR ? LinkOrSpecial() : LastError();
    return Folder(-1, text);
  }
  struct stat opened;
  if (fstat(fd, &opened) != 0 || !S_ISDIR(opened.st_mode) ||
      !SameFile(entry, opened)) {
    error = LinkOrSpecial();
    close(fd);
    return Folder(-1, text);
  }
  return Folder(fd, std::move(text));
}

Folder Folder::OpenAsGiven(const std::u16string& path, ErrorCode& error) {
  std::u16string text = FolderText(path);
  const int fd = open(Native(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = LastError();
    return Folder(-1, text);
  }
  return Folder(fd, std::move(text));
}

bool Folder::is_open() const noexcept { return handle_ != -1; }

bool Folder::StillAt(const Entry& entry) const {
  const At at = Locate(entry);
  struct stat named;
  struct stat held;
  return is_open() &&
         fstatat(at.folder, at.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) ==
             0 &&
         fstat(static_cast<int>(handle_), &held) == 0 &&
         S_ISDIR(named.st_mode) && SameFile(named, held);
}

void Folder::Close() noexcept {
  if (handle_ == -1) return;
  close(static_cast<int>(handle_));
  handle_ = -1;
}

}  // namespace veltra::platform
