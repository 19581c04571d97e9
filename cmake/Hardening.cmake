# Debian's default hardening for optimised builds on Linux (what
# dpkg-buildflags gives a package): stack protector, fortified C library
# calls, stack-clash protection, format checks, read-only relocations:
# together under 1 % of a small run's instructions. Immediate binding
# (-z now) is left out: resolving every imported function at start-up took
# a small run from 1.11x to 1.18x the instructions of bench/floor.c.
# Included from the top-level CMakeLists.txt after QUORREL_SANITIZE is set;
# applies to every target made after it, the benchmark's floor program too.
if(WIN32 OR NOT CMAKE_SYSTEM_NAME STREQUAL "Linux"
   OR NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  return()
endif()

include(CheckCXXCompilerFlag)
set(hardening -fstack-protector-strong -Wformat -Werror=format-security)
# Not every compiler has it for every CPU (Clang's is x86 only).
check_cxx_compiler_flag(-fstack-clash-protection QUORREL_HAVE_STACK_CLASH)
if(QUORREL_HAVE_STACK_CLASH)
  list(APPEND hardening -fstack-clash-protection)
endif()
# The sanitizers replace the C library's checks with their own. Some
# compilers predefine a level already: ours replaces it without a warning.
if(NOT QUORREL_SANITIZE)
  list(APPEND hardening -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
endif()
set(optimised $<CONFIG:Release,RelWithDebInfo>)
add_compile_options("$<${optimised}:${hardening}>")
add_link_options("$<${optimised}:-Wl,-z,relro>")
