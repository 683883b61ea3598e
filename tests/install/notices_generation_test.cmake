# The third-party notices generator (cmake/VantorilNotices.cmake) over
# copyright files written here for installed packages: what it reproduces,
# condenses and names, and the inputs it refuses with their reason.
#   cmake -DGENERATOR=<VantorilNotices.cmake> -DWORK=<scratch folder> -P notices_generation_test.cmake

set(machine_readable_header "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: fixture

Files: *
Copyright: 2020 Fixture Holders
License: MIT
")
set(mit_licence "License: MIT
 Permission is hereby granted; the fixture's licence text.
")
set(small_file "${machine_readable_header}
${mit_licence}")
# Over the 256 KiB above which a machine-readable file is condensed.
string(REPEAT "Files: src/one-file-of-many.c
Copyright: 2001 A Holder Of One File
License: MIT

" 6000 per_file_paragraphs)
set(large_machine_readable "${machine_readable_header}
${per_file_paragraphs}${mit_licence}
License: BSL-1.0
 The second licence text of the fixture.
")
string(REPEAT "Plain text of a copyright file without a machine-readable header.\n" 5000 large_plain)
string(REPEAT "x" 1024 line_of_x)
string(REPEAT "${line_of_x}" 4097 oversized)
string(ASCII 255 invalid_byte)

set(failures 0)
# notices_case(<name> <list text> <expected: ok or fail> <pattern> [<absent pattern>]
#              PACKAGE <name> <text> ...): writes each PACKAGE's copyright
# file, runs the generator, and checks that it succeeds with notices
# matching <pattern> (and not <absent pattern>) or fails with an error
# matching it.
function(notices_case name list_text expected pattern absent)
  set(root "${WORK}/${name}")
  file(REMOVE_RECURSE "${root}")
  file(WRITE "${root}/packages.txt" "${list_text}")
  set(rest ${ARGN})
  while(rest)
    list(POP_FRONT rest keyword package)
    list(POP_FRONT rest text_variable)
    file(WRITE "${root}/doc/${package}/copyright" "${${text_variable}}")
  endwhile()
  execute_process(COMMAND ${CMAKE_COMMAND} -DPACKAGES_FILE=${root}/packages.txt -DOUTPUT=${root}/notices.txt
                          -DVERSION=9.9 -DDOC_ROOT=${root}/doc -P ${GENERATOR}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE error TIMEOUT 60)
  # CMake wraps its messages: compare them on one line.
  string(REGEX REPLACE "[ \n]+" " " error "${error}")
  set(problem "")
  if(expected STREQUAL "ok")
    if(NOT result EQUAL 0)
      set(problem "failed: ${error}")
    else()
      file(READ "${root}/notices.txt" notices)
      if(NOT notices MATCHES "${pattern}")
        set(problem "notices do not match '${pattern}'")
      elseif(NOT absent STREQUAL "" AND notices MATCHES "${absent}")
        set(problem "notices hold '${absent}'")
      endif()
    endif()
  elseif(result EQUAL 0)
    set(problem "succeeded, expected a failure matching '${pattern}'")
  elseif(NOT error MATCHES "${pattern}")
    set(problem "failed with '${error}', expected '${pattern}'")
  elseif(EXISTS "${root}/notices.txt")
    set(problem "failed but left notices behind")
  endif()
  if(problem)
    message("FAIL ${name}: ${problem}")
    math(EXPR count "${failures} + 1")
    set(failures ${count} PARENT_SCOPE)
  else()
    message("ok   ${name}")
  endif()
  file(REMOVE_RECURSE "${root}")
endfunction()

# The packages are real and installed (their versions come from dpkg); only
# their copyright files are the fixture's.
set(short_plain "Plain and short.\n")
notices_case(reproduced "libfmt-dev\nlibicu-dev\n" ok
  "==== libfmt-dev [^\n]+ ====\n\nFormat: [^\n]*\nUpstream-Name: fixture\n.*Permission is hereby granted.*==== libicu-dev [^\n]+ ====\n\nPlain and short\\.\n$"
  "The same copyright file"
  PACKAGE libfmt-dev small_file PACKAGE libicu-dev short_plain)
notices_case(comments-blank-lines-and-repeats "# a comment\n\n  libicu-dev  \nlibfmt-dev\nlibicu-dev\n" ok
  "^Vantoril 9.9: third-party notices\n\n[^\n]*: libfmt-dev, libicu-dev\\.\n" ""
  PACKAGE libfmt-dev small_file PACKAGE libicu-dev small_file)
notices_case(equal-texts-named-once "libfmt-dev\nlibicu-dev\n" ok
  "==== libicu-dev [^\n]+ ====\n\nThe same copyright file as libfmt-dev\\.\n$" ""
  PACKAGE libfmt-dev small_file PACKAGE libicu-dev small_file)
notices_case(path-stands-for-its-package "/usr/include/fmt/format.h\n" ok "==== libfmt-dev [^\n]+ ====" ""
  PACKAGE libfmt-dev small_file)
notices_case(large-machine-readable-condensed "libfmt-dev\n" ok
  "Upstream-Name: fixture\n\nThe holders of each file are listed in [^\n]*/libfmt-dev/copyright; [^\n]*\n\nFiles: \\*\n.*License: MIT\n Permission is hereby granted.*License: BSL-1.0\n The second licence text"
  "one-file-of-many"
  PACKAGE libfmt-dev large_machine_readable)
notices_case(large-plain-refused "libfmt-dev\n" fail "larger than 262144 bytes and not machine-readable" ""
  PACKAGE libfmt-dev large_plain)
notices_case(oversized-refused "libfmt-dev\n" fail "copyright is larger than 4194304 bytes" ""
  PACKAGE libfmt-dev oversized)
set(invalid_text "Copyright 2020 A${invalid_byte}B\n")
notices_case(not-utf8-refused "libfmt-dev\n" fail "not valid UTF-8" "" PACKAGE libfmt-dev invalid_text)
notices_case(missing-copyright-refused "libfmt-dev\nlibicu-dev\n" fail "libicu-dev has no copyright file" ""
  PACKAGE libfmt-dev small_file)
notices_case(unknown-package-refused "libfmt-dev\nno-such-package-here\n" fail "Not every listed package is installed" ""
  PACKAGE libfmt-dev small_file PACKAGE no-such-package-here small_file)
notices_case(unowned-path-refused "/no/such/file.h\n" fail "No installed Debian package owns /no/such/file.h" "")
notices_case(malformed-entry-refused "libfmt-dev --version\n" fail "is neither a package name nor an absolute path" "")

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} notices cases failed")
endif()
