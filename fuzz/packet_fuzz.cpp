// The packet reader on arbitrary bytes: DecompressStream (both encodings) and
// DecompressFile on a file holding the same bytes.
//
// zlib itself, given the whole body in one go and asked for one chunk at a
// time, is the oracle: it tells how much content the reader can get out of
// the body and whether the stream ends, gives out or fails on the way. From
// that the reader's outcome follows:
//   - fewer than 4 bytes: "Stream read error";
//   - a prefix of 0: all the content zlib gets out, or zlib's failure;
//   - a prefix p: the first p bytes of the content when the body holds them,
//     else "Stream read error", or zlib's failure when it comes before byte
//     p. A failure behind byte p may or may not be met (decoding stops at
//     byte p), except a wrong trailer right behind the content, which the
//     reader always tests when the body came in one read.
// DecompressFile gives the same outcome as a plain Exception, and its output
// file never holds more than p bytes, nor part of a chunk after a failure.
#define ZLIB_CONST
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "codec/compress.h"
#include "fuzz_support.h"
#include "platform/utf8.h"

namespace veltra::fuzz {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTextCheckLimit = 65536;

std::u16string Ascii(std::string_view text) {
  return std::u16string(text.begin(), text.end());
}

struct Oracle {
  enum Outcome { kEnded, kGaveOut, kFailed } outcome = kGaveOut;
  std::string content;         // what zlib got out before it stopped
  std::u16string message;      // zlib's text, when it failed
  bool bad_trailer = false;    // failed on the Adler-32 of a whole content
  std::size_t stream_end = 0;  // body bytes up to the end of the stream
};

Oracle Inflate(std::string_view body) {
  Oracle oracle;
  z_stream z{};
  VELTRA_FUZZ_CHECK(inflateInit2(&z, 15) == Z_OK);
  z.next_in = reinterpret_cast<const Bytef*>(body.data());
  z.avail_in = static_cast<uInt>(body.size());
  for (;;) {
    const std::size_t done = oracle.content.size();
    oracle.content.resize(done + kChunkSize);
    z.next_out = reinterpret_cast<Bytef*>(&oracle.content[done]);
    z.avail_out = kChunkSize;
    const int result = inflate(&z, Z_NO_FLUSH);
    oracle.content.resize(oracle.content.size() - z.avail_out);
    if (result == Z_STREAM_END) {
      oracle.outcome = Oracle::kEnded;
      oracle.stream_end = body.size() - z.avail_in;
      break;
    }
    // A preset dictionary cannot be given: the reader fails on it.
    if (result == Z_NEED_DICT || (result < 0 && result != Z_BUF_ERROR)) {
      oracle.outcome = Oracle::kFailed;
      oracle.message = Ascii(zError(result));
      oracle.bad_trailer =
          z.msg != nullptr && std::strcmp(z.msg, "incorrect data check") == 0;
      break;
    }
    // A chunk not filled: the body gave out. A full chunk may be followed by
    // more output of codes already taken in, even without more input.
    if (z.avail_out > 0) break;
  }
  inflateEnd(&z);
  return oracle;
}

struct Outcome {
  bool ok = false;
  std::string content;
  std::u16string message;
};

// Failures that depend on the machine, not on the bytes: allowed anywhere.
bool IsResourceFailure(const Outcome& outcome) {
  return !outcome.ok && (outcome.message == u"insufficient memory" ||
                         outcome.message == u"Out of memory");
}

// Checks `outcome` (content of `prefix` or the oracle's failure) against
// what the oracle allows.
void CheckOutcome(const Outcome& outcome, std::size_t size,
                  std::uint32_t prefix, const Oracle& oracle) {
  if (IsResourceFailure(outcome)) return;
  if (size < kPrefixSize) {
    VELTRA_FUZZ_CHECK(!outcome.ok && outcome.message == u"Stream read error");
    return;
  }
  const std::size_t held = oracle.content.size();
  const bool failed = oracle.outcome == Oracle::kFailed;
  if (prefix == 0) {
    if (failed) {
      VELTRA_FUZZ_CHECK(!outcome.ok && outcome.message == oracle.message);
    } else {
      VELTRA_FUZZ_CHECK(outcome.ok && outcome.content == oracle.content);
    }
    return;
  }
  if (prefix > held) {
    VELTRA_FUZZ_CHECK(!outcome.ok);
    VELTRA_FUZZ_CHECK(outcome.message ==
                      (failed ? oracle.message : u"Stream read error"));
    return;
  }
  const bool trailer_tested = size - kPrefixSize <= kBodyBufferSize;
  if (outcome.ok) {
    VELTRA_FUZZ_CHECK(outcome.content == oracle.content.substr(0, prefix));
    VELTRA_FUZZ_CHECK(
        !(failed && oracle.bad_trailer && prefix == held && trailer_tested));
  } else {
    VELTRA_FUZZ_CHECK(failed && outcome.message == oracle.message);
  }
}

void CheckStreamFailure(const Exception& failure) {
  const std::string_view kind = failure.ClassName();
  VELTRA_FUZZ_CHECK(kind == "EReadError" || kind == "EDecompressionError" ||
                    kind == "EOutOfMemory");
}

Outcome DecodeStream(const std::string& bytes, bool utfdecode,
                     std::uint32_t prefix, const Oracle& oracle) {
  TextStream packet(TextEncoding::kUtf8, bytes);
  Outcome outcome;
  try {
    const std::unique_ptr<TextStream> content =
        TCompress().DecompressStream(packet, utfdecode);
    outcome.ok = true;
    outcome.content = content->Bytes();
    VELTRA_FUZZ_CHECK(content->Position() == content->Size());
    VELTRA_FUZZ_CHECK(content->encoding() ==
                      (utfdecode ? TextEncoding::kUtf8 : TextEncoding::kAnsi));
    // Decoding text costs per byte and the content may run to megabytes.
    if (content->Size() <= kTextCheckLimit) {
      const std::u16string text = content->Text();
      if (utfdecode) {
        VELTRA_FUZZ_CHECK(platform::EncodeUtf8(text) == content->Bytes());
      }
    }
    // One read takes a small body whole: the packet then stands after the
    // stream when the reader met its end, else after that read.
    if (bytes.size() - kPrefixSize <= kBodyBufferSize) {
      const std::size_t held = oracle.content.size();
      const bool met_end =
          oracle.outcome == Oracle::kEnded && (prefix == 0 || prefix == held);
      const std::size_t after_stream = kPrefixSize + oracle.stream_end;
      // An empty content by the zero rule is not read a second time.
      const bool restarted =
          prefix == 0 && held == 0 && packet.Position() == kPrefixSize;
      VELTRA_FUZZ_CHECK(restarted ||
                        packet.Position() ==
                            (met_end ? after_stream : bytes.size()));
    }
  } catch (const Exception& failure) {
    CheckStreamFailure(failure);
    outcome.message = failure.Message();
  }
  return outcome;
}

// A folder of this process's own, reused by every input and removed at exit.
class Scratch {
 public:
  Scratch() {
    std::random_device random;
    folder_ = fs::temp_directory_path() /
              ("veltra-packet-fuzz-" + std::to_string(random()));
    fs::create_directories(folder_);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  fs::path Path(const char* name) const { return folder_ / name; }

 private:
  fs::path folder_;
};

std::string ReadAll(const fs::path& path) {
  std::string bytes(fs::file_size(path), '\0');
  std::ifstream(path, std::ios::binary)
      .read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

bool IsFileMessage(const std::u16string& message) {
  static const std::u16string kMessages[] = {
      u"Stream read error",   u"Stream write error", u"data error",
      u"insufficient memory", u"need dictionary",    u"Out of memory"};
  for (const std::u16string& known : kMessages) {
    if (message == known) return true;
  }
  return message.rfind(u"Cannot ", 0) == 0;
}

Outcome DecodeFile(const std::string& bytes, std::uint32_t prefix) {
  static const Scratch scratch;
  const fs::path packet = scratch.Path("packet.pkt");
  const fs::path output = scratch.Path("content.out");
  std::ofstream(packet, std::ios::binary | std::ios::trunc) << bytes;
  fs::remove(output);

  Outcome outcome;
  try {
    TCompress().DecompressFile(packet.u16string(), output.u16string());
    outcome.ok = true;
  } catch (const Exception& failure) {
    VELTRA_FUZZ_CHECK(std::string_view(failure.ClassName()) == "Exception");
    VELTRA_FUZZ_CHECK(IsFileMessage(failure.Message()));
    outcome.message = failure.Message();
  }
  const std::uintmax_t written = fs::file_size(output);
  if (bytes.size() < kPrefixSize || prefix == 0) {
    // The zero rule learns the length before it writes anything.
    VELTRA_FUZZ_CHECK(outcome.ok || written == 0);
  } else {
    VELTRA_FUZZ_CHECK(written <= prefix);
    VELTRA_FUZZ_CHECK(outcome.ok ? written == prefix
                                 : written % kChunkSize == 0);
  }
  if (outcome.ok) outcome.content = ReadAll(output);
  return outcome;
}

std::uint32_t PrefixOf(const std::string& bytes) {
  if (bytes.size() < kPrefixSize) return 0;
  std::uint32_t prefix = 0;
  for (std::size_t i = kPrefixSize; i-- > 0;) {
    prefix = prefix << 8 | static_cast<unsigned char>(bytes[i]);
  }
  return prefix;
}

}  // namespace
}  // namespace veltra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace veltra::fuzz;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::uint32_t prefix = PrefixOf(bytes);
  const Oracle oracle =
      Inflate(size < veltra::kPrefixSize
                  ? std::string_view()
                  : std::string_view(bytes).substr(veltra::kPrefixSize));

  const Outcome utf8 = DecodeStream(bytes, true, prefix, oracle);
  CheckOutcome(utf8, size, prefix, oracle);
  const Outcome ansi = DecodeStream(bytes, false, prefix, oracle);
  VELTRA_FUZZ_CHECK(ansi.ok == utf8.ok && ansi.content == utf8.content &&
                    ansi.message == utf8.message);

  const Outcome file = DecodeFile(bytes, prefix);
  if (!IsResourceFailure(file) && !IsResourceFailure(utf8)) {
    VELTRA_FUZZ_CHECK(file.ok == utf8.ok && file.content == utf8.content &&
                      file.message == utf8.message);
  }
  return 0;
}
