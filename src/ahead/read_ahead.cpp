#include "ahead/read_ahead.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "codec/decode_alongside.h"
#include "codec/packet_file.h"

namespace veltra {
namespace {

// How far the workers may run ahead of the committer, in packets per
// worker: enough to keep them busy, few enough that a run of small packets
// holds little memory. They are woken again once the committer has taken
// half of that, not for every packet: a wake-up per commit cost more than
// the decoding itself.
constexpr std::size_t kPacketsPerWorker = 16;

// Content buffers come in powers of two from 64 KiB and are kept for later
// packets: a fresh buffer pays a page fault for every page it touches.
constexpr std::size_t kSmallestBuffer = std::size_t{64} << 10;

std::size_t BufferCapacity(std::size_t size) {
  std::size_t capacity = kSmallestBuffer;
  while (capacity < size) capacity *= 2;
  return capacity;
}

enum class Slot : unsigned char {
  kWaiting,     // for a worker
  kDecoding,    // a worker has it
  kDecoded,     // its content waits for the committer
  kCommitters,  // the committer decodes it itself
};

enum class Outcome { kDecoded, kLeftToCommitter, kNoRoom };

// A packet's bytes in memory as the decoder's source: read as a file of
// those bytes reads.
class PacketBytes final : public ByteSource {
 public:
  PacketBytes(const unsigned char* bytes, std::size_t size)
      : bytes_(bytes), size_(size) {}

  std::size_t Read(void* data, std::size_t size) override {
    if (position_ >= size_) return 0;
    const std::size_t count =
        std::min(size, static_cast<std::size_t>(size_ - position_));
    std::memcpy(data, bytes_ + position_, count);
    position_ += count;
    return count;
  }
  void Seek(std::uint64_t position) override { position_ = position; }

 private:
  const unsigned char* const bytes_;
  const std::size_t size_;
  std::uint64_t position_ = 0;
};

}  // namespace

class ReadAheadState {
 public:
  ReadAheadState(const platform::Folder& folder,
                 const std::vector<std::u16string>& names,
                 std::vector<Slot> slots, unsigned workers,
                 const ReadAheadTuning& tuning)
      : folder_(folder),
        names_(names),
        budget_(tuning.budget),
        hooks_(tuning.hooks),
        window_(kPacketsPerWorker * workers),
        slots_(std::move(slots)),
        held_(workers),
        decoded_(names.size()) {}

  ~ReadAheadState() {
    // Content never taken gives its memory back while the pool still stands.
    decoded_.clear();
  }

  void Work(unsigned worker);
  std::unique_ptr<DecodedAhead> Take(std::size_t index);
  void Stop();
  void Release(PageBuffer memory, std::size_t capacity);

 private:
  Outcome Decode(unsigned worker, std::size_t index, unsigned char* scratch,
                 std::unique_ptr<DecodedAhead>& decoded);
  // A buffer of `capacity` bytes within the budget, or null.
  PageBuffer Acquire(std::size_t& capacity);
  bool HeldByWorker(const platform::FileIdentity& file) const;

  const platform::Folder& folder_;
  const std::vector<std::u16string>& names_;
  const std::size_t budget_;
  ReadAheadHooks* const hooks_;
  const std::size_t window_;

  std::mutex mutex_;
  std::condition_variable work_;     // workers wait here
  std::condition_variable arrived_;  // the committer waits here
  std::vector<Slot> slots_;
  std::size_t next_ = 0;        // no slot below it waits for a worker
  std::size_t committing_ = 0;  // the committer's packet
  std::size_t woken_at_ = 0;    // the committer's packet at the last wake-up
  unsigned sleepers_ = 0;
  bool out_of_room_ = false;
  bool committer_waiting_ = false;
  bool stopping_ = false;
  // The committer's packet, which no worker may open meanwhile: a write
  // lease (every move takes one) and an open with no sharing are refused
  // while any descriptor of the file is open, this process's own included.
  std::optional<platform::FileIdentity> committed_file_;
  // The file each worker has open (looked at before its open), if any.
  std::vector<std::optional<platform::FileIdentity>> held_;

  struct Kept {
    PageBuffer memory;
    std::size_t capacity;
  };
  std::vector<Kept> kept_;
  std::size_t kept_bytes_ = 0;
  std::size_t lent_bytes_ = 0;
  // Declared last: destroyed first, giving their buffers back.
  std::vector<std::unique_ptr<DecodedAhead>> decoded_;
};

DecodedAhead::~DecodedAhead() {
  if (pool_ != nullptr) pool_->Release(std::move(memory_), capacity_);
}

unsigned DecodeWorkers(unsigned cores) {
  return cores <= 1 ? 0 : std::min(4U, cores - 1);
}

unsigned DecodeWorkers() {
  static const unsigned workers = DecodeWorkers(RunCores());
  return workers;
}

void ReadAheadState::Work(unsigned worker) {
  // Takes the rest of each stream after its content. Without it the worker
  // ends: the committer decodes whatever the workers leave.
  PageBuffer scratch;
  try {
    scratch = NewPageBuffer(kChunkSize);
  } catch (const std::bad_alloc&) {
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  std::size_t reached = slots_.size();
  for (;;) {
    while (next_ < slots_.size() && slots_[next_] != Slot::kWaiting) ++next_;
    if (stopping_ || next_ >= slots_.size()) return;
    if (out_of_room_ || next_ >= committing_ + window_) {
      ++sleepers_;
      work_.wait(lock);
      --sleepers_;
      continue;
    }
    if (hooks_ != nullptr && reached != next_) {
      // A test's gate: whatever changed while it was shut is looked at again.
      reached = next_;
      lock.unlock();
      hooks_->Reaching(reached);
      lock.lock();
      continue;
    }
    const std::size_t index = next_++;
    slots_[index] = Slot::kDecoding;
    lock.unlock();
    std::unique_ptr<DecodedAhead> decoded;
    Outcome outcome = Outcome::kLeftToCommitter;
    try {
      outcome = Decode(worker, index, scratch.get(), decoded);
    } catch (...) {
      // Out of memory for the packet's name: nothing escapes a worker.
    }
    lock.lock();
    // Every descriptor of the packet is closed by now.
    held_[worker].reset();
    switch (outcome) {
      case Outcome::kDecoded:
        decoded_[index] = std::move(decoded);
        slots_[index] = Slot::kDecoded;
        break;
      case Outcome::kLeftToCommitter:
        slots_[index] = Slot::kCommitters;
        break;
      case Outcome::kNoRoom:
        // out_of_room_ was set with the refusal, under the same lock: set
        // here, it would miss the buffers freed meanwhile, and with them the
        // only wake-up to come.
        slots_[index] = Slot::kWaiting;
        next_ = std::min(next_, index);
        break;
    }
    if (committer_waiting_) arrived_.notify_one();
    if (hooks_ != nullptr && outcome != Outcome::kNoRoom) {
      lock.unlock();
      hooks_->Settled(index, outcome == Outcome::kDecoded);
      lock.lock();
    }
  }
}

Outcome ReadAheadState::Decode(unsigned worker, std::size_t index,
                               unsigned char* scratch,
                               std::unique_ptr<DecodedAhead>& decoded) {
  const platform::Entry path(folder_, names_[index]);
  platform::FileIdentity entry;
  if (!platform::EntryIdentity(path, entry)) return Outcome::kLeftToCommitter;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (committed_file_ && committed_file_->SameObject(entry)) {
      return Outcome::kLeftToCommitter;
    }
    held_[worker] = entry;
  }
  // Any failure is left to the committer, whose own decode then meets it
  // and reports it as it always did.
  try {
    InputFile packet = OpenInput(path, platform::Sharing::kAll);
    platform::FileIdentity identity;
    if (!packet.file().Identity(identity) || !identity.SameObject(entry)) {
      return Outcome::kLeftToCommitter;
    }
    if (hooks_ != nullptr) hooks_->Opened(index);
    const std::uint32_t size = ReadPrefix(packet);
    // The packet's bytes and then its content.
    std::size_t capacity = BufferCapacity(identity.size + size);
    // Prefix 0 (the whole content, of a length yet to be learnt) and large
    // packets stream through the committer.
    if (size == 0 || capacity > budget_ / 2) return Outcome::kLeftToCommitter;
    PageBuffer memory;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      memory = Acquire(capacity);
      if (!memory) out_of_room_ = true;
    }
    if (!memory) {
      if (hooks_ != nullptr) hooks_->Refused(index);
      return Outcome::kNoRoom;
    }
    unsigned char* const bytes = memory.get();
    auto content = std::make_unique<DecodedAhead>(
        this, identity, std::move(memory), capacity, size);
    // Decoded from a copy of the whole file, which the committer compares
    // with the bytes it reads under its hold of the packet.
    packet.Seek(0);
    if (ReadUpTo(packet, bytes, content->packet_size()) !=
        content->packet_size()) {
      return Outcome::kLeftToCommitter;
    }
    PacketBytes source(bytes, content->packet_size());
    source.Seek(kPrefixSize);
    Inflater inflater(source, kPrefixSize);
    if (!DecodeInto(inflater, size, bytes + content->packet_size(), scratch)) {
      return Outcome::kLeftToCommitter;
    }
    decoded = std::move(content);
    return Outcome::kDecoded;
  } catch (...) {
    return Outcome::kLeftToCommitter;
  }
}

PageBuffer ReadAheadState::Acquire(std::size_t& capacity) {
  const auto fits = std::min_element(
      kept_.begin(), kept_.end(), [capacity](const Kept& a, const Kept& b) {
        // The smallest kept buffer that holds `capacity` bytes comes first.
        const bool a_fits = a.capacity >= capacity;
        const bool b_fits = b.capacity >= capacity;
        return a_fits != b_fits ? a_fits : a.capacity < b.capacity;
      });
  if (fits != kept_.end() && fits->capacity >= capacity) {
    capacity = fits->capacity;
    PageBuffer memory = std::move(fits->memory);
    kept_.erase(fits);
    kept_bytes_ -= capacity;
    lent_bytes_ += capacity;
    return memory;
  }
  // Kept buffers too small for this one make room for it.
  while (lent_bytes_ + kept_bytes_ + capacity > budget_ && !kept_.empty()) {
    kept_bytes_ -= kept_.back().capacity;
    kept_.pop_back();
  }
  if (lent_bytes_ + kept_bytes_ + capacity > budget_) return nullptr;
  PageBuffer memory = NewPageBuffer(capacity);
  lent_bytes_ += capacity;
  return memory;
}

void ReadAheadState::Release(PageBuffer memory, std::size_t capacity) {
  const std::lock_guard<std::mutex> lock(mutex_);
  lent_bytes_ -= capacity;
  kept_bytes_ += capacity;
  kept_.push_back({std::move(memory), capacity});
  if (out_of_room_ && lent_bytes_ <= budget_ / 2) {
    out_of_room_ = false;
    woken_at_ = committing_;
    if (sleepers_ > 0) work_.notify_all();
  }
}

bool ReadAheadState::HeldByWorker(const platform::FileIdentity& file) const {
  return std::any_of(held_.begin(), held_.end(), [&file](const auto& held) {
    return held && held->SameObject(file);
  });
}

std::unique_ptr<DecodedAhead> ReadAheadState::Take(std::size_t index) {
  std::unique_lock<std::mutex> lock(mutex_);
  committing_ = index;
  committed_file_.reset();
  if (sleepers_ > 0 && !out_of_room_ && index >= woken_at_ + window_ / 2) {
    woken_at_ = index;
    work_.notify_all();
  }
  const auto arrive = [&] {
    committer_waiting_ = true;
    if (hooks_ != nullptr) hooks_->CommitterWaits(index);
    arrived_.wait(lock);
    committer_waiting_ = false;
  };
  for (;;) {
    if (slots_[index] == Slot::kWaiting) slots_[index] = Slot::kCommitters;
    if (slots_[index] != Slot::kDecoding) break;
    arrive();
  }
  std::unique_ptr<DecodedAhead> decoded = std::move(decoded_[index]);
  platform::FileIdentity file;
  bool known = decoded != nullptr;
  if (known) {
    file = decoded->identity();
  } else {
    lock.unlock();
    known = platform::EntryIdentity({folder_, names_[index]}, file);
    lock.lock();
  }
  if (known) {
    committed_file_ = file;
    while (HeldByWorker(file)) arrive();
  }
  return decoded;
}

void ReadAheadState::Stop() {
  const std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  work_.notify_all();
}

ReadAhead::ReadAhead(const platform::Folder& folder,
                     const std::vector<std::u16string>& names,
                     const std::vector<std::uint64_t>& sizes, unsigned workers,
                     ReadAheadTuning tuning) {
  if (workers == 0) return;
  std::vector<Slot> slots(names.size(), Slot::kCommitters);
  bool any_ahead = false;
  for (std::size_t index = 0; index < names.size(); ++index) {
    if (sizes[index] >= tuning.smallest_packet) {
      slots[index] = Slot::kWaiting;
      any_ahead = any_ahead || index > 0;
    }
  }
  if (!any_ahead) return;
  state_ = std::make_unique<ReadAheadState>(folder, names, std::move(slots),
                                            workers, tuning);
  try {
    for (unsigned worker = 0; worker < workers; ++worker) {
      workers_.push_back(platform::StartThread(
          kReadAheadThreadName, [this, worker] { state_->Work(worker); }));
    }
  } catch (...) {
    // Without the threads it could start, the pool does with fewer.
    if (workers_.empty()) state_.reset();
  }
}

ReadAhead::~ReadAhead() {
  if (!state_) return;
  state_->Stop();
  for (std::thread& worker : workers_) worker.join();
}

std::unique_ptr<DecodedAhead> ReadAhead::Take(std::size_t index) {
  return state_ ? state_->Take(index) : nullptr;
}

}  // namespace veltra
