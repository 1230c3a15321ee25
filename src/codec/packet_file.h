// A packet file as the codec's byte source, shared by the committing decode
// (TCompress) and the workers that decode ahead (ReadAhead).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "codec/packet_stream.h"
#include "platform/platform.h"

namespace veltra {

// `what` "PATH". followed by the system's text for `error`.
std::u16string FileMessage(std::u16string_view what, const std::u16string& path,
                           platform::ErrorCode error);

// The input as the codec's byte source. Held with no sharing, another
// process that asks for it meanwhile (its producer opening it again) ends
// the work at once: the file is in use, and is let go by the release.
class InputFile final : public ByteSource {
 public:
  InputFile(platform::File file, std::u16string path)
      : file_(std::move(file)), path_(std::move(path)) {}

  std::size_t Read(void* data, std::size_t size) override;
  void Seek(std::uint64_t position) override;
  std::uint64_t Size();
  // Raises a failure of kind kInUse once another process wants the file.
  void CheckHeld() const;
  const platform::File& file() const { return file_; }

 private:
  platform::File file_;
  std::u16string path_;
};

// The packet at `path`, opened for reading with `sharing`. A failure raises
// Exception "Cannot open file ...", of kind kInUse when another process holds
// it.
InputFile OpenInput(const platform::Entry& path, platform::Sharing sharing);
// The packet at `path`, already open in `file`, held as OpenInput with
// Sharing::kNone holds it; its failures are OpenInput's.
InputFile HoldInput(platform::File file, const platform::Entry& path);

}  // namespace veltra
