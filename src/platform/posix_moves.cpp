// Moves and renames on POSIX, a regular file held by a write lease while
// it is moved.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace veltra::platform {
namespace {

// Renames the regular file `from` to `to`. Windows refuses to move a file that
// another process has open. A write lease is granted only while nobody else has
// the file open, and until the close it makes other opens wait or fail. Where
// leases are not to be had (not the owner, a file system without them) the
// rename goes ahead; a link or special file is never opened, and refused.
ErrorCode MoveRegular(const At& from, const At& to) {
  ErrorCode error;
  struct stat info;
  const Descriptor held(OpenEntry(from, O_RDONLY, info, error));
  if (held.valid()) {
    if (fcntl(held.get(), F_SETLEASE, F_WRLCK) != 0 && errno == EAGAIN) {
      return LeaseRefused(EAGAIN);
    }
  } else if (error.kind == ErrorKind::kLinkOrSpecial ||
             error.kind == ErrorKind::kSharingViolation) {
    return error;
  }
  return FromStatus(
      renameat(from.folder, from.name.c_str(), to.folder, to.name.c_str()));
}

}  // namespace

Result MoveFileReplace(const Entry& from, const Entry& to) {
  return MoveRegular(Locate(from), Locate(to));
}

Result SetAsideEntry(const Entry& from, const Entry& to) {
  const At source = Locate(from);
  const At target = Locate(to);
  struct stat entry;
  if (fstatat(source.folder, source.name.c_str(), &entry,
              AT_SYMLINK_NOFOLLOW) != 0) {
    return LastError();
  }
  if (S_ISREG(entry.st_mode)) return MoveRegular(source, target);
  // renameat moves a link itself and opens nothing.
  return FromStatus(renameat(source.folder, source.name.c_str(), target.folder,
                             target.name.c_str()));
}

Result RenameOver(const std::u16string& from, const std::u16string& to) {
  return FromStatus(rename(Native(from).c_str(), Native(to).c_str()));
}

Result Folder::MoveInto(const Entry& from, const std::u16string& name) const {
  if (!is_open()) return FromErrno(EBADF);
  return MoveRegular(Locate(from), {static_cast<int>(handle_), Native(name)});
}

}  // namespace veltra::platform
