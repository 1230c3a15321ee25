# Hardened programs: what Debian's dpkg-buildflags gives a package (with
# hardening=+all), for the Release build, so that every build of a release
# has it, not only the .deb:
#   Linux    stack protector (strong), _FORTIFY_SOURCE=2 (glibc's checked
#            copies and reads), position-independent executables, full
#            RELRO (-z relro -z now: the relocations read-only before main)
#   Windows  stack protector (strong; its guard and failure in the platform
#            layer, src/platform/win32_stack_guard.cpp, not gcc's libssp),
#            ASLR with a 64-bit address space (--dynamicbase,
#            --high-entropy-va) and DEP (--nxcompat)
# Other builds (Debug, the sanitizer and fuzzer builds) keep their own
# instrumentation alone. veltra_harden(TARGET) applies it to one target: the
# layers and the two programs; the tests' preloaded libraries, which stand in
# for the C library's own functions, are left as they are.
option(VELTRA_HARDEN "Harden the Release build (stack protector, fortify, PIE, RELRO, ASLR/DEP)" ON)

include(CheckLinkerFlag)

set(VELTRA_HARDEN_COMPILE -fstack-protector-strong)
if(WIN32)
  # No -fstack-protector-strong at the link: gcc would add libssp, whose
  # guard set-up loads the RSA provider (see win32_stack_guard.cpp); the
  # platform layer defines the two symbols instead, so that a program
  # lacking them fails to link rather than taking libssp's.
  set(VELTRA_HARDEN_LINK)
  foreach(flag --dynamicbase --nxcompat --high-entropy-va)
    string(MAKE_C_IDENTIFIER "VELTRA_LD_${flag}" supported)
    check_linker_flag(CXX "LINKER:${flag}" ${supported})
    if(${supported})
      list(APPEND VELTRA_HARDEN_LINK "LINKER:${flag}")
    endif()
  endforeach()
else()
  set(VELTRA_HARDEN_LINK -fstack-protector-strong)
  # -U first: a compiler that defines it already would warn of a redefinition.
  list(APPEND VELTRA_HARDEN_COMPILE -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fPIE)
  list(APPEND VELTRA_HARDEN_LINK -pie LINKER:-z,relro LINKER:-z,now)
endif()

function(veltra_harden target)
  if(NOT VELTRA_HARDEN)
    return()
  endif()
  target_compile_options(${target} PRIVATE
    "$<$<CONFIG:Release>:${VELTRA_HARDEN_COMPILE}>")
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE
      "$<$<CONFIG:Release>:${VELTRA_HARDEN_LINK}>")
  endif()
endfunction()
