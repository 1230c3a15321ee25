// The packet codec against packets built here with zlib directly: exact
// bytes of the writer, the reader's rules for malformed and damaged packets,
// chunk and read boundaries, other zlib writers, content of 4 GiB, and the
// touch step's failures. The stream core is also fed in small steps.
#include "codec/compress.h"

#define ZLIB_CONST
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "codec/decode_alongside.h"
#include "codec/packet_stream.h"
#include "packet_making.h"
#include "platform/platform.h"
#include "test_support.h"

namespace veltra {
namespace {

namespace fs = std::filesystem;
using testing::Printable;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;

// Share modes, the 259-character limit and error 32 exist only on Windows.
constexpr bool kWindows = platform::kPathSeparator == u'\\';

// The touch step's line for an OutFile that another writer has.
constexpr char kInUse[] =
    "The process cannot access the file because it is being used by another "
    "process";

using testing::Deflate;
using testing::Flipped;
using testing::Packet;
using testing::RandomBytes;
using testing::TextLike;
using testing::ZlibSettings;

// All the content that zlib gets out of `body`, however it ends.
std::string InflateAsFarAsPossible(std::string_view body) {
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  z.next_in = reinterpret_cast<const Bytef*>(body.data());
  z.avail_in = static_cast<uInt>(body.size());
  std::string content;
  char buffer[4096];
  int result = Z_OK;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    result = inflate(&z, Z_NO_FLUSH);
    content.append(buffer, sizeof buffer - z.avail_out);
  } while (result == Z_OK);
  inflateEnd(&z);
  return content;
}

// Incompressible content whose body, as the writer makes it, has exactly
// `body_size` bytes. Stored blocks make the body grow with the content byte
// by byte, except where a block header is added; another seed gets past that.
std::string ContentForBodySize(std::size_t body_size) {
  for (unsigned seed = 1; seed < 8; ++seed) {
    const std::string noise = RandomBytes(body_size, seed);
    std::size_t size = body_size - 40;
    for (int step = 0; step < 8; ++step) {
      const std::size_t got = Deflate(noise.substr(0, size)).size();
      if (got == body_size) return noise.substr(0, size);
      size = size + body_size - got;
    }
  }
  ADD_FAILURE() << "no content gives a body of " << body_size << " bytes";
  return {};
}

// The message of the plain Exception that DecompressFile raises; "" when it
// succeeds.
std::u16string DecompressMessage(const std::u16string& packet,
                                 const std::u16string& out) {
  try {
    TCompress().DecompressFile(packet, out);
  } catch (const Exception& failure) {
    EXPECT_STREQ(failure.ClassName(), "Exception");
    return failure.Message();
  }
  return {};
}

void ExpectBytes(const std::string& actual, const std::string& expected) {
  EXPECT_EQ(actual.size(), expected.size());
  EXPECT_TRUE(actual == expected) << "content differs";
}

bool StartsWith(const std::u16string& text, const std::u16string& start) {
  return text.compare(0, start.size(), start) == 0;
}

class CodecTest : public ::testing::Test {
 protected:
  // A file that is still open cannot be renamed on Windows.
  void ExpectClosed(const std::u16string& path) {
    std::error_code error;
    fs::rename(testing::FsPath(path), testing::FsPath(path + u".moved"), error);
    EXPECT_FALSE(error) << Printable(path) << " is still open";
    fs::rename(testing::FsPath(path + u".moved"), testing::FsPath(path), error);
  }

  TempDir dir_;
  const std::u16string content_ = dir_ / u"content.bin";
  const std::u16string packet_ = dir_ / u"packet.pkt";
  const std::u16string out_ = dir_ / u"out.bin";
};

TEST_F(CodecTest, WritesTheExactPackets) {
  const struct {
    std::string content;
    std::string packet;
  } cases[] = {
      {"", std::string("\x00\x00\x00\x00\x78\x9C\x03\x00\x00\x00\x00\x01", 12)},
      {"abc", std::string("\x03\x00\x00\x00\x78\x9C\x4B\x4C\x4A\x06\x00\x02"
                          "\x4D\x01\x27",
                          15)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("content \"" + c.content + "\"");
    WriteBytes(content_, c.content);
    TCompress().CompressFile(content_, packet_);
    EXPECT_EQ(ReadBytes(packet_), c.packet);

    // CompressStream reads from the first byte, whatever the position.
    MemoryStream in(c.content);
    in.Seek(1);
    const auto packet = TCompress().CompressStream(in);
    EXPECT_EQ(packet->Bytes(), c.packet);
    EXPECT_EQ(packet->Position(), packet->Size());
    EXPECT_EQ(in.Position(), in.Size());

    EXPECT_EQ(Printable(DecompressMessage(packet_, out_)), "");
    EXPECT_EQ(ReadBytes(out_), c.content);
  }
}

TEST_F(CodecTest, MalformedPacketsFailWithTheirMessage) {
  const std::string text = TextLike(100000);
  const std::string small = text.substr(0, 1000);
  const std::string small_body = Deflate(small);
  const std::string text_body = Deflate(text);
  const std::string noise = RandomBytes(150000);
  const std::string cut_body = Deflate(noise).substr(0, 100000);
  const std::string first_chunk = text.substr(0, kChunkSize);
  // Cut where zlib still holds decoded bytes of a long match past a chunk.
  const std::string zeros_cut =
      Deflate(std::string(200000, '\0')).substr(0, 77);
  const std::string zeros_decodable = InflateAsFarAsPossible(zeros_cut);
  const std::string junk = "trailing junk";
  ZlibSettings gzip;
  gzip.window_bits = 16 + 15;
  ZlibSettings raw;
  raw.window_bits = -15;
  ZlibSettings with_dictionary;
  with_dictionary.dictionary = "<record id=";

  const struct {
    const char* name;
    std::string packet;
    std::u16string message;  // "" for success
    std::string out;         // OutFile afterwards
  } cases[] = {
      {"prefix larger than content", Packet(200000, text_body),
       u"Stream read error", first_chunk},
      {"prefix larger, content below a chunk", Packet(2000, small_body),
       u"Stream read error", ""},
      {"prefix smaller than content", Packet(10, small_body), u"",
       small.substr(0, 10)},
      {"prefix 0", Packet(0, text_body), u"", text},
      {"trailing bytes", Packet(100000, text_body + junk), u"", text},
      {"prefix 0, trailing bytes", Packet(0, text_body + junk), u"", text},
      {"trailing bytes are not content", Packet(100001, text_body + junk),
       u"Stream read error", first_chunk},
      {"gzip body", Packet(1000, Deflate(small, gzip)), u"data error", ""},
      {"raw deflate body", Packet(1000, Deflate(small, raw)), u"data error",
       ""},
      {"body cut short", Packet(150000, cut_body), u"Stream read error",
       noise.substr(0, kChunkSize)},
      // The zero rule learns the length before it writes anything.
      {"body cut short, prefix 0", Packet(0, cut_body), u"Stream read error",
       ""},
      {"body cut inside a match, prefix 0", Packet(0, zeros_cut),
       u"Stream read error", ""},
      // Every byte the prefix asks for is there, but the stream is not.
      {"body cut right after the prefix's count",
       Packet(static_cast<std::uint32_t>(zeros_decodable.size()), zeros_cut),
       u"Stream read error", zeros_decodable},
      {"body cut short, prefix smaller", Packet(10, cut_body),
       u"Stream read error", noise.substr(0, 10)},
      {"damaged trailer",
       Packet(1000, Flipped(small_body, small_body.size() - 1)), u"data error",
       ""},
      {"damaged trailer after a chunk",
       Packet(100000, Flipped(text_body, text_body.size() - 1)), u"data error",
       first_chunk},
      {"damaged trailer, prefix smaller",
       Packet(10, Flipped(small_body, small_body.size() - 1)), u"data error",
       small.substr(0, 10)},
      {"preset dictionary", Packet(1000, Deflate(small, with_dictionary)),
       u"need dictionary", ""},
      {"prefix only", Packet(1000, ""), u"Stream read error", ""},
      {"1 byte", "\x03", u"Stream read error", "previous"},
      {"2 bytes", "\x03\x00", u"Stream read error", "previous"},
      {"3 bytes", std::string("\x03\x00\x00", 3), u"Stream read error",
       "previous"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(packet_, c.packet);
    WriteBytes(out_, "previous");
    EXPECT_EQ(Printable(DecompressMessage(packet_, out_)),
              Printable(c.message));
    ExpectBytes(ReadBytes(out_), c.out);
    ExpectClosed(packet_);
    ExpectClosed(out_);
  }
}

TEST_F(CodecTest, RoundTripsAtChunkBoundaries) {
  for (const std::size_t size : {std::size_t{1}, kChunkSize - 1, kChunkSize,
                                 kChunkSize + 1, 2 * kChunkSize + 1}) {
    SCOPED_TRACE(size);
    const std::string content = RandomBytes(size, static_cast<unsigned>(size));
    WriteBytes(content_, content);
    TCompress().CompressFile(content_, packet_);
    EXPECT_EQ(Printable(DecompressMessage(packet_, out_)), "");
    ExpectBytes(ReadBytes(out_), content);

    MemoryStream in(content);
    const auto packet = TCompress().CompressStream(in);
    TextStream packet_text(TextEncoding::kUtf8, packet->Bytes());
    ExpectBytes(TCompress().DecompressStream(packet_text, true)->Bytes(),
                content);
  }
}

// The body is read 65,536 bytes at a time; after the last content byte the
// stream is decoded on to its end, so the trailer is tested however many
// reads the body takes. The output keeps what was written: whole chunks when
// the trailer came with the read that ended the content, all of it when it
// came with a later one.
TEST_F(CodecTest, TrailerIsAlwaysTested) {
  for (const std::size_t body_size :
       {kBodyBufferSize - 1, kBodyBufferSize, kBodyBufferSize + 1,
        kBodyBufferSize + 3, 2 * kBodyBufferSize + 1}) {
    SCOPED_TRACE(body_size);
    const std::string content = ContentForBodySize(body_size);
    ASSERT_GT(content.size(), kChunkSize);
    WriteBytes(content_, content);
    TCompress().CompressFile(content_, packet_);
    const std::string packet = ReadBytes(packet_);
    ASSERT_EQ(packet.size(), 4 + body_size);
    EXPECT_EQ(Printable(DecompressMessage(packet_, out_)), "");
    ExpectBytes(ReadBytes(out_), content);

    for (std::size_t from_end = 1; from_end <= 4; ++from_end) {
      SCOPED_TRACE(from_end);
      WriteBytes(packet_, Flipped(packet, packet.size() - from_end));
      EXPECT_EQ(Printable(DecompressMessage(packet_, out_)), "data error");
      const std::string out = ReadBytes(out_);
      EXPECT_TRUE(out.size() % kChunkSize == 0 || out.size() == content.size())
          << out.size();
      EXPECT_TRUE(content.compare(0, out.size(), out) == 0);
    }
  }
}

// Damage in the middle of a large body that zlib only notices at the
// checksum, or some way behind the byte the prefix asks for: the decoder
// still reaches that byte before the damage shows, and the packet fails all
// the same.
TEST_F(CodecTest, DamageThatShowsOnlyAfterThePrefixFails) {
  const std::string content = TextLike(2000000);
  ZlibSettings stored;
  stored.level = 0;
  struct Damaged {
    std::string name;
    std::string body;
  };
  std::vector<Damaged> damaged;
  // Stored blocks: a flipped content byte is only a wrong byte.
  const std::string stored_body = Deflate(content, stored);
  damaged.push_back({"stored", Flipped(stored_body, stored_body.size() / 2)});
  // Compressed blocks: 50 flipped bytes at places where zlib, given the whole
  // body, still gets the whole length out before it fails.
  const std::string body = Deflate(content);
  for (std::size_t at = body.size() / 4;
       at < body.size() * 3 / 4 && damaged.size() < 4; at += body.size() / 97) {
    std::string bytes = body;
    for (std::size_t i = at; i < at + 50; ++i) {
      bytes[i] = static_cast<char>(bytes[i] ^ 0x55);
    }
    if (InflateAsFarAsPossible(bytes).size() >= content.size()) {
      damaged.push_back(
          {"compressed, flipped at " + std::to_string(at), bytes});
    }
  }
  ASSERT_GE(damaged.size(), 2u) << "no damage that shows this late";
  for (const Damaged& d : damaged) {
    SCOPED_TRACE(d.name);
    WriteBytes(packet_,
               Packet(static_cast<std::uint32_t>(content.size()), d.body));
    EXPECT_EQ(Printable(DecompressMessage(packet_, out_)), "data error");
    EXPECT_LE(ReadBytes(out_).size(), content.size());
  }
}

TEST_F(CodecTest, ReadsPacketsOfOtherZlibWriters) {
  const std::string content =
      TextLike(150000) + RandomBytes(70000) + TextLike(80000);
  std::vector<std::pair<std::string, ZlibSettings>> writers;
  for (const int level : {0, 1, 9}) {
    ZlibSettings settings;
    settings.level = level;
    writers.push_back({"level " + std::to_string(level), settings});
  }
  for (const int strategy : {Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
    ZlibSettings settings;
    settings.strategy = strategy;
    writers.push_back({"strategy " + std::to_string(strategy), settings});
  }
  for (int window_bits = 9; window_bits <= 15; ++window_bits) {
    ZlibSettings settings;
    settings.window_bits = window_bits;
    writers.push_back({"window bits " + std::to_string(window_bits), settings});
  }
  for (const int mem_level : {1, 9}) {
    ZlibSettings settings;
    settings.mem_level = mem_level;
    writers.push_back({"memory level " + std::to_string(mem_level), settings});
  }
  for (const auto& [name, settings] : writers) {
    SCOPED_TRACE(name);
    WriteBytes(packet_, Packet(static_cast<std::uint32_t>(content.size()),
                               Deflate(content, settings)));
    EXPECT_EQ(Printable(DecompressMessage(packet_, out_)), "");
    ExpectBytes(ReadBytes(out_), content);
  }
}

TEST_F(CodecTest, TouchStepAndOpenFailures) {
  fs::create_directory(testing::FsPath(dir_ / u"folder"));
  const std::u16string missing_folder =
      dir_ / u"missing" + platform::kPathSeparator + u"out.bin";
  const std::u16string too_long = dir_ / std::u16string(300, u'x');
  const std::u16string missing_packet = dir_ / u"missing.pkt";
  const std::u16string cannot_open =
      u"Cannot open file \"" + missing_packet + u"\". ";
  const struct {
    const char* name;
    std::u16string packet;
    std::u16string out;
    std::string out_before;  // "" when OutFile does not exist before
    std::u16string message_start;
    bool out_exists_after;
  } cases[] = {
      {"OutFile in a missing folder", packet_, missing_folder, "",
       u"Invalid file name - ", false},
      {"OutFile name too long", packet_, too_long, "", u"Invalid file name - ",
       false},
      {"OutFile is a folder", packet_, dir_ / u"folder", "",
       u"File access denied", true},
      {"missing packet", missing_packet, out_, "", cannot_open, true},
      {"missing packet, OutFile exists", missing_packet, out_, "previous",
       cannot_open, true},
  };
  WriteBytes(packet_, Packet(3, Deflate("abc")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(testing::FsPath(out_), ignored);
    if (!c.out_before.empty()) WriteBytes(c.out, c.out_before);
    const std::u16string message = DecompressMessage(c.packet, c.out);
    EXPECT_TRUE(StartsWith(message, c.message_start)) << Printable(message);
    EXPECT_EQ(testing::Exists(c.out), c.out_exists_after);
    if (c.out_exists_after && c.out == out_) {
      EXPECT_EQ(ReadBytes(out_), c.out_before);
    }
    ExpectClosed(packet_);
  }
}

TEST_F(CodecTest, CannotOpenNamesTheFullPath) {
  const fs::path previous = fs::current_path();
  fs::current_path(testing::FsPath(dir_.path()));
  const std::u16string message = DecompressMessage(u"missing.pkt", out_);
  fs::current_path(previous);
  const std::u16string start =
      u"Cannot open file \"" + (dir_ / u"missing.pkt") + u"\". ";
  EXPECT_TRUE(StartsWith(message, start)) << Printable(message);
  // The system's text follows, without a closing full stop.
  EXPECT_GT(message.size(), start.size());
  EXPECT_NE(message.back(), u'.');
}

// A link planted at the packet or at OutFile: nothing is read or written
// through it.
TEST_F(CodecTest, LinksAreNeitherReadNorWrittenThrough) {
  const std::u16string secret = dir_ / u"secret";
  const std::u16string packet_link = dir_ / u"link.pkt";
  const std::u16string out_link = dir_ / u"link.out";
  WriteBytes(secret, Packet(3, Deflate("abc")));
  std::error_code failed;
  fs::create_symlink(testing::FsPath(secret), testing::FsPath(packet_link),
                     failed);
  if (!failed) {
    fs::create_symlink(testing::FsPath(secret), testing::FsPath(out_link),
                       failed);
  }
  if (failed || !fs::is_symlink(testing::FsPath(packet_link))) {
    GTEST_SKIP() << "no symbolic links here: " << failed.message();
  }
  EXPECT_EQ(Printable(DecompressMessage(packet_link, out_)),
            Printable(u"Cannot open file \"" + packet_link +
                      u"\". The file is a link or not a regular file"));
  EXPECT_EQ(ReadBytes(out_), "");
  WriteBytes(packet_, Packet(3, Deflate("new")));
  EXPECT_EQ(Printable(DecompressMessage(packet_, out_link)),
            "File access denied");
  EXPECT_EQ(ReadBytes(secret), Packet(3, Deflate("abc")));
}

// The name part of a quoted path cannot break the error line.
TEST_F(CodecTest, MessagesShowControlCharactersOfTheName) {
  if (kWindows) GTEST_SKIP() << "Windows names hold no control characters";
  const std::u16string message = DecompressMessage(dir_ / u"a\r\nb.pkt", out_);
  const std::u16string start =
      u"Cannot open file \"" + (dir_ / u"a\\x0D\\x0Ab.pkt") + u"\". ";
  EXPECT_TRUE(StartsWith(message, start)) << Printable(message);
}

TEST_F(CodecTest, FilesHeldOpenWithoutSharing) {
  if (!kWindows) GTEST_SKIP() << "Windows share modes";
  WriteBytes(packet_, Packet(3, Deflate("abc")));
  platform::ErrorCode error;
  {
    // Share mode 0 refuses every other open, as for a packet that another
    // process is still writing.
    const platform::File held = platform::File::Open(
        packet_, platform::Access::kRead, platform::Sharing::kNone,
        platform::Disposition::kOpenExisting, error);
    ASSERT_TRUE(held.is_open());
    const std::u16string message = DecompressMessage(packet_, out_);
    EXPECT_TRUE(StartsWith(message, u"Cannot open file \"" + packet_ + u"\". "))
        << Printable(message);
    EXPECT_EQ(ReadBytes(out_), "");
  }
  {
    const platform::File held = platform::File::Open(
        out_, platform::Access::kRead, platform::Sharing::kNone,
        platform::Disposition::kOpenExisting, error);
    ASSERT_TRUE(held.is_open());
    // The touch step meets the sharing violation.
    EXPECT_EQ(Printable(DecompressMessage(packet_, out_)), kInUse);
  }
  ExpectClosed(packet_);
}

// The kind that a failure of DecompressFile carries out of its release:
// in use for a packet that another process holds (this test writing it, as
// a producer would), plain for every other failure; the class name is
// Exception either way.
TEST_F(CodecTest, AFailureSaysWhetherThePacketIsInUse) {
  const auto kind_of = [this](const std::u16string& packet) {
    try {
      TCompress().DecompressFile(packet, out_);
    } catch (const Exception& failure) {
      EXPECT_STREQ(failure.ClassName(), "Exception");
      return std::optional(failure.Kind());
    }
    return std::optional<FailureKind>();
  };
  WriteBytes(packet_, Packet(3, Deflate("abc")));
  {
    std::ofstream writer(testing::FsPath(packet_),
                         std::ios::binary | std::ios::app);
    ASSERT_TRUE(writer.is_open());
    EXPECT_EQ(kind_of(packet_), FailureKind::kInUse);
  }
  EXPECT_EQ(kind_of(packet_), std::nullopt) << "let go by its producer";
  EXPECT_EQ(kind_of(packet_ + u".missing"), FailureKind::kPlain);
  WriteBytes(packet_, "not a packet");
  EXPECT_EQ(kind_of(packet_), FailureKind::kPlain);
}

// A second writer of OutFile, while another decode holds it (POSIX: with the
// touch's lock; Windows: opened without sharing), is refused at the touch
// step, in words, before anything empties OutFile.
TEST_F(CodecTest, ASecondWriterOfOutFileIsRefused) {
  WriteBytes(packet_, Packet(3, Deflate("abc")));
  WriteBytes(out_, "first");
  platform::File first;
  bool created = false;
  ASSERT_TRUE(platform::File::Touch(out_, first, created).ok());
  platform::ErrorCode error;
  if (!first.is_open()) {
    first = platform::File::Open(out_, platform::Access::kReadWrite,
                                 platform::Sharing::kNone,
                                 platform::Disposition::kOpenExisting, error);
  }
  ASSERT_TRUE(first.is_open()) << error.native;
  EXPECT_EQ(Printable(DecompressMessage(packet_, out_)), kInUse);
  ExpectClosed(packet_);
  // Windows lets nobody read OutFile before the close.
  first = platform::File();
  EXPECT_EQ(ReadBytes(out_), "first");
  EXPECT_EQ(Printable(DecompressMessage(packet_, out_)), "");
  EXPECT_EQ(ReadBytes(out_), "abc");
}

TEST_F(CodecTest, FailedWriteIsAStreamWriteError) {
  const fs::path full("/dev/full");
  std::error_code ignored;
  if (!fs::is_character_file(full, ignored)) GTEST_SKIP() << "no /dev/full";
  WriteBytes(packet_, Packet(3, Deflate("abc")));
  EXPECT_EQ(Printable(DecompressMessage(packet_, full.u16string())),
            "Stream write error");
  ExpectClosed(packet_);
}

TEST_F(CodecTest, CompressFileSwallowsFailures) {
  fs::create_directory(testing::FsPath(dir_ / u"folder"));
  WriteBytes(content_, "abc");
  const struct {
    const char* name;
    std::u16string in;
    std::u16string out;
  } cases[] = {
      {"missing input", dir_ / u"missing.bin", out_},
      {"OutFile in a missing folder", content_,
       dir_ / u"missing" + platform::kPathSeparator + u"out.pkt"},
      {"OutFile is a folder", content_, dir_ / u"folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NO_THROW(TCompress().CompressFile(c.in, c.out));
    EXPECT_FALSE(platform::FileExists(c.out));
    ExpectClosed(content_);
  }
}

TEST_F(CodecTest, DecompressStreamPositionsAndEncoding) {
  const std::string text = TextLike(200000);
  const std::string noise = RandomBytes(100000);
  const std::string packet = Packet(0, Deflate(text));
  const struct {
    const char* name;
    std::string packet;
    std::string content;
    std::size_t position_after;  // counted from the packet's first byte
  } cases[] = {
      {"stream end met, trailing bytes left", packet + "junk", text,
       packet.size()},
      {"prefix smaller: the stream is still decoded to its end",
       Packet(10, Deflate(noise)) + "junk", noise.substr(0, 10),
       4 + Deflate(noise).size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextStream in(TextEncoding::kAnsi, "xy" + c.packet);
    in.Seek(2);
    const auto result = TCompress().DecompressStream(in, false);
    ExpectBytes(result->Bytes(), c.content);
    EXPECT_EQ(result->Position(), result->Size());
    EXPECT_EQ(result->encoding(), TextEncoding::kAnsi);
    EXPECT_EQ(in.Position(), 2 + c.position_after);
  }

  TextStream utf8_packet(TextEncoding::kUtf8,
                         Packet(6, Deflate("\xC3\xA9t\xC3\xA9!")));
  const auto utf8 = TCompress().DecompressStream(utf8_packet, true);
  EXPECT_EQ(utf8->encoding(), TextEncoding::kUtf8);
  EXPECT_EQ(Printable(utf8->Text()), Printable(u"\u00E9t\u00E9!"));
}

TEST_F(CodecTest, StreamFailuresKeepTheirKind) {
  ZlibSettings gzip;
  gzip.window_bits = 16 + 15;
  ZlibSettings with_dictionary;
  with_dictionary.dictionary = "abc";
  const struct {
    const char* name;
    std::string packet;
    const char* class_name;
    std::u16string message;
  } cases[] = {
      {"prefix larger than content", Packet(4, Deflate("abc")), "EReadError",
       u"Stream read error"},
      {"3 bytes", std::string("\x03\x00\x00", 3), "EReadError",
       u"Stream read error"},
      {"gzip body", Packet(3, Deflate("abc", gzip)), "EDecompressionError",
       u"data error"},
      {"preset dictionary", Packet(3, Deflate("abc", with_dictionary)),
       "EDecompressionError", u"need dictionary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextStream in(TextEncoding::kUtf8, c.packet);
    try {
      TCompress().DecompressStream(in, true);
      ADD_FAILURE() << "no failure";
    } catch (const Exception& failure) {
      EXPECT_STREQ(failure.ClassName(), c.class_name);
      EXPECT_EQ(Printable(failure.Message()), Printable(c.message));
    }
  }
}

// --- The stream core, without files ------------------------------------

// A packet handed out at most `step` bytes a read, as network file systems
// may do before the end.
class TrickleSource final : public ByteSource {
 public:
  TrickleSource(std::string bytes, std::size_t step)
      : bytes_(std::move(bytes)), step_(step) {}

  std::size_t Read(void* data, std::size_t size) override {
    const std::size_t left =
        bytes_.size() - std::min<std::uint64_t>(position_, bytes_.size());
    const std::size_t count = std::min({size, step_, left});
    std::memcpy(data, bytes_.data() + position_, count);
    position_ += count;
    return count;
  }
  void Seek(std::uint64_t position) override { position_ = position; }

 private:
  std::string bytes_;
  std::size_t step_;
  std::uint64_t position_ = 0;
};

// Keeps what is written. From its `fail_at`-th write on (when not 0), takes
// half of that write and then fails, as a write into a full disk does.
class StringSink final : public ByteSink {
 public:
  explicit StringSink(int fail_at = 0) : fail_at_(fail_at) {}

  void Write(const void* data, std::size_t size) override {
    const bool fails = ++writes_ == fail_at_;
    bytes.append(static_cast<const char*>(data), fails ? size / 2 : size);
    if (fails) throw EWriteError(kWriteError);
  }

  std::string bytes;

 private:
  int fail_at_;
  int writes_ = 0;
};

// Counts what is written, for content too large to keep.
class CountingSink final : public ByteSink {
 public:
  void Write(const void* /*data*/, std::size_t size) override { count += size; }
  std::uint64_t count = 0;
};

// What the stream core gets out of `packet` read `step` bytes at a time: the
// content, or the failure's message.
std::string CoreDecode(const std::string& packet, std::size_t step) {
  TrickleSource source(packet, step);
  StringSink sink;
  try {
    const std::uint32_t size = ReadPrefix(source);
    Inflater inflater(source, kPrefixSize);
    const PageBuffer buffer = NewPageBuffer(kDecodeBufferSize);
    DecodeContent(inflater, size, sink, buffer.get());
  } catch (const Exception& failure) {
    return "failure: " + Printable(failure.Message());
  }
  return sink.bytes;
}

TEST(StreamCore, ShortReadsAreReadOn) {
  const std::string text = TextLike(200000);
  const std::string body = Deflate(text);
  const auto size = static_cast<std::uint32_t>(text.size());
  const struct {
    const char* name;
    std::string packet;
    std::string content;
  } cases[] = {
      {"prefix right", Packet(size, body), text},
      {"prefix 0, trailing bytes", Packet(0, body + "junk"), text},
      {"prefix smaller", Packet(10, body), text.substr(0, 10)},
      {"damaged trailer", Packet(size, Flipped(body, body.size() - 1)),
       "failure: data error"},
      {"3 bytes", std::string("\x03\x00\x00", 3), "failure: Stream read error"},
  };
  for (const auto& c : cases) {
    for (const std::size_t step : {std::size_t{1}, std::size_t{3},
                                   std::size_t{4093}, kBodyBufferSize - 1}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(step) +
                   " bytes a read");
      ExpectBytes(CoreDecode(c.packet, step), c.content);
    }
  }
}

// A packet of `length` zero bytes behind `prefix`, its body a zlib stream of
// stored blocks made as it is read: 4 GiB of body in no memory, decoded at
// the speed of a copy.
class StoredZerosSource final : public ByteSource {
 public:
  StoredZerosSource(std::uint32_t prefix, std::uint64_t length)
      : length_(length) {
    for (int shift = 0; shift < 32; shift += 8) {
      head_ += static_cast<char>(prefix >> shift & 0xFF);
    }
    head_ += "\x78\x01";
    // The Adler-32 of zero bytes: their sum stays 0, the sum of the running
    // sums (each 1) grows by one a byte.
    const std::uint32_t adler =
        static_cast<std::uint32_t>(length % 65521) << 16 | 1;
    for (int shift = 24; shift >= 0; shift -= 8) {
      trailer_ += static_cast<char>(adler >> shift & 0xFF);
    }
  }

  std::size_t Read(void* data, std::size_t size) override {
    auto* out = static_cast<unsigned char*>(data);
    std::size_t done = 0;
    while (done < size && position_ < Size()) {
      const auto zeros = static_cast<std::size_t>(
          std::min<std::uint64_t>(ZerosAt(position_), size - done));
      if (zeros > 0) {
        std::memset(out + done, 0, zeros);
        done += zeros;
        position_ += zeros;
      } else {
        out[done++] = ByteAt(position_++);
      }
    }
    return done;
  }
  void Seek(std::uint64_t position) override { position_ = position; }

 private:
  static constexpr std::uint64_t kBlock = 65535;
  static constexpr std::uint64_t kBlockHeader = 5;

  std::uint64_t Blocks() const { return (length_ + kBlock - 1) / kBlock; }
  std::uint64_t Size() const {
    return head_.size() + Blocks() * kBlockHeader + length_ + trailer_.size();
  }
  std::uint64_t BlockSize(std::uint64_t block) const {
    return block + 1 == Blocks() ? length_ - block * kBlock : kBlock;
  }
  // How many content bytes of a block follow from `at` on (0 outside them).
  std::uint64_t ZerosAt(std::uint64_t at) const {
    if (at < head_.size()) return 0;
    at -= head_.size();
    if (at >= Blocks() * kBlockHeader + length_) return 0;
    const std::uint64_t block = at / (kBlockHeader + kBlock);
    const std::uint64_t within = at % (kBlockHeader + kBlock);
    if (within < kBlockHeader) return 0;
    return kBlockHeader + BlockSize(block) - within;
  }
  unsigned char ByteAt(std::uint64_t at) const {
    if (at < head_.size()) return static_cast<unsigned char>(head_[at]);
    at -= head_.size();
    const std::uint64_t body = Blocks() * kBlockHeader + length_;
    if (at >= body) {
      return static_cast<unsigned char>(trailer_[at - body]);
    }
    const std::uint64_t block = at / (kBlockHeader + kBlock);
    const std::uint64_t within = at % (kBlockHeader + kBlock);
    if (within >= kBlockHeader) return 0;
    // BFINAL on the last block, then LEN and its complement, little-endian.
    const bool last = block + 1 == Blocks();
    const auto size = static_cast<std::uint16_t>(BlockSize(block));
    const unsigned char header[kBlockHeader] = {
        static_cast<unsigned char>(last ? 1 : 0),
        static_cast<unsigned char>(size & 0xFF),
        static_cast<unsigned char>(size >> 8),
        static_cast<unsigned char>(~size & 0xFF),
        static_cast<unsigned char>((~size >> 8) & 0xFF)};
    return header[within];
  }

  std::uint64_t length_;
  std::string head_, trailer_;
  std::uint64_t position_ = 0;
};

// The prefix holds the length modulo 2^32; a content longer than the prefix
// by a whole multiple of 2^32 is written whole, by a second decode.
TEST(StreamCore, ContentOf4GiBOrMoreComesBackWhole) {
  const std::uint64_t length = (std::uint64_t{1} << 32) + 5;
  const struct {
    std::uint32_t prefix;
    std::uint64_t length, written;
  } cases[] = {{100, 100, 100}, {6, length, 6}, {5, length, length}};
  const PageBuffer buffer = NewPageBuffer(kDecodeBufferSize);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    StoredZerosSource source(c.prefix, c.length);
    ASSERT_EQ(ReadPrefix(source), c.prefix);
    Inflater inflater(source, kPrefixSize);
    CountingSink sink;
    DecodeContent(inflater, c.prefix, sink, buffer.get());
    EXPECT_EQ(sink.count, c.written);
  }
}

// A write that fails half way leaves the body cut there: the bytes of the
// failed buffer that got written are never written again.
TEST(StreamCore, AFailedWriteIsNotWrittenAgain) {
  const std::string content = RandomBytes(300000);
  const auto encode = [&content](StringSink& sink) {
    Deflater deflater(sink);
    MemoryStream input(content);
    MemoryPort source(input);
    try {
      EncodeContent(source, content.size(), deflater);
    } catch (const EWriteError&) {
      // As CompressFile does: the release still finishes the body.
    }
    deflater.Finish();
  };
  StringSink whole;
  encode(whole);
  StringSink cut(2);
  encode(cut);
  EXPECT_GT(cut.bytes.size(), kBodyBufferSize);
  EXPECT_LT(cut.bytes.size(), 2 * kBodyBufferSize);
  EXPECT_TRUE(whole.bytes.compare(0, cut.bytes.size(), cut.bytes) == 0);
}

// --- Decoding alongside the writes ------------------------------------

// Decoding on a thread of its own leaves what decoding in line leaves: the
// same writes, the same failure, a failed write first.
TEST(DecodeAlongside, LeavesWhatDecodingInLineLeaves) {
  const std::string content = RandomBytes(3000000) + TextLike(3000000);
  const std::string body = Deflate(content);
  const std::uint32_t size = static_cast<std::uint32_t>(content.size());
  const struct {
    const char* what;
    std::string packet;
    int fail_at;  // the write that fails, 0 for none
  } cases[] = {
      {"whole", Packet(size, body), 0},
      {"prefix 0", Packet(0, body), 0},
      {"damage in the middle", Flipped(Packet(size, body), body.size() / 2), 0},
      {"bad trailer", Flipped(Packet(size, body), body.size() + 2), 0},
      {"cut short", Packet(size, body.substr(0, body.size() * 2 / 3)), 0},
      {"third write fails", Packet(size, body), 3},
      {"failed write before the damage",
       Flipped(Packet(size, body), body.size() * 3 / 4), 2},
  };
  const auto decode = [](const std::string& packet, int fail_at,
                         bool alongside) {
    TrickleSource source(packet, 65536);
    StringSink sink(fail_at);
    std::string failure;
    const PageBuffer buffer = NewPageBuffer(kDecodeBufferSize);
    try {
      const std::uint32_t prefix = ReadPrefix(source);
      Inflater inflater(source, kPrefixSize);
      if (alongside) {
        DecodeContentAlongside(inflater, prefix, sink, buffer.get());
      } else {
        DecodeContent(inflater, prefix, sink, buffer.get());
      }
    } catch (const Exception& error) {
      failure = Printable(error.Message());
    }
    return std::make_pair(failure, sink.bytes);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto in_line = decode(c.packet, c.fail_at, false);
    const auto alongside = decode(c.packet, c.fail_at, true);
    EXPECT_EQ(alongside.first, in_line.first);
    EXPECT_EQ(alongside.second.size(), in_line.second.size());
    EXPECT_TRUE(alongside.second == in_line.second);
  }
}

}  // namespace
}  // namespace veltra
