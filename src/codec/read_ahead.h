// Decoding ahead on spare cores. While the main thread commits one packet
// (its console lines, copy, files and moves, in listing order), worker
// threads open, read and decode the next ones into memory. A worker has no
// side effect: it never writes, moves or holds a lease, and it closes each
// packet before handing its content over, so that the commit's open with no
// sharing (Windows) and its leases (Linux) meet no descriptor of its own.
// Whatever a worker cannot decode cleanly (a failure, prefix 0, content that
// outgrows its prefix, a packet larger than the budget allows) it leaves to
// the committer, which then decodes the packet itself as it always did.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/packet_stream.h"
#include "platform/platform.h"

namespace veltra {

class ReadAheadState;

// One packet's content, decoded by a worker, with the identity of the file
// it was read from. Its memory goes back to the pool when it is destroyed.
class DecodedAhead {
 public:
  DecodedAhead(ReadAheadState& pool, platform::FileIdentity identity,
               PageBuffer memory, std::size_t capacity, std::size_t size)
      : pool_(pool),
        identity_(identity),
        memory_(std::move(memory)),
        capacity_(capacity),
        size_(size) {}
  ~DecodedAhead();
  DecodedAhead(const DecodedAhead&) = delete;
  DecodedAhead& operator=(const DecodedAhead&) = delete;

  const platform::FileIdentity& identity() const { return identity_; }
  const unsigned char* data() const { return memory_.get(); }
  std::size_t size() const { return size_; }

 private:
  ReadAheadState& pool_;
  platform::FileIdentity identity_;
  PageBuffer memory_;
  std::size_t capacity_;
  std::size_t size_;
};

// The number of workers for a process that may run on `cores` processors:
// one core is the committer's, and more than four workers gained nothing
// measurable.
unsigned DecodeWorkers(unsigned cores);
// DecodeWorkers of this process's usable cores, looked up once per run.
unsigned DecodeWorkers();

// The name of the worker threads.
inline constexpr char kReadAheadThreadName[] = "veltra-ahead";

// Memory that decoded content may hold in flight at once.
inline constexpr std::size_t kReadAheadBudget = std::size_t{64} << 20;

// DecodeContent(inflater, count, sink, buffer) with the decoding on a thread
// of its own (the input is read there too), so that a large packet's writes
// overlap with its decoding. The writes stay on the calling thread, in the
// same pieces and order, and every outcome is DecodeContent's: the whole
// chunks before a failure written, a failed write first. Worth it from
// kDecodeAlongsideFrom bytes of content, or for content of a length yet to
// be learnt, where a spare core is there.
void DecodeContentAlongside(Inflater& inflater, std::uint64_t count,
                            ByteSink& sink, unsigned char* buffer);
inline constexpr std::uint64_t kDecodeAlongsideFrom = std::uint64_t{4} << 20;

class ReadAhead {
 public:
  // Starts `workers` threads (none for 0, or fewer than two packets) on the
  // packets `names`[i] of the held `folder`, in order.
  ReadAhead(const platform::Folder& folder,
            const std::vector<std::u16string>& names, unsigned workers,
            std::size_t budget = kReadAheadBudget);
  // Stops the workers and waits for them.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Packet `index`'s content when a worker decoded it, otherwise null: the
  // committer decodes it itself. Called for index 0, 1, 2, ... in order;
  // from this call until the next, no worker holds that packet's file open.
  std::unique_ptr<DecodedAhead> Take(std::size_t index);

 private:
  std::unique_ptr<ReadAheadState> state_;
  std::vector<std::thread> workers_;
};

}  // namespace veltra
