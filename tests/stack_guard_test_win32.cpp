// The Windows build's stack protector (platform/win32_stack_guard.cpp): the
// guard is drawn at start-up, and a guarded function whose buffer overran
// ends the process as Windows' own checks do. This file is compiled with
// the protector on every function (CMakeLists.txt).
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "gtest/gtest.h"

extern "C" void* __stack_chk_guard;  // NOLINT(bugprone-reserved-identifier)

namespace {

// The buffer is written through a volatile pointer, so that the compiler
// can neither see the overrun nor bound the loop by the buffer's size.
volatile std::size_t overrun_length = 64;

__attribute__((noinline)) char OverrunOwnBuffer() {
  char buffer[8] = {};
  volatile char* volatile alias = buffer;
  for (std::size_t i = 0; i < overrun_length; ++i) alias[i] = 'x';
  return buffer[0];
}

TEST(StackGuard, IsDrawnAtStartUp) {
  // The value it holds before start-up, or after RtlGenRandom failed.
  const auto terminator = std::uintptr_t{0xff0a0000};
  EXPECT_NE(reinterpret_cast<std::uintptr_t>(__stack_chk_guard), terminator);
  EXPECT_NE(__stack_chk_guard, nullptr);
}

TEST(StackGuardDeathTest, AnOverrunBufferEndsTheProcessAsWindowsChecksDo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      static_cast<void>(OverrunOwnBuffer()),
      [](int status) {
        return static_cast<DWORD>(status) ==
               static_cast<DWORD>(STATUS_STACK_BUFFER_OVERRUN);
      },
      "");
}

}  // namespace
