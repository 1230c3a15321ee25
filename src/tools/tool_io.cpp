#include "tool_io.h"

#include "base/failure.h"

namespace veltra {
namespace {

[[noreturn]] void CannotRead(const std::u16string& path,
                             platform::ErrorCode error) {
  throw Exception(u"Cannot read " + Quoted(path) + u": " +
                  platform::ErrorText(error));
}

}  // namespace

void Say(platform::StdStream stream, std::u16string_view text) {
  const platform::Result written =
      platform::WriteStd(stream, std::u16string(text) + u"\n");
  if (written.failed()) {
    throw Exception(std::u16string(stream == platform::StdStream::kOutput
                                       ? u"Cannot write to standard output: "
                                       : u"Cannot write to standard error: ") +
                    platform::ErrorText(written.error()));
  }
}

std::u16string Quoted(const std::u16string& path) {
  return u"\"" + platform::FullPath(path) + u"\"";
}

platform::File OpenForReading(const std::u16string& path) {
  platform::ErrorCode error;
  platform::File file = platform::File::Open(
      path, platform::Access::kRead, platform::Sharing::kRead,
      platform::Disposition::kOpenExisting, error);
  if (!file.is_open()) {
    throw Exception(u"Cannot open " + Quoted(path) + u": " +
                    platform::ErrorText(error));
  }
  return file;
}

std::uint64_t SizeOf(platform::File& file, const std::u16string& path) {
  std::uint64_t size = 0;
  const platform::Result sized = file.GetSize(size);
  if (sized.failed()) CannotRead(path, sized.error());
  return size;
}

std::size_t ReadFile::Read(void* data, std::size_t size) {
  platform::ErrorCode error;
  const std::size_t got = file_.Read(data, size, error);
  if (error) CannotRead(path_, error);
  return got;
}

void ReadFile::Seek(std::uint64_t position) {
  const platform::Result moved = file_.Seek(position);
  if (moved.failed()) CannotRead(path_, moved.error());
}

}  // namespace veltra
