// hold-open PATH: the producer of the end-to-end tests under Wine. Keeps PATH
// open for writing, sharing read access only, as a producer that is still
// writing a packet does; writes "held" once it holds the file, and lets go
// when its standard input ends. Wine keeps share modes among its own
// processes, so a Linux process holding the file would not be seen.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include <cstdio>

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 2) {
    std::fputs("usage: hold-open PATH\n", stderr);
    return 2;
  }
  const HANDLE file =
      CreateFileW(argv[1], GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  LocalFree(argv);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "hold-open: cannot open the file (error %lu)\n",
                 GetLastError());
    return 1;
  }
  std::puts("held");
  std::fflush(stdout);
  // The end of standard input (the test closed its pipe, or went away) is
  // the signal to let go.
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  char buffer[64];
  DWORD count = 0;
  while (ReadFile(input, buffer, sizeof buffer, &count, nullptr) && count > 0) {
  }
  CloseHandle(file);
  return 0;
}
