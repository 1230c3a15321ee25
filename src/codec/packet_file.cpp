#include "codec/packet_file.h"

#include <utility>

#include "base/console.h"
#include "base/failure.h"

namespace veltra {

std::u16string FileMessage(std::u16string_view what, const std::u16string& path,
                           platform::ErrorCode error) {
  return std::u16string(what) + u" \"" + ShownPath(platform::FullPath(path)) +
         u"\". " + platform::ErrorText(error);
}

std::size_t InputFile::Read(void* data, std::size_t size) {
  CheckHeld();
  platform::ErrorCode error;
  const std::size_t got = file_.Read(data, size, error);
  // A failed read is never the end of the data.
  if (error) throw EReadError(kReadError);
  return got;
}

void InputFile::Seek(std::uint64_t position) {
  if (file_.Seek(position).failed()) throw EReadError(kReadError);
}

std::uint64_t InputFile::Size() {
  std::uint64_t size = 0;
  if (file_.GetSize(size).failed()) throw EReadError(kReadError);
  return size;
}

void InputFile::CheckHeld() const {
  if (const platform::ErrorCode error = file_.Contended()) {
    throw Exception(FileMessage(u"Cannot open file", path_, error),
                    FailureKind::kInUse);
  }
}

namespace {

[[noreturn]] void RaiseOpenFailure(const std::u16string& path,
                                   platform::ErrorCode error) {
  throw Exception(FileMessage(u"Cannot open file", path, error),
                  error.kind == platform::ErrorKind::kSharingViolation
                      ? FailureKind::kInUse
                      : FailureKind::kPlain);
}

}  // namespace

InputFile OpenInput(const platform::Entry& path, platform::Sharing sharing) {
  platform::ErrorCode error;
  platform::File file =
      platform::File::Open(path, platform::Access::kRead, sharing,
                           platform::Disposition::kOpenExisting, error);
  if (!file.is_open()) RaiseOpenFailure(path.Path(), error);
  return InputFile(std::move(file), path.Path());
}

InputFile HoldInput(platform::File file, const platform::Entry& path) {
  std::u16string shown = path.Path();
  const platform::Result held = file.HoldAlone(shown);
  if (held.failed()) RaiseOpenFailure(shown, held.error());
  return InputFile(std::move(file), std::move(shown));
}

}  // namespace veltra
