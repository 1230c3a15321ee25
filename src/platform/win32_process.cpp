// The process on Windows: its set-up, command line, current directory,
// environment, clock, processors and threads.
#include <algorithm>
#include <climits>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "platform/win32_internal.h"

namespace veltra::platform {
namespace {

// Fills a text by a call of the GetCurrentDirectoryW kind: the call returns
// the length written, or the buffer size it needs (terminator included) when
// the buffer is too small, or 0 on failure. The loop covers a text that grows
// between two calls. An empty text on failure.
template <typename Call>
std::u16string GrowToFit(Call call) {
  std::u16string buffer(MAX_PATH, u'\0');
  for (;;) {
    const DWORD length = call(static_cast<DWORD>(buffer.size()), Wide(buffer));
    if (length == 0) return {};
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    buffer.resize(length);
  }
}

}  // namespace

void StartProcess(int /*argc*/, char** /*argv*/) {
  // Unattended: a drive without media must fail the call that touches it
  // (ERROR_NOT_READY) instead of waiting on a dialog box nobody answers.
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS |
               SEM_NOOPENFILEERRORBOX);
}

unsigned UsableCores() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
    return 1;
  }
  unsigned cores = 0;
  for (; process != 0; process &= process - 1) ++cores;
  return std::max(cores, 1U);
}

std::thread StartThread(const char* /*name*/, std::function<void()> body) {
  return std::thread(std::move(body));
}

CommandLine GetProcessCommandLine() {
  CommandLine line;
  line.split = false;
  // Started from a Unix shell, Wine builds this text from argv with the C
  // runtime's escapes: `C:\my in\` arrives as "C:\my in\\" and a" as a\".
  // A Windows caller's text arrives as it was written.
  line.text = FromWide(GetCommandLineW());
  return line;
}

std::u16string CurrentDirectory(ErrorCode& error) {
  std::u16string directory = GrowToFit([](DWORD size, wchar_t* buffer) {
    return GetCurrentDirectoryW(size, buffer);
  });
  if (directory.empty()) error = LastError();
  return directory;
}

std::u16string FullPath(const std::u16string& path) {
  std::u16string full = GrowToFit([&path](DWORD size, wchar_t* buffer) {
    return GetFullPathNameW(Wide(path), size, buffer, nullptr);
  });
  // The full path only names a file in a message: a name that the system
  // cannot resolve (an empty one, say) is shown as given.
  return full.empty() ? path : full;
}

std::u16string EnvironmentVariable(const std::u16string& name) {
  return GrowToFit([&name](DWORD size, wchar_t* buffer) {
    return GetEnvironmentVariableW(Wide(name), buffer, size);
  });
}

std::int64_t UtcMilliseconds() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // 100 ns ticks since 1601-01-01; 11,644,473,600 s lie between the epochs.
  const std::int64_t ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) |
      now.dwLowDateTime);
  return ticks / 10000 - INT64_C(11644473600000);
}

std::u16string DecodeAnsi(std::string_view bytes) {
  std::u16string text;
  // One conversion call takes at most INT_MAX bytes. Longer input is cut
  // after a byte below 0x40: such a byte is a whole character in every ANSI
  // code page, never the second byte of a double-byte one.
  while (!bytes.empty()) {
    std::size_t part = std::min<std::size_t>(bytes.size(), INT_MAX);
    if (part < bytes.size()) {
      std::size_t cut = part;
      while (cut > 0 && static_cast<unsigned char>(bytes[cut - 1]) >= 0x40) {
        --cut;
      }
      if (cut > 0) part = cut;
    }
    const int count = MultiByteToWideChar(CP_ACP, 0, bytes.data(),
                                          static_cast<int>(part), nullptr, 0);
    const std::size_t start = text.size();
    text.resize(start + count);
    MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(part),
                        reinterpret_cast<wchar_t*>(&text[start]), count);
    bytes.remove_prefix(part);
  }
  return text;
}

}  // namespace veltra::platform
