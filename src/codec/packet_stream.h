// The packet format as a stream core: the size prefix and the zlib loops over
// a byte source and a byte sink, without files. The file policy (touch step,
// share modes, messages, release order) is TCompress's.
//
//   offset 0  4 bytes  content length modulo 2^32, little-endian
//   offset 4  ...      zlib stream (RFC 1950) holding the content
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#define ZLIB_CONST  // input buffers are only read by zlib
#include <zlib.h>

namespace veltra {

// The body is read, and compressed output is written, in pieces of this size.
inline constexpr std::size_t kBodyBufferSize = 65536;
// Content moves between the codec and its files in chunks of this size.
inline constexpr std::size_t kChunkSize = 61440;
// Decoded content goes to its file in writes of up to this many whole chunks
// (983,040 bytes): the page cache takes large writes at nearly twice the
// speed of single chunks.
inline constexpr std::size_t kChunksPerWrite = 16;
inline constexpr std::size_t kPrefixSize = 4;

inline constexpr char16_t kReadError[] = u"Stream read error";
inline constexpr char16_t kWriteError[] = u"Stream write error";
inline constexpr char16_t kOutOfMemory[] = u"Out of memory";

// Where the codec's bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `size` bytes at the position, 0 only at the end of the data; a
  // read may come up short before the end. A failed read raises (EReadError,
  // or the source's own failure): it is never the end of the data.
  virtual std::size_t Read(void* data, std::size_t size) = 0;
  // Moves the position, or raises EReadError.
  virtual void Seek(std::uint64_t position) = 0;
};

// Reads until `size` bytes are in or the data end: a read may return fewer
// bytes than asked for before the end (network file systems do). Returns the
// count.
std::size_t ReadUpTo(ByteSource& source, unsigned char* data, std::size_t size);

// Where the codec's bytes go.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // All `size` bytes at the position, or EWriteError.
  virtual void Write(const void* data, std::size_t size) = 0;
};

// Memory on page boundaries: the codec's buffers and zlib's inflate state.
struct PageFree {
  void operator()(unsigned char* address) const;
};
using PageBuffer = std::unique_ptr<unsigned char, PageFree>;
PageBuffer NewPageBuffer(std::size_t size);

void WritePrefix(ByteSink& sink, std::uint64_t length);
// The 4 prefix bytes, read on after short reads; a packet too short to hold
// them raises EReadError.
std::uint32_t ReadPrefix(ByteSource& source);

// The decoder: inflates the body that starts at byte `body_start` of
// `source`, holding at most one read of kBodyBufferSize bytes (read on after
// short reads until it is full or the data end). zlib's failures are raised
// as EDecompressionError with zlib's text.
//
// It decodes as zlib's inflate with window bits 15 does, byte for byte and
// failure for failure, at the same reads: the stream's header and its
// Adler-32 trailer are checked here as zlib checks them, and the deflate data
// between them are inflated raw by zlib, so that the checksum is computed by
// the faster routine of adler32.h.
class Inflater {
 public:
  Inflater(ByteSource& source, std::uint64_t body_start);
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Content into `out` until `size` bytes are out, the stream ends or the
  // body gives out; returns the count.
  std::size_t Produce(unsigned char* out, std::size_t size);
  // How many bytes the last Produce put out, also when it raised.
  std::size_t produced() const { return asked_ - stream_.avail_out; }

  // Decodes the rest of the stream into `scratch` (`size` bytes, overwritten
  // again and again), which tests its Adler-32 trailer; returns the number of
  // content bytes decoded. A body that ends before the stream raises
  // EReadError.
  std::uint64_t RunToEnd(unsigned char* scratch, std::size_t size);

  // The length of the content, decoded from the body's first byte to the end
  // of the stream (RunToEnd). Leaves the decoder back at the body's first
  // byte.
  std::uint64_t MeasureContent(unsigned char* scratch, std::size_t size);

  // Starts again at the body's first byte.
  void Restart();

 private:
  // The parts of the stream, in their order.
  enum class Part { kHeader, kDeflateData, kTrailer };

  void TakeInput();
  void TakeHeader();
  // One inflate call: zlib's result.
  [[nodiscard]] int InflateData();
  void TakeTrailer();
  bool DrainDecoded();
  // Moves bytes of the input in hand to framing_ until it holds `size`;
  // whether it does.
  [[nodiscard]] bool HoldFraming(std::size_t size);

  ByteSource& source_;
  const std::uint64_t body_start_;
  std::uint64_t input_end_;  // the source's position after the bytes in hand
  bool ended_ = false;
  std::size_t asked_ = 0;  // the size of the last Produce
  Part part_ = Part::kHeader;
  // The header (with a dictionary's id) or the trailer, as far as it is in.
  unsigned char framing_[6] = {};
  std::size_t framing_held_ = 0;
  std::uint32_t checksum_ = 0;  // the Adler-32 of the content decoded so far
  const PageBuffer input_;
  z_stream stream_{};
};

// Writes `count` bytes of content from the decoder to `sink`, decoded in
// chunks of kChunkSize into `buffer` and written up to kChunksPerWrite whole
// chunks at a time; a count of 0 stands for the whole
// content. A failure writes the whole chunks decoded before it (a failed write
// wins over the failure), never a part of one: content that ends before `count`
// bytes raises EReadError, and nothing of the chunk that came up short is
// written. After the last byte the stream is decoded on to its end without
// writing anything more, so that damage anywhere in it, or a wrong trailer,
// fails with "data error", and a body that ends before the stream with
// EReadError. Content longer than `count` by a whole multiple of 2^32 (4 GiB or
// more behind a prefix that holds its length modulo 2^32) is written whole,
// from a second decode.
//
// `buffer` holds two halves of kChunksPerWrite chunks, filled in turn: after
// writing one half, DecodeContent touches only the other until its next
// write, so a sink may still be writing the half it was given last (the
// writes of a large packet overlap with its decoding that way). Its owner
// keeps it from packet to packet: a fresh buffer pays a page fault for every
// page that the content touches.
void DecodeContent(Inflater& inflater, std::uint64_t count, ByteSink& sink,
                   unsigned char* buffer);
// The content of one write, and half of DecodeContent's `buffer`.
inline constexpr std::size_t kWriteSize = kChunksPerWrite * kChunkSize;
inline constexpr std::size_t kDecodeBufferSize = 2 * kWriteSize;

// Decodes the content of a packet whose prefix holds `size` (not 0) into
// `out`, `size` bytes, and the stream on to its end. True when
// DecodeContent(inflater, size, ...) would write exactly these bytes and
// succeed; false when it would write more (content longer by whole multiples
// of 2^32). Its failures are DecodeContent's, raised without writing.
// `scratch` (kChunkSize bytes) takes the rest of the stream.
bool DecodeInto(Inflater& inflater, std::uint32_t size, unsigned char* out,
                unsigned char* scratch);

// Writes `size` bytes of decoded content to `sink` as DecodeContent writes
// them: up to kChunksPerWrite chunks a write, so that a failing write leaves
// what it would have left.
void WriteContent(ByteSink& sink, const unsigned char* data, std::size_t size);

// The encoder with the writer's settings (level -1, window bits 15, memory
// level 8, default strategy); its output goes to `sink` in pieces of
// kBodyBufferSize bytes. Failures are ECompressionError.
class Deflater {
 public:
  explicit Deflater(ByteSink& sink);
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  void Feed(const unsigned char* data, std::size_t size);
  // Ends the stream and writes the rest of the body. After a failed Feed the
  // stream holds what zlib took in so far; the rest of that input is gone.
  // After a failed write nothing more is written: the body already lacks
  // bytes, and the failed buffer written again would repeat those of it that
  // did get written.
  void Finish();

 private:
  void WriteOutput();

  ByteSink& sink_;
  const PageBuffer output_;
  bool write_failed_ = false;
  z_stream stream_{};
};

// Feeds the next `length` bytes of `source` to `deflater` in chunks; a
// source that gives out first raises EReadError.
void EncodeContent(ByteSource& source, std::uint64_t length,
                   Deflater& deflater);

}  // namespace veltra
