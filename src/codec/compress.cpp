#include "codec/compress.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "base/console.h"
#include "base/failure.h"
#include "codec/decode_alongside.h"
#include "codec/packet_file.h"
#include "codec/packet_stream.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace veltra {
namespace {

std::u16string TouchMessage(platform::ErrorKind kind, std::uint32_t number,
                            const std::u16string& OutFile) {
  switch (kind) {
    case platform::ErrorKind::kFileNotFound:
      return u"The specified file was not found";
    case platform::ErrorKind::kPathNotFound:
      return u"Invalid file name - " + ShownPath(OutFile);
    case platform::ErrorKind::kTooManyOpenFiles:
      return u"Too many open files";
    // Another writer has the file (Linux: its lock; Windows: its open
    // without sharing). Windows' own words, the same on every platform and
    // in every language.
    case platform::ErrorKind::kSharingViolation:
      return u"The process cannot access the file because it is being used "
             u"by another process";
    case platform::ErrorKind::kAccessDenied:
    // A link at OutFile is not written through.
    case platform::ErrorKind::kLinkOrSpecial:
      return u"File access denied";
    default:
      return u"I/O error " + Decimal(number);
  }
}

// The file that the touch step opened (POSIX), to be the output.
struct Touched {
  platform::File file;
  bool created = false;
};

// Makes sure that `OutFile` can be opened for writing before any input is
// opened: an existing file keeps its content, a missing one is created empty.
Touched Touch(const std::u16string& OutFile) {
  // The Windows path limit, counted before the system is asked.
  if (OutFile.size() > platform::kMaxTouchPathLength) {
    throw EInOutError(
        TouchMessage(platform::ErrorKind::kPathNotFound, 3, OutFile));
  }
  Touched touched;
  const platform::Result result =
      platform::File::Touch(OutFile, touched.file, touched.created);
  if (result.failed()) {
    const platform::ErrorCode error = result.error();
    throw EInOutError(TouchMessage(error.kind, error.native, OutFile));
  }
  return touched;
}

// The output as the codec's byte sink. When decoding, every write first
// makes sure that the packet is still held, so that a producer who wants it
// back does not wait for the rest of the content.
class OutputFile final : public ByteSink {
 public:
  OutputFile(platform::File file, const InputFile* decoded)
      : file_(std::move(file)), decoded_(decoded) {}

  void Write(const void* data, std::size_t size) override {
    if (decoded_ != nullptr) decoded_->CheckHeld();
    if (file_.Write(data, size).failed()) throw EWriteError(kWriteError);
  }
  // What did not reach the disk may show only here, as a failed write.
  void Close() {
    if (file_.Close().failed()) throw EWriteError(kWriteError);
  }
  // The size comes from the descriptor while it is still open: the file as
  // this program wrote it, without opening it again.
  DecodedSize CloseSized() {
    DecodedSize decoded;
    std::uint64_t bytes = 0;
    const platform::Result sized = file_.GetSize(bytes);
    if (sized.ok()) decoded.bytes = bytes;
    decoded.error = sized.error();
    Close();
    return decoded;
  }

 private:
  platform::File file_;
  const InputFile* decoded_;
};

// The output, emptied and held with no sharing: the file the touch step
// opened, or opened again where it did not keep it. `decoded` is the packet
// it is decoded from, if any.
OutputFile CreateOutput(Touched touched, const std::u16string& path,
                        const InputFile* decoded) {
  platform::ErrorCode error;
  platform::File file = std::move(touched.file);
  if (!file.is_open()) {
    file = platform::File::Open(path, platform::Access::kReadWrite,
                                platform::Sharing::kNone,
                                platform::Disposition::kCreateAlways, error);
  } else if (!touched.created) {
    const platform::Result emptied = file.MakeEmpty();
    error = emptied.error();
    if (emptied.failed()) file = platform::File();
  }
  if (!file.is_open()) {
    throw Exception(FileMessage(u"Cannot create file", path, error));
  }
  return OutputFile(std::move(file), decoded);
}

// The decode buffer of the thread that commits packets (and of veltra-pack),
// kept for its next packet. Threads that end before the process own theirs:
// a thread_local with a destructor crashed at the exit of such a thread
// under mingw-w64's emulated thread-local storage.
unsigned char* CommitterDecodeBuffer() {
  thread_local const PageBuffer buffer = NewPageBuffer(kDecodeBufferSize);
  return buffer.get();
}

// Whether `ahead` holds the content of the packet as it is open now: the
// same file in the same state, and every byte of it, read through the held
// packet, the byte the content was decoded from. The identity alone misses a
// write through a shared mapping, which changes neither size nor times; once
// the packet is held (its lease, or share mode 0), no other process writes
// it. Otherwise the packet is left at its start, for the decode.
bool DecodedFromThisPacket(const DecodedContent* ahead, InputFile& packet,
                           unsigned char* buffer) {
  platform::FileIdentity now;
  if (ahead == nullptr || !packet.file().Identity(now) ||
      now != ahead->identity()) {
    return false;
  }
  const std::size_t size = ahead->packet_size();
  // Its failures are those of the decode's first read.
  for (std::size_t done = 0; done < size;) {
    const std::size_t got =
        packet.Read(buffer, std::min(kDecodeBufferSize, size - done));
    if (got == 0 || std::memcmp(buffer, ahead->packet() + done, got) != 0) {
      packet.Seek(0);
      return false;
    }
    done += got;
  }
  return true;
}

DecodedSize DecompressPacketFile(const platform::Entry& inFile,
                                 const std::u16string& OutFile,
                                 const DecodedContent* ahead,
                                 platform::File opened) {
  Touched touched = Touch(OutFile);
  InputFile packet = opened.is_open()
                         ? HoldInput(std::move(opened), inFile)
                         : OpenInput(inFile, platform::Sharing::kNone);
  if (DecodedFromThisPacket(ahead, packet, CommitterDecodeBuffer())) {
    OutputFile output = CreateOutput(std::move(touched), OutFile, &packet);
    WriteContent(output, ahead->data(), ahead->size());
    return output.CloseSized();
  }
  const std::uint32_t size = ReadPrefix(packet);
  OutputFile output = CreateOutput(std::move(touched), OutFile, &packet);
  {
    Inflater inflater(packet, kPrefixSize);
    if ((size == 0 || size >= kDecodeAlongsideFrom) && RunCores() > 1) {
      DecodeContentAlongside(inflater, size, output, CommitterDecodeBuffer());
    } else {
      DecodeContent(inflater, size, output, CommitterDecodeBuffer());
    }
  }
  // Released in reverse order: inflate state, OutFile, packet.
  return output.CloseSized();
}

}  // namespace

void TCompress::CompressFile(const std::u16string& inFile,
                             const std::u16string& OutFile) {
  if (!platform::FileExists(inFile)) return;
  std::optional<InputFile> input;
  std::optional<OutputFile> output;
  std::optional<Deflater> deflater;
  try {
    Touched touched = Touch(OutFile);
    input.emplace(OpenInput(inFile, platform::Sharing::kNone));
    const std::uint64_t length = input->Size();
    output.emplace(CreateOutput(std::move(touched), OutFile, nullptr));
    WritePrefix(*output, length);
    deflater.emplace(*output);
    EncodeContent(*input, length, *deflater);
  } catch (...) {
    // The caller learns of a failed packet only from OutFile itself.
  }
  // The release finishes the body, so even a copy whose reading failed half
  // way leaves a complete zlib stream (after a failed write the body stays
  // cut where the write failed). The first failure of the release (a write
  // while finishing, or the packet's close) waits until both files are
  // closed.
  std::exception_ptr release_failure;
  const auto release = [&release_failure](const auto& step) {
    try {
      step();
    } catch (...) {
      if (!release_failure) release_failure = std::current_exception();
    }
  };
  if (deflater) release([&deflater] { deflater->Finish(); });
  deflater.reset();
  if (output) release([&output] { output->Close(); });
  output.reset();
  input.reset();
  if (release_failure) std::rethrow_exception(release_failure);
}

DecodedSize TCompress::DecompressFile(const platform::Entry& inFile,
                                      const std::u16string& OutFile,
                                      const DecodedContent* ahead,
                                      platform::File opened) {
  // Callers see one error kind, raised once every file is released.
  try {
    return DecompressPacketFile(inFile, OutFile, ahead, std::move(opened));
  } catch (const Exception& failure) {
    throw Exception(failure.Message(), failure.Kind());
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
    DecodeContent(inflater, size, sink, CommitterDecodeBuffer());
    return result;
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory(kOutOfMemory);
  }
}

}  // namespace veltra
