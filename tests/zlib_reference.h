// zlib's own decode of a packet body, as the codec's decoder must reproduce
// it: inflate with window bits 15, header and trailer included, driven by the
// Inflater's loop (reads of kBodyBufferSize bytes, read on after short reads;
// one call without input when the body gives out). And a trace of a decoder
// over a body: every read, seek and Produce call with its result, failure and
// output, so that two decoders can be compared byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "codec/packet_stream.h"

namespace veltra::testing {

class ReferenceInflater {
 public:
  ReferenceInflater(ByteSource& source, std::uint64_t body_start);
  ~ReferenceInflater();
  ReferenceInflater(const ReferenceInflater&) = delete;
  ReferenceInflater& operator=(const ReferenceInflater&) = delete;

  // Inflater's contract.
  std::size_t Produce(unsigned char* out, std::size_t size);
  std::size_t produced() const { return asked_ - stream_.avail_out; }
  void Restart();

 private:
  bool DrainDecoded();

  ByteSource& source_;
  const std::uint64_t body_start_;
  std::uint64_t input_end_;
  bool ended_ = false;
  std::size_t asked_ = 0;
  std::vector<unsigned char> input_;
  z_stream stream_{};
};

// How a decoder is driven: reads that give at most `read_step` bytes, and
// Produce calls of the sizes in `sizes`, taken in turn.
struct DecodeScript {
  std::size_t read_step = kBodyBufferSize;
  std::vector<std::size_t> sizes = {kChunkSize};
};

struct DecodeEvent {
  enum Kind { kRead, kSeek, kProduce, kFailure, kRestart } kind;
  std::uint64_t asked = 0;  // the size asked for, or the seek's position
  std::uint64_t got = 0;    // the bytes read or produced
  std::string failure;      // class name and message
  bool operator==(const DecodeEvent& other) const {
    return kind == other.kind && asked == other.asked && got == other.got &&
           failure == other.failure;
  }
};
std::ostream& operator<<(std::ostream& out, const DecodeEvent& event);

struct DecodeTrace {
  std::vector<DecodeEvent> events;  // reads, seeks, Produce calls, in order
  std::string content;              // everything produced, failed calls too
  bool operator==(const DecodeTrace& other) const {
    return events == other.events && content == other.content;
  }
};

// `Decoder` over `body`, driven by `script` until a call comes up short (and
// once more: a decoder at its end or with its body given out reads no
// differently the next time), then from Restart() once more the same way. A
// failure ends the trace.
template <class Decoder>
DecodeTrace Trace(const std::string& body, const DecodeScript& script);

}  // namespace veltra::testing
