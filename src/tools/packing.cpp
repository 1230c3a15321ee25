#include "packing.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/failure.h"
#include "codec/compress.h"
#include "codec/packet_stream.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "tool_io.h"

namespace veltra {
namespace {

constexpr std::uint64_t kLargestContent = 0xFFFFFFFFu;

bool SameContent(const std::u16string& first, const std::u16string& second) {
  platform::File a = OpenForReading(first);
  platform::File b = OpenForReading(second);
  if (SizeOf(a, first) != SizeOf(b, second)) return false;
  ReadFile source_a(a, first);
  ReadFile source_b(b, second);
  std::vector<unsigned char> part_a(kBodyBufferSize);
  std::vector<unsigned char> part_b(kBodyBufferSize);
  for (;;) {
    const std::size_t got = ReadUpTo(source_a, part_a.data(), part_a.size());
    if (ReadUpTo(source_b, part_b.data(), part_b.size()) != got) return false;
    if (got == 0) return true;
    if (!std::equal(part_a.begin(),
                    part_a.begin() + static_cast<std::ptrdiff_t>(got),
                    part_b.begin())) {
      return false;
    }
  }
}

// Packing or unpacking a file into itself would empty it before it is read.
void RefuseSameFile(const std::u16string& from, const std::u16string& to) {
  if (platform::SameFile(from, to)) {
    throw Exception(Quoted(from) + u" and " + Quoted(to) +
                    u" are the same file: nothing was written");
  }
}

// The decoded copy of the check: a file of its own beside the packet, made
// new under a name no entry holds, so that nothing there is replaced or
// written through; removed however the check ends.
class CheckCopy {
 public:
  explicit CheckCopy(const std::u16string& packet) {
    const platform::Result created =
        platform::CreateFreshFile(packet + u".check", path_);
    if (created.failed()) {
      throw Exception(u"Cannot create the check file " + Quoted(path_) + u": " +
                      platform::ErrorText(created.error()));
    }
  }
  // Unchecked: a check file that cannot be removed is left beside the
  // packet; the outcome of the check stands either way.
  ~CheckCopy() { static_cast<void>(platform::RemoveFile(path_)); }
  CheckCopy(const CheckCopy&) = delete;
  CheckCopy& operator=(const CheckCopy&) = delete;

  const std::u16string& path() const { return path_; }

 private:
  std::u16string path_;
};

}  // namespace

void Pack(const std::u16string& file, const std::u16string& packet) {
  if (!platform::FileExists(file)) {
    throw Exception(u"There is no file " + Quoted(file));
  }
  std::uint64_t size = 0;
  {
    platform::File content = OpenForReading(file);
    size = SizeOf(content, file);
  }
  if (size > kLargestContent) {
    throw Exception(Quoted(file) + u" holds " + Decimal(size) +
                    u" bytes: a packet cannot carry content of 4 GiB or more");
  }
  RefuseSameFile(file, packet);
  TCompress().CompressFile(file, packet);
  if (!platform::FileExists(packet)) {
    throw Exception(u"No packet could be written to " + Quoted(packet));
  }
  const CheckCopy copy(packet);
  try {
    TCompress().DecompressFile(packet, copy.path());
  } catch (const Exception& failure) {
    throw Exception(u"The packet " + Quoted(packet) + u" does not read back: " +
                    failure.Message());
  }
  if (!SameContent(file, copy.path())) {
    throw Exception(u"The packet " + Quoted(packet) +
                    u" does not read back as " + Quoted(file));
  }
  Say(platform::StdStream::kOutput, u"Packed " + Decimal(size) +
                                        u" bytes into " + Quoted(packet) +
                                        u" and read them back");
}

void Unpack(const std::u16string& packet, const std::u16string& file) {
  RefuseSameFile(packet, file);
  TCompress().DecompressFile(packet, file);
  Say(platform::StdStream::kOutput,
      u"Unpacked " + Quoted(packet) + u" into " + Quoted(file));
}

}  // namespace veltra
