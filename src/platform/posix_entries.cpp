// Files by name on POSIX: whether one exists or is a link, its identity,
// a fresh file beside another (veltra-pack), and removal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/platform.h"
#include "platform/posix_internal.h"
#include "platform/text.h"

namespace veltra::platform {

bool FileExists(const std::u16string& path) {
  ErrorCode ignored;
  return FileExists(path, ignored);
}

bool FileExists(const std::u16string& path, ErrorCode& error) {
  struct stat info;
  if (stat(Native(path).c_str(), &info) == 0) return !S_ISDIR(info.st_mode);
  // A missing entry, or a file where a folder of the path should be.
  if (errno != ENOENT && errno != ENOTDIR) error = LastError();
  return false;
}

bool EntryIsLink(const Entry& path) {
  const At at = Locate(path);
  struct stat info;
  return fstatat(at.folder, at.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(info.st_mode);
}

bool EntryIdentity(const Entry& path, FileIdentity& identity) {
  const At at = Locate(path);
  struct stat info;
  if (fstatat(at.folder, at.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  identity = IdentityOf(info);
  return true;
}

bool SameFile(const std::u16string& first, const std::u16string& second) {
  struct stat a, b;
  return stat(Native(first).c_str(), &a) == 0 &&
         stat(Native(second).c_str(), &b) == 0 && SameFile(a, b);
}

Result CreateFreshFile(const std::u16string& stem, std::u16string& path) {
  for (unsigned long number = 0;; ++number) {
    path = number == 0 ? stem : stem + Decimal(number);
    // O_EXCL fails on any entry of the name, a dangling link included, and
    // never creates through a link.
    const int fd =
        open(Native(path).c_str(),
             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      close(fd);
      return {};
    }
    if (errno != EEXIST) return LastError();
  }
}

Result RemoveFile(const std::u16string& path) {
  return FromStatus(unlink(Native(path).c_str()));
}

}  // namespace veltra::platform
