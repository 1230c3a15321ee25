#include "codec/memory_stream.h"

#include <algorithm>
#include <cstring>

#include "platform/platform.h"
#include "platform/utf8.h"

namespace veltra {

std::size_t MemoryStream::Read(void* data, std::size_t size) {
  if (position_ >= bytes_.size()) return 0;
  const std::size_t count = std::min(size, bytes_.size() - position_);
  std::memcpy(data, bytes_.data() + position_, count);
  position_ += count;
  return count;
}

void MemoryStream::Write(const void* data, std::size_t size) {
  if (size == 0) return;
  const std::size_t end = position_ + size;
  if (end > bytes_.size()) bytes_.resize(end);
  std::memcpy(&bytes_[position_], data, size);
  position_ = end;
}

std::u16string TextStream::Text() const {
  return encoding_ == TextEncoding::kUtf8 ? platform::DecodeUtf8(Bytes())
                                          : platform::DecodeAnsi(Bytes());
}

}  // namespace veltra
