#include "codec/compress.h"

// Input buffers are only read by zlib.
#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/platform.h"
#include "platform/utf8.h"
#include "run/failure.h"

namespace veltra {
namespace {

constexpr std::size_t kPrefixSize = 4;
// The writer's zlib settings: a 32 KiB window, memory level 8.
constexpr int kWindowBits = 15;
constexpr int kMemoryLevel = 8;

constexpr char16_t kReadError[] = u"Stream read error";
constexpr char16_t kWriteError[] = u"Stream write error";
constexpr char16_t kOutOfMemory[] = u"Out of memory";

// The codec's buffers start on page boundaries, and so does the memory that
// zlib takes for inflating. zlib copies the last 32 KiB of every chunk into
// its window; when source and destination lie a few bytes apart in page
// terms, each load of that copy waits on the stores just before it (4K
// aliasing), which cost about a tenth of the decoding speed.
constexpr std::align_val_t kPageAlignment{4096};

struct PageFree {
  void operator()(unsigned char* address) const {
    ::operator delete(address, kPageAlignment);
  }
};
using PageBuffer = std::unique_ptr<unsigned char, PageFree>;

PageBuffer NewPageBuffer(std::size_t size) {
  return PageBuffer(
      static_cast<unsigned char*>(::operator new(size, kPageAlignment)));
}

voidpf ZlibAlloc(voidpf /*opaque*/, uInt items, uInt size) {
  return ::operator new(static_cast<std::size_t>(items) * size, kPageAlignment,
                        std::nothrow);
}

void ZlibFree(voidpf /*opaque*/, voidpf address) {
  ::operator delete(address, kPageAlignment);
}

std::u16string Ascii(std::string_view text) {
  return std::u16string(text.begin(), text.end());
}

// zlib's own text for a result code, such as "data error".
std::u16string ZlibText(int result) { return Ascii(zError(result)); }

// Where the codec's bytes come from and go to: an open file or a memory
// stream.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Up to `size` bytes at the position; 0 at the end or when the read fails.
  virtual std::size_t Read(void* data, std::size_t size) = 0;
  // All `size` bytes at the position, or EWriteError.
  virtual void Write(const void* data, std::size_t size) = 0;
  virtual void Seek(std::uint64_t position) = 0;
};

class FileStream final : public ByteStream {
 public:
  explicit FileStream(platform::File file) : file_(std::move(file)) {}

  std::size_t Read(void* data, std::size_t size) override {
    platform::ErrorCode ignored = 0;
    return file_.Read(data, size, ignored);
  }
  void Write(const void* data, std::size_t size) override {
    platform::ErrorCode ignored = 0;
    if (file_.Write(data, size, ignored) != size) {
      throw EWriteError(kWriteError);
    }
  }
  void Seek(std::uint64_t position) override {
    platform::ErrorCode ignored = 0;
    if (!file_.Seek(position, ignored)) throw EReadError(kReadError);
  }
  std::uint64_t Size() {
    platform::ErrorCode ignored = 0;
    std::uint64_t size = 0;
    if (!file_.GetSize(size, ignored)) throw EReadError(kReadError);
    return size;
  }

 private:
  platform::File file_;
};

class MemoryPort final : public ByteStream {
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

// Reads until `size` bytes are in or the source gives nothing more: a read
// may legally return fewer bytes than asked for.
std::size_t ReadFull(ByteStream& source, unsigned char* data,
                     std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const std::size_t got = source.Read(data + done, size - done);
    if (got == 0) break;
    done += got;
  }
  return done;
}

void WritePrefix(ByteStream& sink, std::uint64_t length) {
  const auto low = static_cast<std::uint32_t>(length);
  const unsigned char prefix[kPrefixSize] = {
      static_cast<unsigned char>(low), static_cast<unsigned char>(low >> 8),
      static_cast<unsigned char>(low >> 16),
      static_cast<unsigned char>(low >> 24)};
  sink.Write(prefix, kPrefixSize);
}

// One read of the 4 prefix bytes; a packet too short to hold them fails.
std::uint32_t ReadPrefix(ByteStream& source) {
  unsigned char prefix[kPrefixSize];
  if (source.Read(prefix, kPrefixSize) != kPrefixSize) {
    throw EReadError(kReadError);
  }
  return static_cast<std::uint32_t>(prefix[0]) |
         static_cast<std::uint32_t>(prefix[1]) << 8 |
         static_cast<std::uint32_t>(prefix[2]) << 16 |
         static_cast<std::uint32_t>(prefix[3]) << 24;
}

// The decoder: inflates the body that starts at byte `body_start` of
// `source`, holding at most one read of kBodyBufferSize bytes.
class Inflater {
 public:
  Inflater(ByteStream& source, std::uint64_t body_start)
      : source_(source),
        body_start_(body_start),
        input_end_(body_start),
        input_(NewPageBuffer(kBodyBufferSize)) {
    stream_.zalloc = ZlibAlloc;
    stream_.zfree = ZlibFree;
    const int result = inflateInit2(&stream_, kWindowBits);
    if (result != Z_OK) throw EDecompressionError(ZlibText(result));
  }
  ~Inflater() { inflateEnd(&stream_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Content into `out` until `size` bytes are out, the stream ends or the
  // body gives out; returns the count. zlib's failures are raised.
  std::size_t Produce(unsigned char* out, std::size_t size) {
    stream_.next_out = out;
    stream_.avail_out = static_cast<uInt>(size);
    while (stream_.avail_out > 0 && !ended_) {
      if (stream_.avail_in == 0) {
        const std::size_t got = source_.Read(input_.get(), kBodyBufferSize);
        if (got == 0) {
          // The body gave out; what zlib decoded from the bytes already
          // read (the rest of a long match) is still content.
          if (!DrainDecoded()) break;
          continue;
        }
        input_end_ += got;
        stream_.next_in = input_.get();
        stream_.avail_in = static_cast<uInt>(got);
      }
      const int result = inflate(&stream_, Z_NO_FLUSH);
      // There is no preset dictionary to give: waiting for one would never
      // end.
      if (result < 0 || result == Z_NEED_DICT) {
        throw EDecompressionError(ZlibText(result));
      }
      if (result == Z_STREAM_END) {
        ended_ = true;
        // Whatever follows the stream is not content: leave it unread.
        if (stream_.avail_in > 0) {
          source_.Seek(input_end_ - stream_.avail_in);
          stream_.avail_in = 0;
        }
      }
    }
    return size - stream_.avail_out;
  }

  // The length of the content, decoded from the body's first byte to the end
  // of the stream or as far as the body goes. Leaves the decoder back at the
  // body's first byte.
  std::uint64_t MeasureContent(unsigned char* scratch, std::size_t size) {
    Restart();
    std::uint64_t length = 0;
    std::size_t produced = 0;
    do {
      produced = Produce(scratch, size);
      length += produced;
    } while (produced == size);
    Restart();
    return length;
  }

 private:
  // One inflate call without input; whether it produced anything.
  bool DrainDecoded() {
    const uInt room = stream_.avail_out;
    const int result = inflate(&stream_, Z_NO_FLUSH);
    if (result == Z_STREAM_END) ended_ = true;
    // Z_BUF_ERROR only says that nothing more can be done without input.
    if ((result < 0 && result != Z_BUF_ERROR) || result == Z_NEED_DICT) {
      throw EDecompressionError(ZlibText(result));
    }
    return stream_.avail_out < room;
  }

  void Restart() {
    inflateReset(&stream_);
    source_.Seek(body_start_);
    input_end_ = body_start_;
    stream_.avail_in = 0;
    ended_ = false;
  }

  ByteStream& source_;
  const std::uint64_t body_start_;
  std::uint64_t input_end_;  // the source's position after the bytes in hand
  bool ended_ = false;
  const PageBuffer input_;
  z_stream stream_{};
};

// Copies `count` bytes of content from the decoder to `sink` in chunks; a
// count of 0 stands for the whole content.
void CopyContent(Inflater& inflater, std::uint64_t count, ByteStream& sink) {
  const PageBuffer chunk = NewPageBuffer(kChunkSize);
  if (count == 0) count = inflater.MeasureContent(chunk.get(), kChunkSize);
  while (count > 0) {
    const auto size =
        static_cast<std::size_t>(std::min<std::uint64_t>(count, kChunkSize));
    if (inflater.Produce(chunk.get(), size) != size) {
      throw EReadError(kReadError);
    }
    sink.Write(chunk.get(), size);
    count -= size;
  }
}

// The encoder with the writer's settings; its output goes to `sink` in
// pieces of kBodyBufferSize bytes.
class Deflater {
 public:
  explicit Deflater(ByteStream& sink)
      : sink_(sink), output_(NewPageBuffer(kBodyBufferSize)) {
    const int result =
        deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kWindowBits,
                     kMemoryLevel, Z_DEFAULT_STRATEGY);
    if (result != Z_OK) throw ECompressionError(ZlibText(result));
    stream_.next_out = output_.get();
    stream_.avail_out = kBodyBufferSize;
  }
  ~Deflater() { deflateEnd(&stream_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  void Feed(const unsigned char* data, std::size_t size) {
    stream_.next_in = data;
    stream_.avail_in = static_cast<uInt>(size);
    while (stream_.avail_in > 0) {
      Check(deflate(&stream_, Z_NO_FLUSH));
      if (stream_.avail_out == 0) WriteOutput();
    }
  }

  // Ends the stream and writes the rest of the body. After a failed Feed the
  // stream holds what zlib took in so far; the rest of that input is gone.
  void Finish() {
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    for (;;) {
      // A failed write leaves the buffer full; zlib needs room to go on.
      if (stream_.avail_out == 0) WriteOutput();
      if (Check(deflate(&stream_, Z_FINISH)) == Z_STREAM_END) break;
    }
    WriteOutput();
  }

 private:
  static int Check(int result) {
    if (result < 0) throw ECompressionError(ZlibText(result));
    return result;
  }

  void WriteOutput() {
    const std::size_t pending = kBodyBufferSize - stream_.avail_out;
    if (pending == 0) return;
    sink_.Write(output_.get(), pending);
    stream_.next_out = output_.get();
    stream_.avail_out = kBodyBufferSize;
  }

  ByteStream& sink_;
  const PageBuffer output_;
  z_stream stream_{};
};

// Feeds the next `length` bytes of `source` to `deflater` in chunks.
void FeedAll(ByteStream& source, std::uint64_t length, Deflater& deflater) {
  const PageBuffer chunk = NewPageBuffer(kChunkSize);
  while (length > 0) {
    const auto size =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, kChunkSize));
    if (ReadFull(source, chunk.get(), size) != size) {
      throw EReadError(kReadError);
    }
    deflater.Feed(chunk.get(), size);
    length -= size;
  }
}

std::u16string TouchMessage(platform::ErrorKind kind, long number,
                            const std::u16string& OutFile) {
  switch (kind) {
    case platform::ErrorKind::kFileNotFound:
      return u"The specified file was not found";
    case platform::ErrorKind::kPathNotFound:
      return u"Invalid file name - " + OutFile;
    case platform::ErrorKind::kTooManyOpenFiles:
      return u"Too many open files";
    case platform::ErrorKind::kAccessDenied:
      return u"File access denied";
    default:
      return u"I/O error " + Ascii(std::to_string(number));
  }
}

// Makes sure that `OutFile` can be opened for writing before any input is
// opened: an existing file keeps its content, a missing one is created empty.
void Touch(const std::u16string& OutFile) {
  // The Windows path limit, counted before the system is asked.
  if (OutFile.size() > platform::kMaxTouchPathLength) {
    throw EInOutError(
        TouchMessage(platform::ErrorKind::kPathNotFound, 3, OutFile));
  }
  platform::ErrorCode error = 0;
  const platform::File file =
      platform::FileExists(OutFile)
          ? platform::File::Open(OutFile, platform::Access::kReadWrite,
                                 platform::Sharing::kRead,
                                 platform::Disposition::kOpenExisting, error)
          : platform::File::Open(OutFile, platform::Access::kWrite,
                                 platform::Sharing::kRead,
                                 platform::Disposition::kCreateAlways, error);
  if (!file.is_open()) {
    throw EInOutError(TouchMessage(platform::ClassifyError(error),
                                   platform::ErrorNumber(error), OutFile));
  }
}

std::u16string FileMessage(std::u16string_view what, const std::u16string& path,
                           platform::ErrorCode error) {
  return std::u16string(what) + u" \"" + platform::FullPath(path) + u"\". " +
         platform::ErrorText(error);
}

// The input, held with no sharing: no other process can open it meanwhile.
FileStream OpenInput(const std::u16string& path) {
  platform::ErrorCode error = 0;
  platform::File file = platform::File::Open(
      path, platform::Access::kRead, platform::Sharing::kNone,
      platform::Disposition::kOpenExisting, error);
  if (!file.is_open()) {
    throw Exception(FileMessage(u"Cannot open file", path, error));
  }
  return FileStream(std::move(file));
}

// The output, emptied and held with no sharing.
FileStream CreateOutput(const std::u16string& path) {
  platform::ErrorCode error = 0;
  platform::File file = platform::File::Open(
      path, platform::Access::kReadWrite, platform::Sharing::kNone,
      platform::Disposition::kCreateAlways, error);
  if (!file.is_open()) {
    throw Exception(FileMessage(u"Cannot create file", path, error));
  }
  return FileStream(std::move(file));
}

void DecompressPacketFile(const std::u16string& inFile,
                          const std::u16string& OutFile) {
  Touch(OutFile);
  FileStream packet = OpenInput(inFile);
  const std::uint32_t size = ReadPrefix(packet);
  FileStream output = CreateOutput(OutFile);
  Inflater inflater(packet, kPrefixSize);
  CopyContent(inflater, size, output);
  // Released in reverse order: inflate state, OutFile, packet.
}

}  // namespace

std::size_t MemoryStream::Read(void* data, std::size_t size) {
  if (position_ >= bytes_.size()) return 0;
  const std::size_t count = std::min(size, bytes_.size() - position_);
  std::memcpy(data, bytes_.data() + position_, count);
  position_ += count;
  return count;
}

void MemoryStream::Write(const void* data, std::size_t size) {
  if (size == 0) return;
  const std::size_t end = position_ + size;
  if (end > bytes_.size()) bytes_.resize(end);
  std::memcpy(&bytes_[position_], data, size);
  position_ = end;
}

std::u16string TextStream::Text() const {
  return encoding_ == TextEncoding::kUtf8 ? platform::DecodeUtf8(Bytes())
                                          : platform::DecodeAnsi(Bytes());
}

void TCompress::CompressFile(const std::u16string& inFile,
                             const std::u16string& OutFile) {
  if (!platform::FileExists(inFile)) return;
  std::optional<FileStream> input;
  std::optional<FileStream> output;
  std::optional<Deflater> deflater;
  try {
    Touch(OutFile);
    input.emplace(OpenInput(inFile));
    const std::uint64_t length = input->Size();
    output.emplace(CreateOutput(OutFile));
    WritePrefix(*output, length);
    deflater.emplace(*output);
    FeedAll(*input, length, *deflater);
  } catch (...) {
    // The caller learns of a failed packet only from OutFile itself.
  }
  // The release finishes the body, so even a copy that failed half way
  // leaves a complete zlib stream. Its failure waits until both files are
  // closed.
  std::exception_ptr finish_failure;
  if (deflater) {
    try {
      deflater->Finish();
    } catch (...) {
      finish_failure = std::current_exception();
    }
    deflater.reset();
  }
  output.reset();
  input.reset();
  if (finish_failure) std::rethrow_exception(finish_failure);
}

void TCompress::DecompressFile(const std::u16string& inFile,
                               const std::u16string& OutFile) {
  // Callers see one error kind, raised once every file is released.
  try {
    DecompressPacketFile(inFile, OutFile);
  } catch (const Exception& failure) {
    throw Exception(failure.Message());
  } catch (const std::bad_alloc&) {
    throw Exception(kOutOfMemory);
  }
}

std::unique_ptr<MemoryStream> TCompress::CompressStream(MemoryStream& inFile) {
  try {
    auto result = std::make_unique<MemoryStream>();
    MemoryPort source(inFile);
    MemoryPort sink(*result);
    const std::uint64_t length = inFile.Size();
    WritePrefix(sink, length);
    Deflater deflater(sink);
    inFile.Seek(0);
    FeedAll(source, length, deflater);
    deflater.Finish();
    return result;
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory(kOutOfMemory);
  }
}

std::unique_ptr<TextStream> TCompress::DecompressStream(TextStream& inFile,
                                                        bool utfdecode) {
  try {
    MemoryPort source(inFile);
    const std::uint32_t size = ReadPrefix(source);
    auto result = std::make_unique<TextStream>(utfdecode ? TextEncoding::kUtf8
                                                         : TextEncoding::kAnsi);
    MemoryPort sink(*result);
    Inflater inflater(source, inFile.Position());
    CopyContent(inflater, size, sink);
    return result;
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory(kOutOfMemory);
  }
}

}  // namespace veltra
