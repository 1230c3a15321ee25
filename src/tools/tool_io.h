// The tool's own console output and file reading: each failure ends the run
// with its message (Exception), a failed write of the tool's output included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "codec/packet_stream.h"
#include "platform/platform.h"

namespace veltra {

// Writes `text` and a line break; a failed write is the run's failure.
void Say(platform::StdStream stream, std::u16string_view text);

// `path` in full, in double quotes.
std::u16string Quoted(const std::u16string& path);

[[nodiscard]] platform::File OpenForReading(const std::u16string& path);
[[nodiscard]] std::uint64_t SizeOf(platform::File& file,
                                   const std::u16string& path);

// A file the tool reads, as a byte source (ReadUpTo fills a buffer as far
// as the file goes): a failed read is the run's failure, "Cannot read".
class ReadFile final : public ByteSource {
 public:
  ReadFile(platform::File& file, const std::u16string& path)
      : file_(file), path_(path) {}

  std::size_t Read(void* data, std::size_t size) override;
  void Seek(std::uint64_t position) override;

 private:
  platform::File& file_;
  const std::u16string& path_;
};

}  // namespace veltra
