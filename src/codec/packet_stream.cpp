#include "codec/packet_stream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/failure.h"
#include "codec/adler32.h"
#include "platform/text.h"

namespace veltra {
namespace {

// The writer's zlib settings: a 32 KiB window, memory level 8.
constexpr int kWindowBits = 15;
constexpr int kMemoryLevel = 8;

// The codec's buffers start on page boundaries, and so does the memory that
// zlib takes for inflating. zlib copies the last 32 KiB of every chunk into
// its window; when source and destination lie a few bytes apart in page
// terms, each load of that copy waits on the stores just before it (4K
// aliasing), which cost about a tenth of the decoding speed.
constexpr std::align_val_t kPageAlignment{4096};

voidpf ZlibAlloc(voidpf /*opaque*/, uInt items, uInt size) {
  return ::operator new(static_cast<std::size_t>(items) * size, kPageAlignment,
                        std::nothrow);
}

void ZlibFree(voidpf /*opaque*/, voidpf address) {
  ::operator delete(address, kPageAlignment);
}

// zlib's own text for a result code, such as "data error".
std::u16string ZlibText(int result) { return Ascii(zError(result)); }

int CheckDeflate(int result) {
  if (result < 0) throw ECompressionError(ZlibText(result));
  return result;
}

// A prefix holds the content's length modulo 2^32.
constexpr std::uint64_t kPrefixModulus = std::uint64_t{1} << 32;

// A rest of whole multiples of 2^32 after `count` bytes is content that the
// prefix could not count; any other rest is not content.
bool OutgrowsPrefix(std::uint64_t rest) {
  return rest != 0 && rest % kPrefixModulus == 0;
}

}  // namespace

std::size_t ReadUpTo(ByteSource& source, unsigned char* data,
                     std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const std::size_t got = source.Read(data + done, size - done);
    if (got == 0) break;
    done += got;
  }
  return done;
}

void PageFree::operator()(unsigned char* address) const {
  ::operator delete(address, kPageAlignment);
}

PageBuffer NewPageBuffer(std::size_t size) {
  return PageBuffer(
      static_cast<unsigned char*>(::operator new(size, kPageAlignment)));
}

void WritePrefix(ByteSink& sink, std::uint64_t length) {
  const auto low = static_cast<std::uint32_t>(length);
  const unsigned char prefix[kPrefixSize] = {
      static_cast<unsigned char>(low), static_cast<unsigned char>(low >> 8),
      static_cast<unsigned char>(low >> 16),
      static_cast<unsigned char>(low >> 24)};
  sink.Write(prefix, kPrefixSize);
}

std::uint32_t ReadPrefix(ByteSource& source) {
  unsigned char prefix[kPrefixSize];
  if (ReadUpTo(source, prefix, kPrefixSize) != kPrefixSize) {
    throw EReadError(kReadError);
  }
  return static_cast<std::uint32_t>(prefix[0]) |
         static_cast<std::uint32_t>(prefix[1]) << 8 |
         static_cast<std::uint32_t>(prefix[2]) << 16 |
         static_cast<std::uint32_t>(prefix[3]) << 24;
}

Inflater::Inflater(ByteSource& source, std::uint64_t body_start)
    : source_(source),
      body_start_(body_start),
      input_end_(body_start),
      checksum_(kAdler32Start),
      input_(NewPageBuffer(kBodyBufferSize)) {
  stream_.zalloc = ZlibAlloc;
  stream_.zfree = ZlibFree;
  // Raw deflate data: the header and the trailer are taken here.
  const int result = inflateInit2(&stream_, -kWindowBits);
  if (result != Z_OK) throw EDecompressionError(ZlibText(result));
}

Inflater::~Inflater() { inflateEnd(&stream_); }

std::size_t Inflater::Produce(unsigned char* out, std::size_t size) {
  stream_.next_out = out;
  stream_.avail_out = static_cast<uInt>(size);
  asked_ = size;
  while (stream_.avail_out > 0 && !ended_) {
    if (stream_.avail_in == 0) {
      const std::size_t got = ReadUpTo(source_, input_.get(), kBodyBufferSize);
      if (got == 0) {
        // The body gave out; what zlib decoded from the bytes already read
        // (the rest of a long match) is still content.
        if (!DrainDecoded()) break;
        continue;
      }
      input_end_ += got;
      stream_.next_in = input_.get();
      stream_.avail_in = static_cast<uInt>(got);
    }
    TakeInput();
  }
  return size - stream_.avail_out;
}

// What one call of zlib's inflate does with the input in hand: the header,
// the deflate data and the trailer as far as they come. zlib tests the
// trailer in the call that ends the deflate data, even when that call filled
// the output.
void Inflater::TakeInput() {
  if (part_ == Part::kHeader) TakeHeader();
  if (part_ == Part::kDeflateData && stream_.avail_in > 0) {
    const int result = InflateData();
    if (result < 0) throw EDecompressionError(ZlibText(result));
  }
  if (part_ == Part::kTrailer) TakeTrailer();
}

bool Inflater::HoldFraming(std::size_t size) {
  const std::size_t taken =
      std::min<std::size_t>(size - framing_held_, stream_.avail_in);
  std::memcpy(framing_ + framing_held_, stream_.next_in, taken);
  framing_held_ += taken;
  stream_.next_in += taken;
  stream_.avail_in -= static_cast<uInt>(taken);
  return framing_held_ == size;
}

// zlib's checks of the two header bytes (CMF, FLG), made once both are in.
void Inflater::TakeHeader() {
  if (framing_held_ < 2) {
    if (!HoldFraming(2)) return;
    const unsigned method_and_window = framing_[0];
    const unsigned flags = framing_[1];
    // zlib's texts: "incorrect header check", "unknown compression method",
    // "invalid window size"; each is a data error.
    if ((method_and_window << 8 | flags) % 31 != 0 ||
        (method_and_window & 0x0F) != Z_DEFLATED ||
        (method_and_window >> 4) + 8 > kWindowBits) {
      throw EDecompressionError(ZlibText(Z_DATA_ERROR));
    }
  }
  // A preset dictionary: zlib takes its 4-byte id, then asks for the
  // dictionary. There is none to give: waiting for one would never end.
  constexpr unsigned kPresetDictionary = 0x20;
  if ((framing_[1] & kPresetDictionary) != 0) {
    if (HoldFraming(6)) throw EDecompressionError(ZlibText(Z_NEED_DICT));
    return;
  }
  part_ = Part::kDeflateData;
}

// One inflate call on the deflate data; its output goes into the checksum.
int Inflater::InflateData() {
  unsigned char* const from = stream_.next_out;
  const int result = inflate(&stream_, Z_NO_FLUSH);
  checksum_ = Adler32(checksum_, from,
                      static_cast<std::size_t>(stream_.next_out - from));
  if (result == Z_STREAM_END) {
    part_ = Part::kTrailer;
    framing_held_ = 0;
  }
  return result;
}

// The trailer, the content's Adler-32 most significant byte first, tested
// once all 4 bytes are in, as zlib tests it ("incorrect data check").
void Inflater::TakeTrailer() {
  if (!HoldFraming(4)) return;
  const std::uint32_t stored = static_cast<std::uint32_t>(framing_[0]) << 24 |
                               static_cast<std::uint32_t>(framing_[1]) << 16 |
                               static_cast<std::uint32_t>(framing_[2]) << 8 |
                               framing_[3];
  if (stored != checksum_) throw EDecompressionError(ZlibText(Z_DATA_ERROR));
  ended_ = true;
  // Whatever follows the stream is not content: leave it unread.
  if (stream_.avail_in > 0) {
    source_.Seek(input_end_ - stream_.avail_in);
    stream_.avail_in = 0;
  }
}

std::uint64_t Inflater::RunToEnd(unsigned char* scratch, std::size_t size) {
  std::uint64_t decoded = 0;
  while (!ended_) {
    const std::size_t produced = Produce(scratch, size);
    // Short of `size` without the stream's end: the body gave out.
    if (produced < size && !ended_) throw EReadError(kReadError);
    decoded += produced;
  }
  return decoded;
}

std::uint64_t Inflater::MeasureContent(unsigned char* scratch,
                                       std::size_t size) {
  Restart();
  const std::uint64_t length = RunToEnd(scratch, size);
  Restart();
  return length;
}

// One inflate call without input; whether it produced anything.
bool Inflater::DrainDecoded() {
  // The header and the trailer come only with input.
  if (part_ != Part::kDeflateData) return false;
  const uInt room = stream_.avail_out;
  const int result = InflateData();
  // Z_BUF_ERROR only says that nothing more can be done without input.
  if (result < 0 && result != Z_BUF_ERROR) {
    throw EDecompressionError(ZlibText(result));
  }
  return stream_.avail_out < room;
}

void Inflater::Restart() {
  inflateReset(&stream_);
  source_.Seek(body_start_);
  input_end_ = body_start_;
  stream_.avail_in = 0;
  ended_ = false;
  part_ = Part::kHeader;
  framing_held_ = 0;
  checksum_ = kAdler32Start;
}

namespace {

// The two halves of DecodeContent's buffer: the one to fill next, and the
// other once a half has been written.
class Halves {
 public:
  explicit Halves(unsigned char* buffer) : buffer_(buffer) {}
  unsigned char* current() const {
    return buffer_ + (second_ ? kWriteSize : 0);
  }
  void Written() { second_ = !second_; }

 private:
  unsigned char* const buffer_;
  bool second_ = false;
};

// Moves `count` bytes of content from the decoder to `sink`, or only decodes
// them when there is no sink, a half of the buffer (kChunksPerWrite chunks)
// at a time. zlib keeps a copy of the last 32 KiB of each call's output as
// its window: one call per write instead of per chunk saves most of that
// copying.
void CopyChunks(Inflater& inflater, std::uint64_t count, ByteSink* sink,
                Halves& halves) {
  while (count > 0) {
    unsigned char* const buffer = halves.current();
    // What a failure leaves is what one write a chunk leaves: every whole
    // chunk before it, and a failed write comes first.
    const auto write_whole_chunks = [&](std::size_t produced) {
      const std::size_t whole = produced / kChunkSize * kChunkSize;
      if (sink != nullptr && whole > 0) sink->Write(buffer, whole);
    };
    const auto size =
        static_cast<std::size_t>(std::min<std::uint64_t>(count, kWriteSize));
    std::size_t produced = 0;
    try {
      produced = inflater.Produce(buffer, size);
    } catch (...) {
      write_whole_chunks(inflater.produced());
      throw;
    }
    if (produced != size) {
      write_whole_chunks(produced);
      throw EReadError(kReadError);
    }
    if (sink != nullptr) {
      sink->Write(buffer, size);
      halves.Written();
    }
    count -= size;
  }
}

}  // namespace

void DecodeContent(Inflater& inflater, std::uint64_t count, ByteSink& sink,
                   unsigned char* buffer) {
  Halves halves(buffer);
  if (count == 0) count = inflater.MeasureContent(halves.current(), kWriteSize);
  // Content that an earlier decode has written already.
  std::uint64_t written = 0;
  for (;;) {
    CopyChunks(inflater, written, nullptr, halves);
    CopyChunks(inflater, count, &sink, halves);
    const std::uint64_t rest = inflater.RunToEnd(halves.current(), kWriteSize);
    // Content the prefix could not count: the second round writes it.
    if (!OutgrowsPrefix(rest)) return;
    inflater.Restart();
    written = count;
    count = rest;
  }
}

bool DecodeInto(Inflater& inflater, std::uint32_t size, unsigned char* out,
                unsigned char* scratch) {
  // Content that ends early is DecodeContent's short chunk.
  if (inflater.Produce(out, size) != size) throw EReadError(kReadError);
  return !OutgrowsPrefix(inflater.RunToEnd(scratch, kChunkSize));
}

void WriteContent(ByteSink& sink, const unsigned char* data, std::size_t size) {
  for (std::size_t done = 0; done < size; done += kWriteSize) {
    sink.Write(data + done, std::min(kWriteSize, size - done));
  }
}

Deflater::Deflater(ByteSink& sink)
    : sink_(sink), output_(NewPageBuffer(kBodyBufferSize)) {
  const int result =
      deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kWindowBits,
                   kMemoryLevel, Z_DEFAULT_STRATEGY);
  if (result != Z_OK) throw ECompressionError(ZlibText(result));
  stream_.next_out = output_.get();
  stream_.avail_out = kBodyBufferSize;
}

Deflater::~Deflater() { deflateEnd(&stream_); }

void Deflater::Feed(const unsigned char* data, std::size_t size) {
  stream_.next_in = data;
  stream_.avail_in = static_cast<uInt>(size);
  while (stream_.avail_in > 0) {
    CheckDeflate(deflate(&stream_, Z_NO_FLUSH));
    if (stream_.avail_out == 0) WriteOutput();
  }
}

void Deflater::Finish() {
  if (write_failed_) return;
  stream_.next_in = nullptr;
  stream_.avail_in = 0;
  for (;;) {
    if (stream_.avail_out == 0) WriteOutput();
    if (CheckDeflate(deflate(&stream_, Z_FINISH)) == Z_STREAM_END) break;
  }
  WriteOutput();
}

void Deflater::WriteOutput() {
  const std::size_t pending = kBodyBufferSize - stream_.avail_out;
  if (pending == 0) return;
  try {
    sink_.Write(output_.get(), pending);
  } catch (...) {
    write_failed_ = true;
    throw;
  }
  stream_.next_out = output_.get();
  stream_.avail_out = kBodyBufferSize;
}

void EncodeContent(ByteSource& source, std::uint64_t length,
                   Deflater& deflater) {
  const PageBuffer chunk = NewPageBuffer(kChunkSize);
  while (length > 0) {
    const auto size =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, kChunkSize));
    if (ReadUpTo(source, chunk.get(), size) != size) {
      throw EReadError(kReadError);
    }
    deflater.Feed(chunk.get(), size);
    length -= size;
  }
}

}  // namespace veltra
