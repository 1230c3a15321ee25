// The packet codec (unit uCompress).
//
// A packet is a 4-byte size prefix followed by one zlib stream:
//
//   offset 0  4 bytes  content length modulo 2^32, little-endian
//   offset 4  ...      zlib stream (RFC 1950) holding the content
//
// The reader produces exactly `size` bytes of content; a stored 0 stands for
// the whole content (decoded once to learn its length, then again to copy it).
// Bytes after the end of the zlib stream are never content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace veltra {

// The body is read, and compressed output is written, in pieces of this size.
inline constexpr std::size_t kBodyBufferSize = 65536;
// Content moves between the codec and its files in chunks of this size.
inline constexpr std::size_t kChunkSize = 61440;

// A growable sequence of bytes with a current position. Reads and writes
// happen at the position and move it.
class MemoryStream {
 public:
  MemoryStream() = default;
  // A stream holding `bytes`, positioned at its start.
  explicit MemoryStream(std::string bytes) : bytes_(std::move(bytes)) {}

  // Copies up to `size` bytes from the position on; returns the count, 0 at
  // or past the end.
  std::size_t Read(void* data, std::size_t size);
  // Writes at the position, growing the stream (a gap left by a position past
  // the end is filled with zero bytes).
  void Write(const void* data, std::size_t size);
  // Sets the position, which may lie past the end.
  void Seek(std::size_t position) { position_ = position; }
  std::size_t Position() const { return position_; }
  std::size_t Size() const { return bytes_.size(); }
  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
  std::size_t position_ = 0;
};

enum class TextEncoding { kUtf8, kAnsi };

// A memory stream whose bytes are text in a known encoding.
class TextStream : public MemoryStream {
 public:
  explicit TextStream(TextEncoding encoding, std::string bytes = {})
      : MemoryStream(std::move(bytes)), encoding_(encoding) {}

  TextEncoding encoding() const { return encoding_; }
  // All the bytes decoded: UTF-8, or the system's ANSI code page.
  std::u16string Text() const;

 private:
  TextEncoding encoding_;
};

// Writes and reads packets. Stateless: one object may serve any number of
// calls.
class TCompress {
 public:
  // Writes the packet of file `inFile` to `OutFile`. Does nothing when
  // `inFile` does not exist. Every failure of the work is swallowed (the
  // packet is left as far as it got, its zlib stream finished); only a failed
  // write while finishing the stream is raised, as EWriteError "Stream write
  // error", once both files are closed.
  void CompressFile(const std::u16string& inFile,
                    const std::u16string& OutFile);

  // Writes the content of packet `inFile` to `OutFile`. Every failure is
  // raised as a plain Exception carrying the failure's message, after the
  // zlib state, `OutFile` and the packet have been released in that order.
  void DecompressFile(const std::u16string& inFile,
                      const std::u16string& OutFile);

  // The packet of all of `inFile` (read from its first byte; left at its
  // end), positioned at its end. Failures are raised in their own kinds.
  std::unique_ptr<MemoryStream> CompressStream(MemoryStream& inFile);

  // The content of the packet at `inFile`'s position, positioned at its end,
  // encoded UTF-8 when `utfdecode` is true and ANSI otherwise. `inFile` is
  // left after the zlib stream when its end was met, otherwise after the last
  // read made. Failures are raised in their own kinds.
  std::unique_ptr<TextStream> DecompressStream(TextStream& inFile,
                                               bool utfdecode);
};

}  // namespace veltra
