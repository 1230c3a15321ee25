// errno's codes as the program's ErrorCode, and their texts.
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/posix_internal.h"
#include "platform/utf8.h"

namespace veltra::platform {
namespace {

// The kinds that errno's codes stand for. Two refusals that errno reports
// with a code of wider meaning are told apart where they happen: a missing
// folder of the path (ENOENT, OpenError) and a lease (EAGAIN).
ErrorKind KindOf(int number) {
  switch (number) {
    case 0:
      return ErrorKind::kNone;
    case ENOENT:
      return ErrorKind::kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
      return ErrorKind::kPathNotFound;
    case EMFILE:
    case ENFILE:
      return ErrorKind::kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
      return ErrorKind::kAccessDenied;
    default:
      return ErrorKind::kOther;
  }
}

// strerror_r comes in two kinds: glibc's returns the text, the XSI one fills
// the buffer and returns 0.
[[maybe_unused]] const char* StrerrorText(int result, const char* buffer) {
  return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* StrerrorText(const char* result, const char*) {
  return result;
}

}  // namespace

ErrorCode FromErrno(int number) {
  return {KindOf(number), static_cast<std::uint32_t>(number)};
}

ErrorCode LastError() { return FromErrno(errno); }

ErrorCode FromStatus(int status) {
  return status == 0 ? ErrorCode{} : LastError();
}

// An open that met another process's lease, a lease that was refused, or a
// writer's lock held elsewhere: the file is in use (Windows: sharing
// violation).
ErrorCode LeaseRefused(int number) {
  return {ErrorKind::kSharingViolation, static_cast<std::uint32_t>(number)};
}

ErrorCode LinkOrSpecial() { return {ErrorKind::kLinkOrSpecial, ELOOP}; }

std::u16string ErrorText(ErrorCode code) {
  // strerror's "Resource temporarily unavailable" would hide the reason.
  if (code.kind == ErrorKind::kSharingViolation) {
    return u"The file is in use by another process";
  }
  // ELOOP's "Too many levels of symbolic links" would mislead.
  if (code.kind == ErrorKind::kLinkOrSpecial) {
    return u"The file is a link or not a regular file";
  }
  const int number = static_cast<int>(code.native);
  char buffer[256];
  const char* text =
      StrerrorText(strerror_r(number, buffer, sizeof buffer), buffer);
  std::string message =
      text != nullptr ? text : "Unknown error " + std::to_string(number);
  const std::size_t end = message.find_last_not_of(" \t\r\n.");
  message.erase(end == std::string::npos ? 0 : end + 1);
  return DecodeUtf8(message);
}

}  // namespace veltra::platform
