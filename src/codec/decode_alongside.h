// Decoding a large packet on a thread of its own while the calling thread
// writes what is decoded.
#pragma once

#include <cstdint>

#include "codec/packet_stream.h"

namespace veltra {

// DecodeContent(inflater, count, sink, buffer) with the decoding on a thread
// of its own (the input is read there too), so that a large packet's writes
// overlap with its decoding. The writes stay on the calling thread, in the
// same pieces and order, and every outcome is DecodeContent's: the whole
// chunks before a failure written, a failed write first. Worth it from
// kDecodeAlongsideFrom bytes of content, or for content of a length yet to
// be learnt, where a spare core is there (RunCores() > 1).
void DecodeContentAlongside(Inflater& inflater, std::uint64_t count,
                            ByteSink& sink, unsigned char* buffer);
inline constexpr std::uint64_t kDecodeAlongsideFrom = std::uint64_t{4} << 20;

// The processors this process may run on, looked up once per run: whether a
// packet is decoded alongside its writes, and how many packets are decoded
// ahead, follow from it.
unsigned RunCores();

}  // namespace veltra
