// What the files of the Windows implementation share: texts and handles as
// the wide-character calls take them, Windows' codes as ErrorCode, and the
// looks at a handle. Private to src/platform; each function is described
// where it is defined.
#pragma once

// The C++ library's headers may have defined NOMINMAX already.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace veltra::platform {

// UTF-16 texts are handed to the system as they are: wchar_t is a 16-bit
// code unit here.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

inline const wchar_t* Wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

inline const wchar_t* Wide(std::u16string_view text) {
  return reinterpret_cast<const wchar_t*>(text.data());
}

inline wchar_t* Wide(std::u16string& buffer) {
  return reinterpret_cast<wchar_t*>(buffer.data());
}

inline std::u16string FromWide(const wchar_t* text) {
  return std::u16string(reinterpret_cast<const char16_t*>(text),
                        std::wcslen(text));
}

inline HANDLE ToHandle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// Owns a handle that an operation opens for its own use.
class Handle {
 public:
  explicit Handle(HANDLE handle) noexcept : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) CloseHandle(handle_);
  }
  bool valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const noexcept { return handle_; }

 private:
  HANDLE handle_;
};

// win32_errors.cpp
ErrorCode FromNative(DWORD code);
ErrorCode LastError();
// The outcome of a call that returns nonzero, or 0 with its last error set.
ErrorCode FromResult(BOOL succeeded);
ErrorCode LinkOrSpecial();

// win32_files.cpp
[[nodiscard]] ErrorCode WriteAll(HANDLE handle, const void* data,
                                 std::size_t size, std::size_t& done);
bool IsReparsePoint(DWORD attributes);
DWORD HandleAttributes(HANDLE handle);
bool VolumeSerial(HANDLE handle, std::uint64_t& volume);
bool HandleIdentity(HANDLE handle, std::uint64_t volume,
                    FileIdentity& identity);

}  // namespace veltra::platform
