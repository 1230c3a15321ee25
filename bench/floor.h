// The floor of the benchmarks (Linux only): the steps that the program takes
// for a packet, with the same checks and in the same order, done the plainest
// way with POSIX calls and zlib, one packet after another, on one thread. The
// program is measured against it. It is run on good packets only, so it stops
// at the first failure instead of reporting it as the program would.
//
// What it keeps of the program's behaviour: an input is looked at without
// following a link, opened with O_NOFOLLOW | O_NONBLOCK and checked to be
// that same regular file (links and special files are never opened); a
// packet is decoded under a read lease, and a wish of another process to
// open it (the lease break) is looked at before every read and write; an
// output is opened without following a link and emptied only when it has
// content; every close of an output is checked; the stream is decoded to
// its end, so its trailer is always tested, and content longer than the
// prefix by whole multiples of 2^32 is written whole by a second decode.
// Reads of 65,536 bytes, one write a chunk of 61,440 bytes.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "codec/packet_stream.h"

namespace veltra::bench {

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

  // The close of an output: what did not reach the disk may show only here,
  // so a failed close is a failed write.
  void CloseOutput(const std::string& path) {
    if (close(std::exchange(fd_, -1)) != 0) Fail("close " + path);
  }

 private:
  int fd_;
};

inline void WriteAll(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) Fail("write failed");
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
}

// Console lines as the program writes them: each ended by CR LF, the lines
// of one call in one write.
inline void Show(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (const std::string_view line : lines) text.append(line).append("\r\n");
  WriteAll(STDOUT_FILENO, text.data(), text.size());
}

namespace detail {

// The descriptor whose lease another process wants broken, or -1.
inline volatile std::sig_atomic_t broken_lease = -1;

inline void NoteLeaseBreak(int /*signal*/, siginfo_t* info, void* /*context*/) {
  if (info->si_code == POLL_MSG) broken_lease = info->si_fd;
}

// Unhandled, the lease-break signal would end the process.
inline void CatchLeaseBreaks() {
  static const bool installed = [] {
    struct sigaction action = {};
    action.sa_sigaction = NoteLeaseBreak;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGIO, &action, nullptr) == 0;
  }();
  if (!installed) Fail("sigaction");
}

}  // namespace detail

// Opens the regular file `path` for reading: a link or special file is
// refused before it is opened, and a swap after the look by fstat.
inline Fd OpenInput(const std::string& path, struct stat& info) {
  struct stat entry;
  if (fstatat(AT_FDCWD, path.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(entry.st_mode)) {
    Fail("not a regular file: " + path);
  }
  Fd in(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0 || fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_dev != entry.st_dev || info.st_ino != entry.st_ino) {
    Fail("open " + path);
  }
  return in;
}

// A read lease on the packet's descriptor: refused while another process
// writes the file; where leases are not to be had, the packet is read
// without one.
inline void TakeReadLease(int fd, const std::string& path) {
  detail::CatchLeaseBreaks();
  detail::broken_lease = -1;
  fcntl(fd, F_SETSIG, SIGIO);
  if (fcntl(fd, F_SETLEASE, F_RDLCK) != 0 && errno == EAGAIN) {
    Fail("in use: " + path);
  }
}

inline void CheckLease(int fd) {
  if (detail::broken_lease == fd) Fail("another process wants the packet");
}

// Opens `path` for writing without following a link, created if missing; a
// file with content is emptied (an empty one is not truncated again: on ext4
// that costs a flush on close). `source`, if given, must not be that file.
inline Fd OpenOutput(const std::string& path, int access,
                     const struct stat* source = nullptr) {
  Fd out(open(path.c_str(),
              access | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  struct stat info;
  if (out.get() < 0 || fstat(out.get(), &info) != 0 ||
      (source != nullptr && info.st_dev == source->st_dev &&
       info.st_ino == source->st_ino) ||
      (info.st_size > 0 && ftruncate(out.get(), 0) != 0)) {
    Fail("create " + path);
  }
  return out;
}

// The packet's zlib stream, read from its descriptor after the 4-byte prefix.
class PacketDecoder {
 public:
  explicit PacketDecoder(int fd) : fd_(fd) {
    if (inflateInit(&stream_) != Z_OK) Fail("inflateInit");
  }
  ~PacketDecoder() { inflateEnd(&stream_); }
  PacketDecoder(const PacketDecoder&) = delete;
  PacketDecoder& operator=(const PacketDecoder&) = delete;

  // Content into `out` until `size` bytes are out or the stream ends;
  // returns the count.
  std::size_t Produce(unsigned char* out, std::size_t size) {
    stream_.next_out = out;
    stream_.avail_out = static_cast<uInt>(size);
    while (stream_.avail_out > 0 && !ended_) {
      if (stream_.avail_in == 0) {
        CheckLease(fd_);
        const ssize_t got = read(fd_, input_, sizeof input_);
        if (got <= 0) Fail("the body ends before its stream");
        stream_.next_in = input_;
        stream_.avail_in = static_cast<uInt>(got);
      }
      const int result = inflate(&stream_, Z_NO_FLUSH);
      if (result == Z_STREAM_END) {
        ended_ = true;
      } else if (result != Z_OK) {
        Fail(std::string("inflate: ") + zError(result));
      }
    }
    return size - stream_.avail_out;
  }

  // Decodes the rest of the stream into `scratch`, which tests its trailer;
  // returns the number of content bytes it held.
  std::uint64_t RunToEnd(unsigned char* scratch, std::size_t size) {
    std::uint64_t decoded = 0;
    while (!ended_) decoded += Produce(scratch, size);
    return decoded;
  }

  void Restart() {
    if (inflateReset(&stream_) != Z_OK ||
        lseek(fd_, kPrefixSize, SEEK_SET) < 0) {
      Fail("restart");
    }
    stream_.avail_in = 0;
    ended_ = false;
  }

 private:
  int fd_;
  z_stream stream_{};
  bool ended_ = false;
  unsigned char input_[kBodyBufferSize];
};

// Moves `count` bytes of content from `decoder` to `out`, a chunk a write,
// or only decodes them when `out` is -1.
inline void MoveContent(PacketDecoder& decoder, std::uint64_t count, int out,
                        int packet, unsigned char* chunk) {
  while (count > 0) {
    const auto size =
        static_cast<std::size_t>(std::min<std::uint64_t>(count, kChunkSize));
    if (decoder.Produce(chunk, size) != size) Fail("the content ends early");
    if (out >= 0) {
      CheckLease(packet);
      WriteAll(out, chunk, size);
    }
    count -= size;
  }
}

// The steps of DecompressFile: touch the target, open the packet under a
// read lease, read the prefix, create the target, decode. Returns the size
// of the target, taken from its descriptor before its close.
inline std::uint64_t FloorDecompress(const std::string& packet,
                                     const std::string& target) {
  {
    // The touch: an existing file keeps its content, a missing one is made.
    const Fd touched(
        open(target.c_str(),
             O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (touched.get() < 0) Fail("touch " + target);
  }
  struct stat info;
  const Fd in = OpenInput(packet, info);
  TakeReadLease(in.get(), packet);
  unsigned char prefix[kPrefixSize];
  CheckLease(in.get());
  if (read(in.get(), prefix, kPrefixSize) != kPrefixSize) {
    Fail("read " + packet);
  }
  std::uint64_t count = prefix[0] | prefix[1] << 8 | prefix[2] << 16 |
                        static_cast<std::uint32_t>(prefix[3]) << 24;
  Fd out = OpenOutput(target, O_RDWR);
  {
    static unsigned char chunk[kChunkSize];
    PacketDecoder decoder(in.get());
    // A prefix of 0 stands for the whole content, measured first.
    if (count == 0) {
      count = decoder.RunToEnd(chunk, sizeof chunk);
      decoder.Restart();
    }
    std::uint64_t written = 0;
    for (;;) {
      MoveContent(decoder, written, -1, in.get(), chunk);
      MoveContent(decoder, count, out.get(), in.get(), chunk);
      const std::uint64_t rest = decoder.RunToEnd(chunk, sizeof chunk);
      // Whole multiples of 2^32 are content that the prefix could not count.
      if (rest == 0 || rest % (std::uint64_t{1} << 32) != 0) break;
      decoder.Restart();
      written = count;
      count = rest;
    }
  }
  if (fstat(out.get(), &info) != 0) Fail("size of " + target);
  out.CloseOutput(target);
  return static_cast<std::uint64_t>(info.st_size);
}

// The packet copy of the passes: the kernel copies, the target replaced.
inline void FloorCopy(const std::string& from, const std::string& to) {
  struct stat info;
  const Fd in = OpenInput(from, info);
  Fd out = OpenOutput(to, O_WRONLY, &info);
  for (off_t left = info.st_size; left > 0;) {
    const ssize_t count = copy_file_range(in.get(), nullptr, out.get(), nullptr,
                                          static_cast<std::size_t>(left), 0);
    if (count <= 0) Fail("copy " + from);
    left -= count;
  }
  out.CloseOutput(to);
}

// Whether `copy` is a regular file of the size of `original`.
inline bool IsWholeCopy(const std::string& copy, const std::string& original) {
  struct stat a, b;
  return fstatat(AT_FDCWD, copy.c_str(), &a, AT_SYMLINK_NOFOLLOW) == 0 &&
         fstatat(AT_FDCWD, original.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(a.st_mode) && a.st_size == b.st_size;
}

// Moves the regular file `from` to `to` while no other process has it open
// (a write lease is granted only then); a link or special file is moved as
// the entry it is, without being opened.
inline void MoveAside(const std::string& from, const std::string& to) {
  struct stat entry;
  if (fstatat(AT_FDCWD, from.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    Fail("look at " + from);
  }
  std::optional<Fd> held;
  if (S_ISREG(entry.st_mode)) {
    struct stat info;
    held.emplace(OpenInput(from, info));
    if (fcntl(held->get(), F_SETLEASE, F_WRLCK) != 0 && errno == EAGAIN) {
      Fail("in use: " + from);
    }
  }
  if (rename(from.c_str(), to.c_str()) != 0) Fail("move " + from);
}

}  // namespace veltra::bench
