// The stack protector's guard value and its failure for the Windows build,
// in place of gcc's libssp. libssp draws the guard from CryptGenRandom, whose
// CryptAcquireContext loads the RSA provider and with it crypt32, user32 and
// gdi32: about 20 ms at every start under Wine, the cost of dozens of
// packets. RtlGenRandom gives the same system random bytes from advapi32
// alone. A smashed stack ends the process as Windows' own /GS checks do:
// fail-fast with STATUS_STACK_BUFFER_OVERRUN, which no exception handler
// of the process can intercept.
#include <windows.h>

extern "C" {

BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);  // RtlGenRandom

// Until the constructor below runs, and if RtlGenRandom fails: a terminator
// guard (a zero, a line feed and 0xff stop the string copies that overrun a
// buffer most often), as libssp keeps it then.
void* __stack_chk_guard = reinterpret_cast<void*>(0xff0a0000ULL);

// Neither function may carry a guard itself: the first changes it, the
// second runs because it no longer holds.
__attribute__((no_stack_protector, noreturn)) void __stack_chk_fail() {
  __asm__ volatile("int $0x29" : : "c"(FAST_FAIL_STACK_COOKIE_CHECK_FAILURE));
  __builtin_unreachable();
}

}  // extern "C"

namespace {

// Priority 101, the first a program may use: before the program's own static
// constructors, so that only the C runtime's start-up runs with the
// terminator guard. No guarded function is on the stack while it runs.
__attribute__((constructor(101), no_stack_protector)) void SeedStackGuard() {
  void* guard = nullptr;
  if (SystemFunction036(&guard, sizeof guard) && guard != nullptr) {
    __stack_chk_guard = guard;
  }
}

}  // namespace
