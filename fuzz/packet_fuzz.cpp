// The packet reader on arbitrary bytes: DecompressStream (both encodings) and
// DecompressFile on a file holding the same bytes.
//
// zlib itself, given the whole body in one go and asked for one chunk at a
// time, is the oracle: it tells how much content the reader can get out of
// the body and whether the stream ends, gives out or fails on the way. The
// reader always decodes the stream to its end, so from that its outcome
// follows:
//   - fewer than 4 bytes: "Stream read error";
//   - zlib fails anywhere in the body: zlib's failure;
//   - the body ends before the stream: "Stream read error";
//   - the stream ends after n bytes of content: for a prefix of 0 all of
//     them; for a prefix p up to n the first p bytes (all n when n - p is a
//     whole multiple of 2^32); for a larger prefix "Stream read error".
// DecompressFile gives the same outcome as a plain Exception. Its output file
// never holds more than p bytes, and after a failure only whole chunks, or
// all p bytes when the failure came behind them; with a prefix of 0 nothing
// is written before the length is known.
//
// And the decoder itself, call by call, against zlib's own inflate driven by
// the same loop (tests/zlib_reference.h): the same reads, seeks, results,
// failures and bytes produced.
#define ZLIB_CONST
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "codec/compress.h"
#include "codec/packet_stream.h"
#include "fuzz_support.h"
#include "platform/utf8.h"
#include "zlib_reference.h"

namespace veltra::fuzz {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTextCheckLimit = 65536;
// A prefix holds the content's length modulo 2^32.
constexpr std::uint64_t kPrefixModulus = std::uint64_t{1} << 32;

std::u16string Ascii(std::string_view text) {
  return std::u16string(text.begin(), text.end());
}

struct Oracle {
  enum Outcome { kEnded, kGaveOut, kFailed } outcome = kGaveOut;
  std::string content;         // what zlib got out before it stopped
  std::u16string message;      // zlib's text, when it failed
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

// Checks `outcome` against what the oracle allows for `prefix`.
void CheckOutcome(const Outcome& outcome, std::size_t size,
                  std::uint32_t prefix, const Oracle& oracle) {
  if (IsResourceFailure(outcome)) return;
  if (size < kPrefixSize) {
    VELTRA_FUZZ_CHECK(!outcome.ok && outcome.message == u"Stream read error");
    return;
  }
  if (oracle.outcome == Oracle::kFailed) {
    VELTRA_FUZZ_CHECK(!outcome.ok && outcome.message == oracle.message);
    return;
  }
  const std::size_t held = oracle.content.size();
  if (oracle.outcome == Oracle::kGaveOut || prefix > held) {
    VELTRA_FUZZ_CHECK(!outcome.ok && outcome.message == u"Stream read error");
    return;
  }
  const std::uint64_t rest = held - prefix;
  const bool whole = prefix == 0 || (rest > 0 && rest % kPrefixModulus == 0);
  VELTRA_FUZZ_CHECK(outcome.ok);
  VELTRA_FUZZ_CHECK(
      outcome.content ==
      (whole ? oracle.content : oracle.content.substr(0, prefix)));
}

void CheckStreamFailure(const Exception& failure) {
  const std::string_view kind = failure.ClassName();
  VELTRA_FUZZ_CHECK(kind == "EReadError" || kind == "EDecompressionError" ||
                    kind == "EOutOfMemory");
}

Outcome DecodeStream(const std::string& bytes, bool utfdecode,
                     const Oracle& oracle) {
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
    // The reader met the stream's end: the packet stands right after it.
    VELTRA_FUZZ_CHECK(packet.Position() == kPrefixSize + oracle.stream_end);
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
  } else if (!outcome.ok) {
    VELTRA_FUZZ_CHECK(written % kChunkSize == 0 || written == prefix);
    VELTRA_FUZZ_CHECK(written <= prefix);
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
  using veltra::testing::DecodeScript;
  using veltra::testing::ReferenceInflater;
  using veltra::testing::Trace;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::uint32_t prefix = PrefixOf(bytes);
  const Oracle oracle =
      Inflate(size < veltra::kPrefixSize
                  ? std::string_view()
                  : std::string_view(bytes).substr(veltra::kPrefixSize));

  const Outcome utf8 = DecodeStream(bytes, true, oracle);
  CheckOutcome(utf8, size, prefix, oracle);
  const Outcome ansi = DecodeStream(bytes, false, oracle);
  VELTRA_FUZZ_CHECK(ansi.ok == utf8.ok && ansi.content == utf8.content &&
                    ansi.message == utf8.message);

  const std::string body =
      size < veltra::kPrefixSize ? "" : bytes.substr(veltra::kPrefixSize);
  for (const DecodeScript& script :
       {DecodeScript{}, DecodeScript{7, {1000, veltra::kChunkSize + 3}}}) {
    VELTRA_FUZZ_CHECK(Trace<veltra::Inflater>(body, script) ==
                      Trace<ReferenceInflater>(body, script));
  }

  const Outcome file = DecodeFile(bytes, prefix);
  if (!IsResourceFailure(file) && !IsResourceFailure(utf8)) {
    VELTRA_FUZZ_CHECK(file.ok == utf8.ok && file.content == utf8.content &&
                      file.message == utf8.message);
  }
  return 0;
}
