#include "codec/compress.h"

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/console.h"
#include "base/failure.h"
#include "codec/packet_stream.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace veltra {
namespace {

// An open file as the codec's byte source and sink.
class FilePort final : public ByteSource, public ByteSink {
 public:
  explicit FilePort(platform::File file) : file_(std::move(file)) {}

  std::size_t Read(void* data, std::size_t size) override {
    platform::ErrorCode ignored;
    return file_.Read(data, size, ignored);
  }
  void Write(const void* data, std::size_t size) override {
    platform::ErrorCode ignored;
    if (file_.Write(data, size, ignored) != size) {
      throw EWriteError(kWriteError);
    }
  }
  void Seek(std::uint64_t position) override {
    platform::ErrorCode ignored;
    if (!file_.Seek(position, ignored)) throw EReadError(kReadError);
  }
  std::uint64_t Size() {
    platform::ErrorCode ignored;
    std::uint64_t size = 0;
    if (!file_.GetSize(size, ignored)) throw EReadError(kReadError);
    return size;
  }

 private:
  platform::File file_;
};

std::u16string TouchMessage(platform::ErrorKind kind, std::uint32_t number,
                            const std::u16string& OutFile) {
  switch (kind) {
    case platform::ErrorKind::kFileNotFound:
      return u"The specified file was not found";
    case platform::ErrorKind::kPathNotFound:
      return u"Invalid file name - " + ShownPath(OutFile);
    case platform::ErrorKind::kTooManyOpenFiles:
      return u"Too many open files";
    case platform::ErrorKind::kAccessDenied:
    // A link at OutFile is not written through.
    case platform::ErrorKind::kLinkOrSpecial:
      return u"File access denied";
    default:
      return u"I/O error " + Decimal(number);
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
  platform::ErrorCode error;
  const platform::File file =
      platform::FileExists(OutFile)
          ? platform::File::Open(OutFile, platform::Access::kReadWrite,
                                 platform::Sharing::kRead,
                                 platform::Disposition::kOpenExisting, error)
          : platform::File::Open(OutFile, platform::Access::kWrite,
                                 platform::Sharing::kRead,
                                 platform::Disposition::kCreateAlways, error);
  if (!file.is_open()) {
    throw EInOutError(TouchMessage(error.kind, error.native, OutFile));
  }
}

std::u16string FileMessage(std::u16string_view what, const std::u16string& path,
                           platform::ErrorCode error) {
  return std::u16string(what) + u" \"" + ShownPath(platform::FullPath(path)) +
         u"\". " + platform::ErrorText(error);
}

// The input, held with no sharing: no other process can open it meanwhile.
FilePort OpenInput(const std::u16string& path) {
  platform::ErrorCode error;
  platform::File file = platform::File::Open(
      path, platform::Access::kRead, platform::Sharing::kNone,
      platform::Disposition::kOpenExisting, error);
  if (!file.is_open()) {
    throw Exception(FileMessage(u"Cannot open file", path, error));
  }
  return FilePort(std::move(file));
}

// The output, emptied and held with no sharing.
FilePort CreateOutput(const std::u16string& path) {
  platform::ErrorCode error;
  platform::File file = platform::File::Open(
      path, platform::Access::kReadWrite, platform::Sharing::kNone,
      platform::Disposition::kCreateAlways, error);
  if (!file.is_open()) {
    throw Exception(FileMessage(u"Cannot create file", path, error));
  }
  return FilePort(std::move(file));
}

void DecompressPacketFile(const std::u16string& inFile,
                          const std::u16string& OutFile) {
  Touch(OutFile);
  FilePort packet = OpenInput(inFile);
  const std::uint32_t size = ReadPrefix(packet);
  FilePort output = CreateOutput(OutFile);
  Inflater inflater(packet, kPrefixSize);
  DecodeContent(inflater, size, output);
  // Released in reverse order: inflate state, OutFile, packet.
}

}  // namespace

void TCompress::CompressFile(const std::u16string& inFile,
                             const std::u16string& OutFile) {
  if (!platform::FileExists(inFile)) return;
  std::optional<FilePort> input;
  std::optional<FilePort> output;
  std::optional<Deflater> deflater;
  try {
    Touch(OutFile);
    input.emplace(OpenInput(inFile));
    const std::uint64_t length = input->Size();
    output.emplace(CreateOutput(OutFile));
    WritePrefix(*output, length);
    deflater.emplace(*output);
    EncodeContent(*input, length, *deflater);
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
    EncodeContent(source, length, deflater);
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
    DecodeContent(inflater, size, sink);
    return result;
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory(kOutOfMemory);
  }
}

}  // namespace veltra
