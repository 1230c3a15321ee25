// Copies on POSIX: copy_file_range where the file systems allow it, reads
// and writes where they do not.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace veltra::platform {
namespace {

constexpr std::size_t kCopyBufferSize = std::size_t{64} * 1024;

// Copies `size` bytes from the start of `in` to the current position of
// `out`, in the kernel where the file systems allow it. The position of `in`
// stays at its start unless the copy had to be made by reads (`read_on`).
ErrorCode CopyContent(int in, int out, std::uint64_t size, bool& read_on) {
  bool in_kernel = true;
  read_on = false;
  off64_t copied = 0;
  std::vector<char> buffer;
  while (size > 0) {
    const std::size_t part = std::min<std::uint64_t>(size, SSIZE_MAX);
    ssize_t count = 0;
    if (in_kernel) {
      count = copy_file_range(in, &copied, out, nullptr, part, 0);
      // Some file systems (FUSE, network, /proc) copy nothing and report 0
      // as if at the end: only a read can tell.
      if (count == 0 ||
          (count < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                         errno == EOPNOTSUPP))) {
        // The reads go on from what was copied so far.
        in_kernel = false;
        read_on = true;
        if (lseek(in, copied, SEEK_SET) < 0) return LastError();
        continue;
      }
    } else {
      buffer.resize(kCopyBufferSize);
      count = read(in, buffer.data(), std::min(part, buffer.size()));
      std::size_t done = 0;
      const ErrorCode written =
          count > 0 ? WriteAll(out, buffer.data(),
                               static_cast<std::size_t>(count), done)
                    : ErrorCode{};
      if (written) return written;
    }
    if (count < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    // The source got shorter since its size was taken.
    if (count == 0) break;
    size -= static_cast<std::uint64_t>(count);
  }
  return {};
}

}  // namespace

Result CopyFileReplace(const Entry& from, const Entry& to, File* source) {
  ErrorCode error;
  struct stat source_info;
  const int opened = OpenEntry(Locate(from), O_RDONLY, source_info, error);
  if (opened < 0) return error;
  File input(opened);
  bool read_on = false;
  const ErrorCode copied = [&]() -> ErrorCode {
    const At target_path = Locate(to);
    struct stat target_info;
    // A file this creates needs neither a look nor emptying, and cannot be
    // the source.
    const bool expect_existing = targets_exist.load(std::memory_order_relaxed);
    int fd = -1;
    bool created = false;
    if (!expect_existing) {
      fd = OpenEntry(target_path, O_WRONLY | O_CREAT | O_EXCL, target_info,
                     error);
      created = fd >= 0;
    }
    if (!created && (expect_existing || error.native == EEXIST)) {
      fd = OpenEntry(target_path, O_WRONLY | O_CREAT, target_info, error);
    }
    const Descriptor target(fd);
    if (!target.valid()) return error;
    if (created) targets_exist.store(false, std::memory_order_relaxed);
    if (!created) {
      if (fstat(target.get(), &target_info) != 0) return LastError();
      // Opened without O_EXCL, a missing target was created: only one with
      // content was there before.
      targets_exist.store(target_info.st_size > 0, std::memory_order_relaxed);
      // A copy onto itself fails, as on Windows; emptying the target would
      // lose the file.
      if (SameFile(target_info, source_info)) return FromErrno(EINVAL);
      // Emptying a file that is already empty costs a flush on close on
      // ext4.
      if (target_info.st_size > 0) {
        if (const ErrorCode emptied = Empty(target.get())) return emptied;
      }
    }
    return CopyContent(opened, target.get(),
                       static_cast<std::uint64_t>(source_info.st_size),
                       read_on);
  }();
  if (source != nullptr && (!read_on || input.Seek(0).ok())) {
    *source = std::move(input);
  }
  return copied;
}

}  // namespace veltra::platform
