#include "codec/decode_alongside.h"

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/platform.h"

namespace veltra {
namespace {

// One decoded piece at a time on its way from the decoding thread to the
// writing one. DecodeContent fills the other half of its buffer meanwhile,
// so the piece is written from where it was decoded, without a copy.
class HandOff final : public ByteSink {
 public:
  // The decoding thread's side: returns once the piece handed over before
  // has been written, so that its half may be filled again. Raises Stopped
  // once the writer has failed.
  void Write(const void* data, std::size_t size) override {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return stopped_ || piece_ == nullptr; });
    if (stopped_) throw Stopped();
    piece_ = data;
    size_ = size;
    changed_.notify_all();
  }
  // No more pieces will come.
  void Finish() {
    const std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }
  // The writing thread's side: every piece, in order, until Finish.
  void Drain(ByteSink& sink) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return finished_ || piece_ != nullptr; });
      if (piece_ == nullptr) return;
      const void* const piece = piece_;
      const std::size_t size = size_;
      lock.unlock();
      sink.Write(piece, size);
      lock.lock();
      piece_ = nullptr;
      changed_.notify_all();
    }
  }
  // The writer has failed: no piece is taken any more.
  void Stop() {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

  struct Stopped {};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const void* piece_ = nullptr;
  std::size_t size_ = 0;
  bool finished_ = false;
  bool stopped_ = false;
};

}  // namespace

void DecodeContentAlongside(Inflater& inflater, std::uint64_t count,
                            ByteSink& sink, unsigned char* buffer) {
  HandOff hand_off;
  std::exception_ptr decode_failure;
  std::thread decoder;
  try {
    decoder = platform::StartThread("veltra-decode", [&] {
      try {
        DecodeContent(inflater, count, hand_off, buffer);
      } catch (...) {
        decode_failure = std::current_exception();
      }
      hand_off.Finish();
    });
  } catch (const std::system_error&) {
    // No thread to be had: decoded here, as without a spare core.
    DecodeContent(inflater, count, sink, buffer);
    return;
  }
  try {
    hand_off.Drain(sink);
  } catch (...) {
    hand_off.Stop();
    decoder.join();
    throw;
  }
  decoder.join();
  if (decode_failure) std::rethrow_exception(decode_failure);
}

unsigned RunCores() {
  static const unsigned cores = platform::UsableCores();
  return cores;
}

}  // namespace veltra
