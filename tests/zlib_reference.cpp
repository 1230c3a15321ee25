#include "zlib_reference.h"

#include <algorithm>
#include <cstring>

#include "base/failure.h"
#include "codec/packet_stream.h"

namespace veltra::testing {
namespace {

std::string ZlibText(int result) { return zError(result); }

std::u16string Wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

// Gives at most `step` bytes a read and notes every read and seek.
class TracedSource final : public ByteSource {
 public:
  TracedSource(const std::string& bytes, std::size_t step,
               std::vector<DecodeEvent>& events)
      : bytes_(bytes), step_(step), events_(events) {}
  std::size_t Read(void* data, std::size_t size) override {
    const std::size_t count = std::min(
        {size, step_, bytes_.size() - std::min(position_, bytes_.size())});
    std::memcpy(data, bytes_.data() + position_, count);
    position_ += count;
    events_.push_back({DecodeEvent::kRead, size, count, {}});
    return count;
  }
  void Seek(std::uint64_t position) override {
    position_ = static_cast<std::size_t>(position);
    events_.push_back({DecodeEvent::kSeek, position, 0, {}});
  }

 private:
  const std::string& bytes_;
  const std::size_t step_;
  std::vector<DecodeEvent>& events_;
  std::size_t position_ = 0;
};

}  // namespace

std::ostream& operator<<(std::ostream& out, const DecodeEvent& event) {
  static const char* const kNames[] = {"read", "seek", "produce", "produce",
                                       "restart"};
  out << kNames[event.kind] << " " << event.asked << ": " << event.got;
  if (!event.failure.empty()) out << " and " << event.failure;
  return out;
}

ReferenceInflater::ReferenceInflater(ByteSource& source,
                                     std::uint64_t body_start)
    : source_(source),
      body_start_(body_start),
      input_end_(body_start),
      input_(kBodyBufferSize) {
  const int result = inflateInit2(&stream_, 15);
  if (result != Z_OK) throw EDecompressionError(Wide(ZlibText(result)));
}

ReferenceInflater::~ReferenceInflater() { inflateEnd(&stream_); }

std::size_t ReferenceInflater::Produce(unsigned char* out, std::size_t size) {
  stream_.next_out = out;
  stream_.avail_out = static_cast<uInt>(size);
  asked_ = size;
  while (stream_.avail_out > 0 && !ended_) {
    if (stream_.avail_in == 0) {
      const std::size_t got = ReadUpTo(source_, input_.data(), input_.size());
      if (got == 0) {
        if (!DrainDecoded()) break;
        continue;
      }
      input_end_ += got;
      stream_.next_in = input_.data();
      stream_.avail_in = static_cast<uInt>(got);
    }
    const int result = inflate(&stream_, Z_NO_FLUSH);
    if (result < 0 || result == Z_NEED_DICT) {
      throw EDecompressionError(Wide(ZlibText(result)));
    }
    if (result == Z_STREAM_END) {
      ended_ = true;
      if (stream_.avail_in > 0) {
        source_.Seek(input_end_ - stream_.avail_in);
        stream_.avail_in = 0;
      }
    }
  }
  return size - stream_.avail_out;
}

bool ReferenceInflater::DrainDecoded() {
  const uInt room = stream_.avail_out;
  const int result = inflate(&stream_, Z_NO_FLUSH);
  if (result == Z_STREAM_END) ended_ = true;
  if ((result < 0 && result != Z_BUF_ERROR) || result == Z_NEED_DICT) {
    throw EDecompressionError(Wide(ZlibText(result)));
  }
  return stream_.avail_out < room;
}

void ReferenceInflater::Restart() {
  inflateReset(&stream_);
  source_.Seek(body_start_);
  input_end_ = body_start_;
  stream_.avail_in = 0;
  ended_ = false;
}

template <class Decoder>
DecodeTrace Trace(const std::string& body, const DecodeScript& script) {
  DecodeTrace trace;
  TracedSource source(body, script.read_step, trace.events);
  Decoder decoder(source, 0);
  std::vector<unsigned char> out;
  std::size_t call = 0;
  // One pass: Produce until a call comes up short, and once more.
  const auto pass = [&] {
    for (int short_calls = 0; short_calls < 2; ++call) {
      const std::size_t size = script.sizes[call % script.sizes.size()];
      out.assign(size, 0xA5);
      try {
        const std::size_t got = decoder.Produce(out.data(), size);
        trace.events.push_back({DecodeEvent::kProduce, size, got, {}});
        if (got < size) ++short_calls;
      } catch (const Exception& failure) {
        const std::u16string& message = failure.Message();
        trace.events.push_back(
            {DecodeEvent::kFailure, size, decoder.produced(),
             std::string(failure.ClassName()) + " " +
                 std::string(message.begin(), message.end())});
        trace.content.append(reinterpret_cast<const char*>(out.data()),
                             decoder.produced());
        return false;
      }
      trace.content.append(reinterpret_cast<const char*>(out.data()),
                           decoder.produced());
    }
    return true;
  };
  if (pass()) {
    trace.events.push_back({DecodeEvent::kRestart, 0, 0, {}});
    decoder.Restart();
    pass();
  }
  return trace;
}

template DecodeTrace Trace<Inflater>(const std::string&, const DecodeScript&);
template DecodeTrace Trace<ReferenceInflater>(const std::string&,
                                              const DecodeScript&);

}  // namespace veltra::testing
