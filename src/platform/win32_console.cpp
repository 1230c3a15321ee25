// The standard streams on Windows: the console's output code page, or the
// ANSI code page.
#include <climits>
#include <string>

#include "platform/platform.h"
#include "platform/win32_internal.h"

namespace veltra::platform {

Result WriteStd(StdStream stream, std::u16string_view text) {
  // Asked at every write: a standard handle can be set again meanwhile
  // (SetStdHandle), and both calls stay inside the process.
  const HANDLE handle = GetStdHandle(
      stream == StdStream::kOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  // A process started without standard handles gets null here.
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
    return FromNative(ERROR_INVALID_HANDLE);
  }
  if (text.empty()) return {};
  // Room for the longest encoding: 4 bytes a UTF-16 unit (GB 18030).
  if (text.size() > INT_MAX / 4) return FromNative(ERROR_INVALID_PARAMETER);
  const bool console = GetFileType(handle) == FILE_TYPE_CHAR;
  // A character device without a console (NUL in a detached process; under
  // Wine also /dev/null) gets 0 from GetConsoleOutputCP: 0 is CP_ACP, the
  // right page for it. Wine shows a terminal as a console with page 437.
  // A console's page can change while the program runs; the ANSI page
  // cannot.
  static const UINT ansi = GetACP();
  const UINT code_page = console ? GetConsoleOutputCP() : ansi;
  const int length = static_cast<int>(text.size());
  std::string bytes(text.size() * 4, '\0');
  const int size =
      WideCharToMultiByte(code_page, 0, Wide(text), length, bytes.data(),
                          static_cast<int>(bytes.size()), nullptr, nullptr);
  if (size == 0) return LastError();
  bytes.resize(static_cast<std::size_t>(size));
  if (console) {
    // Windows 7 consoles report characters, not bytes, as written in a
    // multi-byte code page: going on after that "short" write would repeat
    // the tail of the line. A console takes the whole line or fails, so a
    // text of several lines goes to it a line at a time: a failure stops at
    // its own line, as separate writes would. CR LF are single bytes in
    // every code page.
    for (std::size_t start = 0; start < bytes.size();) {
      const std::size_t cut = bytes.find("\r\n", start);
      const std::size_t end = cut == std::string::npos ? bytes.size() : cut + 2;
      DWORD written = 0;
      if (!WriteFile(handle, bytes.data() + start,
                     static_cast<DWORD>(end - start), &written, nullptr)) {
        return LastError();
      }
      start = end;
    }
    return {};
  }
  std::size_t done = 0;
  return WriteAll(handle, bytes.data(), bytes.size(), done);
}

}  // namespace veltra::platform
