// The floor of the benchmarks (Linux only): the file steps that the rules ask
// of the program, done with plain POSIX calls and zlib, with nothing else
// around them. The program is measured against it.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "codec/compress.h"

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
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

inline void WriteAll(int fd, const void* data, std::size_t size) {
  if (write(fd, data, size) != static_cast<ssize_t>(size)) Fail("write failed");
}

// Opens `path` for writing, created if missing; a file with content is
// emptied (an empty one is not truncated again: on ext4 that costs a flush
// on close).
inline int CreateAlways(const std::string& path, int flags) {
  struct stat info;
  const int fd = open(path.c_str(), flags | O_CREAT, 0666);
  if (fd < 0 || fstat(fd, &info) != 0 ||
      (info.st_size > 0 && ftruncate(fd, 0) != 0)) {
    Fail("create " + path);
  }
  return fd;
}

// The file steps of DecompressFile, the checksum test included.
inline void FloorDecompress(const std::string& packet,
                            const std::string& target) {
  struct stat info;
  {
    const bool exists = stat(target.c_str(), &info) == 0;
    const Fd touch(exists ? open(target.c_str(), O_RDWR)
                          : open(target.c_str(), O_WRONLY | O_CREAT, 0666));
    if (touch.get() < 0) Fail("touch " + target);
  }
  const Fd in(open(packet.c_str(), O_RDONLY));
  unsigned char prefix[4];
  if (in.get() < 0 || read(in.get(), prefix, 4) != 4) Fail("read " + packet);
  const std::uint32_t size = prefix[0] | prefix[1] << 8 | prefix[2] << 16 |
                             static_cast<std::uint32_t>(prefix[3]) << 24;
  const Fd out(CreateAlways(target, O_RDWR));
  z_stream z{};
  if (inflateInit(&z) != Z_OK) Fail("inflateInit");
  static unsigned char input[veltra::kBodyBufferSize];
  static unsigned char chunk[veltra::kChunkSize];
  int result = Z_OK;
  for (std::uint64_t left = size; left > 0;) {
    const auto wanted =
        static_cast<uInt>(std::min<std::uint64_t>(left, veltra::kChunkSize));
    z.next_out = chunk;
    z.avail_out = wanted;
    while (z.avail_out > 0) {
      if (z.avail_in == 0) {
        const ssize_t got = read(in.get(), input, sizeof input);
        if (got <= 0) Fail("body ends early");
        z.next_in = input;
        z.avail_in = static_cast<uInt>(got);
      }
      result = inflate(&z, Z_NO_FLUSH);
      if (result < 0 || result == Z_NEED_DICT) Fail("inflate");
      if (result == Z_STREAM_END) break;
    }
    if (z.avail_out != 0) Fail("stream ends early");
    WriteAll(out.get(), chunk, wanted);
    left -= wanted;
  }
  // The rest of the stream, decoded without being written: its trailer is
  // tested. For a packet whose prefix is right that is the end-of-block code
  // and the four bytes of the checksum, in hand or in one more read.
  while (result != Z_STREAM_END) {
    if (z.avail_in == 0) {
      const ssize_t got = read(in.get(), input, sizeof input);
      if (got <= 0) Fail("body ends early");
      z.next_in = input;
      z.avail_in = static_cast<uInt>(got);
    }
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    result = inflate(&z, Z_NO_FLUSH);
    if (result < 0 || result == Z_NEED_DICT) Fail("inflate");
  }
  inflateEnd(&z);
}

// The packet copy of the passes: the kernel copies, the target replaced.
inline void FloorCopy(const std::string& from, const std::string& to) {
  const Fd in(open(from.c_str(), O_RDONLY));
  struct stat info;
  if (in.get() < 0 || fstat(in.get(), &info) != 0) Fail("copy " + from);
  const Fd out(CreateAlways(to, O_WRONLY));
  for (off_t left = info.st_size; left > 0;) {
    const ssize_t count =
        copy_file_range(in.get(), nullptr, out.get(), nullptr, left, 0);
    if (count <= 0) Fail("copy " + from);
    left -= count;
  }
}

}  // namespace veltra::bench
