// The program's failures: each carries the class name that the report line
// shows and a message text. Passes turn them into error lines; the run driver
// turns what reaches it into the one report line.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "platform/utf8.h"

namespace veltra {

// What a failure means beyond its class name and message, for the code that
// decides where a packet goes. kInUse: another process has the file open
// (met by the codec when it opens its input or while it reads it); direct
// delivery leaves such a packet where it is, for the next run.
enum class FailureKind { kPlain, kInUse };

class Exception : public std::exception {
 public:
  explicit Exception(std::u16string message,
                     FailureKind kind = FailureKind::kPlain)
      : Exception("Exception", std::move(message), kind) {}

  const char* ClassName() const noexcept { return class_name_; }
  const std::u16string& Message() const noexcept { return message_; }
  FailureKind Kind() const noexcept { return kind_; }
  // The message in UTF-8, for code outside the program's own handlers.
  const char* what() const noexcept override { return what_.c_str(); }

 protected:
  Exception(const char* class_name, std::u16string message,
            FailureKind kind = FailureKind::kPlain)
      : class_name_(class_name),
        message_(std::move(message)),
        what_(platform::EncodeUtf8(message_)),
        kind_(kind) {}

 private:
  const char* class_name_;
  std::u16string message_;
  std::string what_;
  FailureKind kind_;
};

// The macro's argument names a class: it cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define VELTRA_FAILURE_CLASS(Name)                \
  class Name : public Exception {                 \
   public:                                        \
    explicit Name(std::u16string message)         \
        : Exception(#Name, std::move(message)) {} \
  }
// NOLINTEND(bugprone-macro-parentheses)

VELTRA_FAILURE_CLASS(EInOutError);
VELTRA_FAILURE_CLASS(EOutOfMemory);
// A folder of the inbox tree that a pass reads or sorts into is a link or
// not a folder: the pass writes its error line and handles no packet.
VELTRA_FAILURE_CLASS(EFolderRefused);
// Failures of the in-memory codec operations, which keep their own kind.
VELTRA_FAILURE_CLASS(EReadError);
VELTRA_FAILURE_CLASS(EWriteError);
VELTRA_FAILURE_CLASS(ECompressionError);
VELTRA_FAILURE_CLASS(EDecompressionError);

#undef VELTRA_FAILURE_CLASS

}  // namespace veltra
