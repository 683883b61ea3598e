# Sanitizer and fuzzing builds. Each is its own configure (its own build
# folder): instrumented and plain objects never mix in one tree.
#
#   -DVANTORIL_SANITIZE=address,undefined   AddressSanitizer + UBSan (scripts/sanitize.sh)
#   -DVANTORIL_SANITIZE=thread              ThreadSanitizer
#   -DVANTORIL_BUILD_FUZZERS=ON             libFuzzer targets under fuzz/ (clang only)
#
# The flags apply to every target of the configure, so each library and
# executable is compiled and linked the same way.

set(VANTORIL_SANITIZE "" CACHE STRING "Sanitizers for every target: address,undefined or thread (empty: none)")
# Instrumented code runs a few times slower; a test that works through a
# fixture sized for a plain build (the front ends' cancel tests run it up to
# seven times) needs its CTest limit stretched alike (VantorilTargets.cmake), as
# the tests stretch their waits on the machine (tests/support/common/sanitized_build.h).
set(VANTORIL_SANITIZED_TIMEOUT_FACTOR 5 CACHE STRING "How many times longer each test may run in a sanitized build")

if(VANTORIL_SANITIZE AND VANTORIL_BUILD_FUZZERS)
  message(FATAL_ERROR "VANTORIL_SANITIZE and VANTORIL_BUILD_FUZZERS need separate configures")
endif()

if(VANTORIL_SANITIZE)
  if(VANTORIL_SANITIZE MATCHES "thread" AND VANTORIL_SANITIZE MATCHES "address")
    message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer")
  endif()
  set(flags -fsanitize=${VANTORIL_SANITIZE} -fno-omit-frame-pointer -g)
  if(VANTORIL_SANITIZE MATCHES "undefined")
    # Any undefined behaviour fails the test that hit it.
    list(APPEND flags -fno-sanitize-recover=undefined)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # gcc's instrumentation makes -Wmaybe-uninitialized report false
    # positives in library headers (std::function inside std::regex).
    list(APPEND flags -Wno-maybe-uninitialized)
  endif()
  add_compile_options(${flags})
  add_link_options(-fsanitize=${VANTORIL_SANITIZE})
  if(VANTORIL_SANITIZE MATCHES "address")
    # Executables keep every library loaded until they end, so a leak report
    # at exit names the library of each frame (keep_libraries_loaded.c).
    # dlclose is exported, so that libraries loaded later call this one too.
    add_library(vantoril_keep_libraries_loaded OBJECT ${CMAKE_CURRENT_LIST_DIR}/keep_libraries_loaded.c)
    set(executable "$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>")
    link_libraries("$<${executable}:vantoril_keep_libraries_loaded>")
    add_link_options("$<${executable}:LINKER:--export-dynamic-symbol=dlclose>")
  endif()
endif()

if(VANTORIL_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "fuzzers need clang: CC=clang CXX=clang++ cmake -DVANTORIL_BUILD_FUZZERS=ON ...")
  endif()
  # Every library gets coverage and sanitizers, so ASan sees the reads of the
  # code under test; only fuzz targets link libFuzzer's main (vantoril_fuzzer).
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()
