// Decoding ahead on spare cores. While the main thread commits one packet
// (its console lines, copy, files and moves, in listing order), worker
// threads open, read and decode the next ones into memory. A worker has no
// side effect: it never writes, moves or holds a lease, and it closes each
// packet before handing its content over, so that the commit's open with no
// sharing (Windows) and its leases (Linux) meet no descriptor of its own.
// Whatever a worker cannot decode cleanly (a failure, prefix 0, content that
// outgrows its prefix, a packet larger than the budget allows) it leaves to
// the committer, which then decodes the packet itself as it always did; so
// does content whose packet's bytes, as the committer reads them under its
// own hold, are not those the worker decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/decoded_content.h"
#include "codec/packet_stream.h"
#include "platform/platform.h"

namespace veltra {

class ReadAheadState;

// One packet's content, decoded by a worker, with the identity of the file
// it was read from and that file's bytes as the worker read them (the whole
// file, identity().size bytes): the committer uses the content only when it
// reads the same bytes under its own hold of the packet. Its memory goes
// back to the pool, if it came from one, when it is destroyed.
class DecodedAhead final : public DecodedContent {
 public:
  // `memory` (`capacity` bytes) holds the packet's bytes followed by the
  // `size` bytes of content.
  DecodedAhead(ReadAheadState* pool, platform::FileIdentity identity,
               PageBuffer memory, std::size_t capacity, std::size_t size)
      : pool_(pool),
        identity_(identity),
        memory_(std::move(memory)),
        capacity_(capacity),
        size_(size) {}
  ~DecodedAhead();
  DecodedAhead(const DecodedAhead&) = delete;
  DecodedAhead& operator=(const DecodedAhead&) = delete;

  const platform::FileIdentity& identity() const override { return identity_; }
  const unsigned char* packet() const override { return memory_.get(); }
  const unsigned char* data() const override {
    return memory_.get() + packet_size();
  }
  std::size_t size() const override { return size_; }

 private:
  ReadAheadState* pool_;
  platform::FileIdentity identity_;
  PageBuffer memory_;
  std::size_t capacity_;
  std::size_t size_;
};

// The number of workers for a process that may run on `cores` processors:
// one core is the committer's, and more than four workers gained nothing
// measurable.
unsigned DecodeWorkers(unsigned cores);
// DecodeWorkers of this process's usable cores (RunCores).
unsigned DecodeWorkers();

// The name of the worker threads.
inline constexpr char kReadAheadThreadName[] = "veltra-ahead";

// Memory that decoded content may hold in flight at once.
inline constexpr std::size_t kReadAheadBudget = std::size_t{64} << 20;

// Points in a worker's work at which a test learns where the worker is, or
// holds it there (a gate per packet); the program gives none. Called on the
// worker's thread without the pool's lock, except CommitterWaits.
class ReadAheadHooks {
 public:
  virtual ~ReadAheadHooks() = default;
  // The worker is about to take packet `index`, which nobody has taken yet.
  // Once this returns it takes the next such packet, which may be another
  // by then.
  virtual void Reaching(std::size_t /*index*/) {}
  // The worker has packet `index`'s file open.
  virtual void Opened(std::size_t /*index*/) {}
  // The worker was refused a buffer for packet `index` (the budget is
  // full); the packet goes back to the list.
  virtual void Refused(std::size_t /*index*/) {}
  // The worker is done with packet `index` and has closed its file: its
  // content waits for the committer (`decoded`), or the committer decodes
  // it itself.
  virtual void Settled(std::size_t /*index*/, bool /*decoded*/) {}
  // The committer, at packet `index`, waits for a worker. Called on the
  // committer's thread with the pool's lock held: it must not call the pool.
  virtual void CommitterWaits(std::size_t /*index*/) {}
};

// How a pool runs, when not as the program runs it.
struct ReadAheadTuning {
  // Memory that decoded content (with its packet's bytes) may hold in
  // flight at once.
  std::size_t budget = kReadAheadBudget;
  ReadAheadHooks* hooks = nullptr;
  // Packets listed with fewer bytes are left to the committer: no worker
  // opens them.
  std::uint64_t smallest_packet = platform::kSmallestPacketToDecodeAhead;
};

class ReadAhead {
 public:
  // Starts `workers` threads on the packets `names`[i] of the held `folder`,
  // in order, listed with `sizes`[i] bytes; none for 0, or when no packet
  // after the first is large enough to decode ahead (the committer asks for
  // the first at once).
  ReadAhead(const platform::Folder& folder,
            const std::vector<std::u16string>& names,
            const std::vector<std::uint64_t>& sizes, unsigned workers,
            ReadAheadTuning tuning = {});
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
