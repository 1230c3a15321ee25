// Windows' error codes as the program's ErrorCode, and their texts.
#include <memory>
#include <string>

#include "platform/platform.h"
#include "platform/text.h"
#include "platform/win32_internal.h"

namespace veltra::platform {
namespace {

ErrorKind KindOf(DWORD code) {
  switch (code) {
    case ERROR_SUCCESS:
      return ErrorKind::kNone;
    case ERROR_FILE_NOT_FOUND:
      return ErrorKind::kFileNotFound;
    // Windows gives 206 for a name part longer than 255 characters; Wine
    // gives 2 for it, so there it reads as a missing file.
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return ErrorKind::kPathNotFound;
    case ERROR_TOO_MANY_OPEN_FILES:
      return ErrorKind::kTooManyOpenFiles;
    case ERROR_ACCESS_DENIED:
      return ErrorKind::kAccessDenied;
    case ERROR_SHARING_VIOLATION:
      return ErrorKind::kSharingViolation;
    default:
      return ErrorKind::kOther;
  }
}

}  // namespace

ErrorCode FromNative(DWORD code) {
  return {KindOf(code), static_cast<std::uint32_t>(code)};
}

ErrorCode LastError() { return FromNative(GetLastError()); }

ErrorCode FromResult(BOOL succeeded) {
  return succeeded ? ErrorCode{} : LastError();
}

// ERROR_CANT_ACCESS_FILE stands for a refused link or special file; its
// text is the program's own.
ErrorCode LinkOrSpecial() {
  return {ErrorKind::kLinkOrSpecial, ERROR_CANT_ACCESS_FILE};
}

std::u16string ErrorText(ErrorCode code) {
  if (code.kind == ErrorKind::kLinkOrSpecial) {
    return u"The file is a link or not a regular file";
  }
  struct LocalFreer {
    void operator()(wchar_t* text) const { LocalFree(text); }
  };
  wchar_t* raw = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code.native, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
  const std::unique_ptr<wchar_t, LocalFreer> owner(raw);
  // A code without a system text still gets a text that names it, so that a
  // message such as "Cannot open file ... " does not end in nothing.
  if (length == 0) {
    return u"System error " + Decimal(code.native);
  }
  // Wine has texts of its own, shorter than Windows' ("File not found" for
  // "The system cannot find the file specified.").
  std::u16string text(reinterpret_cast<const char16_t*>(raw), length);
  const std::size_t end = text.find_last_not_of(u" \t\r\n.");
  text.erase(end == std::u16string::npos ? 0 : end + 1);
  return text;
}

}  // namespace veltra::platform
