// In-memory streams for the codec's stream operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "codec/packet_stream.h"

namespace veltra {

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

// A memory stream as the codec's byte source and sink.
class MemoryPort final : public ByteSource, public ByteSink {
 public:
  explicit MemoryPort(MemoryStream& stream) : stream_(stream) {}

  std::size_t Read(void* data, std::size_t size) override {
    return stream_.Read(data, size);
  }
  void Write(const void* data, std::size_t size) override {
    stream_.Write(data, size);
  }
  void Seek(std::uint64_t position) override {
    stream_.Seek(static_cast<std::size_t>(position));
  }

 private:
  MemoryStream& stream_;
};

}  // namespace veltra
