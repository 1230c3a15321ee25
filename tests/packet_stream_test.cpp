// The packet-stream core without files: input fed in small steps, so every
// buffer boundary (reads of the body, chunks of content) is crossed.
#include "codec/packet_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/failure.h"

namespace veltra {
namespace {

// Gives at most `step` bytes a read.
class TrickleSource final : public ByteSource {
 public:
  TrickleSource(std::string bytes, std::size_t step)
      : bytes_(std::move(bytes)), step_(step) {}
  std::size_t Read(void* data, std::size_t size) override {
    const std::size_t count = std::min(
        {size, step_, bytes_.size() - std::min(position_, bytes_.size())});
    std::memcpy(data, bytes_.data() + position_, count);
    position_ += count;
    return count;
  }
  void Seek(std::uint64_t position) override {
    position_ = static_cast<std::size_t>(position);
  }

 private:
  std::string bytes_;
  std::size_t step_;
  std::size_t position_ = 0;
};

// Keeps what it gets and the size of every write.
class RecordingSink final : public ByteSink {
 public:
  void Write(const void* data, std::size_t size) override {
    bytes.append(static_cast<const char*>(data), size);
    writes.push_back(size);
  }
  std::string bytes;
  std::vector<std::size_t> writes;
};

std::string Content(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i) {
    text += "<row n=\"" + std::to_string(i * 7919 % 100003) + "\"/>\n";
  }
  text.resize(size);
  return text;
}

std::string Body(const std::string& content) {
  RecordingSink sink;
  Deflater deflater(sink);
  deflater.Feed(reinterpret_cast<const unsigned char*>(content.data()),
                content.size());
  deflater.Finish();
  return sink.bytes;
}

std::string Decode(const std::string& body, std::uint64_t count,
                   std::size_t step, std::vector<std::size_t>* writes) {
  TrickleSource source(body, step);
  Inflater inflater(source, 0);
  RecordingSink sink;
  const PageBuffer buffer = NewPageBuffer(kDecodeBufferSize);
  DecodeContent(inflater, count, sink, buffer.get());
  if (writes != nullptr) *writes = sink.writes;
  return sink.bytes;
}

TEST(PacketStreamTest, DecodesTheSameWhateverTheReadSizes) {
  const std::size_t full_write = kChunksPerWrite * kChunkSize;
  const std::string content = Content(full_write + kChunkSize + 17);
  const std::string body = Body(content);
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096},
                           kBodyBufferSize + 1}) {
    SCOPED_TRACE("reads of at most " + std::to_string(step) + " bytes");
    std::vector<std::size_t> writes;
    EXPECT_EQ(Decode(body, content.size(), step, &writes), content);
    // Writes of whole chunks, as many as one write takes, then the rest.
    EXPECT_EQ(writes, (std::vector<std::size_t>{full_write, kChunkSize + 17}));
    // A count of 0 stands for the whole content.
    EXPECT_EQ(Decode(body, 0, step, nullptr), content);
    // A smaller count gives that many bytes.
    EXPECT_EQ(Decode(body, kChunkSize + 1, step, nullptr),
              content.substr(0, kChunkSize + 1));
  }
}

// Fails every write.
class FullSink final : public ByteSink {
 public:
  void Write(const void*, std::size_t) override {
    throw EWriteError(kWriteError);
  }
};

TEST(PacketStreamTest, AFailureLeavesTheWholeChunksBeforeIt) {
  const std::string content = Content(3 * kChunksPerWrite * kChunkSize);
  const std::string cut = Body(content).substr(0, Body(content).size() / 2);
  // What zlib itself decodes from the cut body.
  z_stream z{};
  inflateInit(&z);
  std::string decodable(content.size(), '\0');
  z.next_in = reinterpret_cast<const Bytef*>(cut.data());
  z.avail_in = static_cast<uInt>(cut.size());
  z.next_out = reinterpret_cast<Bytef*>(decodable.data());
  z.avail_out = static_cast<uInt>(decodable.size());
  inflate(&z, Z_NO_FLUSH);
  const std::size_t whole = z.total_out / kChunkSize * kChunkSize;
  inflateEnd(&z);
  ASSERT_GT(whole, kChunksPerWrite * kChunkSize);

  const PageBuffer buffer = NewPageBuffer(kDecodeBufferSize);
  TrickleSource source(cut, 4096);
  Inflater inflater(source, 0);
  RecordingSink sink;
  EXPECT_THROW(DecodeContent(inflater, content.size(), sink, buffer.get()),
               EReadError);
  EXPECT_EQ(sink.bytes.size(), whole);
  EXPECT_EQ(sink.bytes, content.substr(0, whole));

  // A write that fails comes first, as it did before the decode went on.
  TrickleSource again(cut, 4096);
  Inflater second(again, 0);
  FullSink full;
  EXPECT_THROW(DecodeContent(second, content.size(), full, buffer.get()),
               EWriteError);
}

TEST(PacketStreamTest, PrefixIsLittleEndianAndNeedsFourBytes) {
  RecordingSink sink;
  WritePrefix(sink, 0x1'0403'0201u);  // only the low 32 bits are kept
  EXPECT_EQ(sink.bytes, std::string("\x01\x02\x03\x04", 4));
  TrickleSource whole(sink.bytes, 4);
  EXPECT_EQ(ReadPrefix(whole), 0x04030201u);
  TrickleSource three(sink.bytes.substr(0, 3), 4);
  EXPECT_THROW(ReadPrefix(three), EReadError);
}

}  // namespace
}  // namespace veltra
