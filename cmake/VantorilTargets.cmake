# Small helpers so every module declares its parts and tests the same way.
#
# A module (src/<module>) is an INTERFACE target named after the folder that
# links its parts; each part (src/<module>/<part>) is a static library named
# <module>_<part>. Headers are included from src/, e.g. "base/json/json.h".

# Every listed source file must exist: a missing one is a configure error
# rather than a part that silently builds without it.
function(_vantoril_existing_sources out)
  set(found "")
  foreach(src IN LISTS ARGN)
    if(IS_ABSOLUTE "${src}")
      set(path "${src}")
    else()
      set(path "${CMAKE_CURRENT_SOURCE_DIR}/${src}")
    endif()
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "missing source file: ${path}")
    endif()
    list(APPEND found "${src}")
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Remembers what a target declares, for vantoril_check_includes().
function(_vantoril_register name)
  set_property(GLOBAL APPEND PROPERTY VANTORIL_CHECKED_TARGETS ${name})
  set_property(GLOBAL PROPERTY VANTORIL_DIR_${name} "${CMAKE_CURRENT_SOURCE_DIR}")
  set_property(GLOBAL PROPERTY VANTORIL_SOURCES_${name} "${ARGN}")
endfunction()

# With VANTORIL_UNITY_BUILD, compiles the target's sources in batches unless
# it opted out (NO_UNITY: its files cannot share one unit yet).
# A source that includes Xlib compiles alone: Xlib's macros (None, Bool,
# CursorShape, ...) break any Qt header that a later file of the unit includes.
function(_vantoril_unity name no_unity)
  if(VANTORIL_UNITY_BUILD AND NOT no_unity)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    foreach(src IN LISTS ARGN)
      get_filename_component(path "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      file(STRINGS "${path}" xlib_includes REGEX "^#include <X11/")
      if(xlib_includes)
        vantoril_separate_units(${src})
      endif()
    endforeach()
  endif()
endfunction()

# vantoril_separate_units(<files>...): in a batched build these sources of the
# current folder compile as units of their own, because they define
# file-local names that another source of their target defines too.
function(vantoril_separate_units)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

function(vantoril_library name)
  cmake_parse_arguments(ARG "NO_UNITY" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  _vantoril_existing_sources(sources ${ARG_SOURCES})
  _vantoril_register(${name} ${sources})
  set_property(GLOBAL PROPERTY VANTORIL_DEPS_${name} "${ARG_DEPS}")
  set_property(GLOBAL PROPERTY VANTORIL_PRIVATE_DEPS_${name} "${ARG_PRIVATE_DEPS}")
  set_property(GLOBAL PROPERTY VANTORIL_PART_${name} TRUE)
  if(NOT sources)
    # Nothing to compile yet: keep the target so dependents still configure.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  _vantoril_unity(${name} "${ARG_NO_UNITY}" ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# vantoril_test(<name> SOURCES ... DEPS ... [LABELS unit|integration|gui]
#               (gui: run with QT_QPA_PLATFORM=offscreen)
#               [TIMEOUT seconds] [RESOURCE_LOCK name] [REPORT_SKIPS] [NO_UNITY])
#   REPORT_SKIPS: a test that skips itself (GTEST_SKIP) shows as skipped in
#   CTest instead of passed.
#   TIMEOUT (default 120): a suite that waits for the machine up to
#   test_support::kMachineBound (two minutes: desktops, buses, models) takes
#   300, so a wait that fails reports itself before CTest ends the test.
#   A sanitized build runs several times slower, so there every limit is
#   VANTORIL_SANITIZED_TIMEOUT_FACTOR times as long.
# One GoogleTest executable; each TEST becomes its own CTest test so that
# ctest -j spreads them over the cores.
function(vantoril_test name)
  cmake_parse_arguments(ARG "REPORT_SKIPS;NO_UNITY" "TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  # gtest_discover_tests flattens the properties it is given: a second label
  # would be read as a property name and swallow the timeout and environment.
  list(LENGTH ARG_LABELS label_count)
  if(label_count GREATER 1)
    message(FATAL_ERROR "vantoril_test(${name}): one label (unit, integration or gui), not ${ARG_LABELS}")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(VANTORIL_SANITIZE)
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${VANTORIL_SANITIZED_TIMEOUT_FACTOR}")
  endif()
  _vantoril_existing_sources(sources ${ARG_SOURCES})
  if(NOT sources)
    return()
  endif()
  _vantoril_register(${name} ${sources})
  set_property(GLOBAL PROPERTY VANTORIL_DEPS_${name} "${ARG_DEPS}")
  add_executable(${name} ${sources})
  _vantoril_unity(${name} "${ARG_NO_UNITY}" ${sources})
  # Fixtures borrowed from another test folder keep their own file-local
  # helpers, which the tests of this one may name too.
  foreach(src IN LISTS sources)
    if(src MATCHES "^\\.\\./")
      vantoril_separate_units(${src})
    endif()
  endforeach()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # An assertion under a bare `if` is safe (GoogleTest's macros close their
  # own else), yet GCC warns about the else hidden in the macro.
  target_compile_options(${name} PRIVATE -Wno-dangling-else)
  # Widget tests draw on Qt's offscreen platform: no display is needed and
  # none that happens to be set is touched.
  set(environment "")
  if("gui" IN_LIST ARG_LABELS)
    set(environment ENVIRONMENT QT_QPA_PLATFORM=offscreen)
  endif()
  # Tests sharing something fixed (a folder named at build time) take turns.
  set(lock "")
  if(ARG_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  set(skips "")
  if(ARG_REPORT_SKIPS)
    set(skips SKIP_REGULAR_EXPRESSION "SKIPPED")
  endif()
  # Tests are listed when ctest starts, not right after linking: running a
  # just-linked binary while the parallel build goes on can fail with "Text
  # file busy".
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} ${environment} ${lock} ${skips})
endfunction()

# Adds every child folder of the current one that has a CMakeLists.txt, in
# name order. Used by test trees, which mirror the source tree.
function(vantoril_add_child_directories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# vantoril_module(<name> PARTS p1 p2 ...): the module's INTERFACE target links
# every listed part (src/<module>/<part>/ building <name>_<part>); a listed
# part without its folder is a configure error. Parts are listed in
# dependency order.
function(vantoril_module name)
  cmake_parse_arguments(ARG "" "" "PARTS" ${ARGN})
  add_library(${name} INTERFACE)
  set(parts "")
  foreach(part IN LISTS ARG_PARTS)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${part}/CMakeLists.txt)
      message(FATAL_ERROR "module ${name} lists the part '${part}', but ${CMAKE_CURRENT_SOURCE_DIR}/${part}/CMakeLists.txt does not exist")
    endif()
    add_subdirectory(${part})
    target_link_libraries(${name} INTERFACE ${name}_${part})
    list(APPEND parts ${name}_${part})
  endforeach()
  # Depending on the whole module declares each of its parts.
  set_property(GLOBAL PROPERTY VANTORIL_MODULE_${name} "${parts}")
endfunction()

# vantoril_benchmark(<name> SOURCES ... DEPS ...): a Google Benchmark binary.
function(vantoril_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# Every part and test includes headers from src/ (and tests/support/) through
# one include path, so an include of another part compiles whether or not the
# part declares it, and links only while something else happens to pull the
# library in. vantoril_check_includes() fails the configure when a file
# includes "<module>/<part>/..." (or "support/<name>/...") of a part that is
# not declared: a part must list every part it includes in its own DEPS or
# PRIVATE_DEPS (its module's target counts for all of the module's parts);
# a test executable, a leaf, may also rely on the DEPS of what it lists.
# The targets whose headers `out` may include: the given targets, the parts
# of any module among them, and everything they list in DEPS, transitively
# (a PUBLIC dependency's headers come with it, as its usage requirements do).
function(_vantoril_public_closure out)
  set(pending ${ARGN})
  set(seen "")
  while(pending)
    list(POP_FRONT pending dep)
    if(dep IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${dep})
    get_property(parts GLOBAL PROPERTY VANTORIL_MODULE_${dep})
    get_property(deps GLOBAL PROPERTY VANTORIL_DEPS_${dep})
    list(APPEND pending ${parts} ${deps})
  endwhile()
  set(${out} "${seen}" PARENT_SCOPE)
endfunction()

function(vantoril_check_includes)
  get_property(targets GLOBAL PROPERTY VANTORIL_CHECKED_TARGETS)
  set(problems "")
  foreach(target IN LISTS targets)
    get_property(dir GLOBAL PROPERTY VANTORIL_DIR_${target})
    get_property(sources GLOBAL PROPERTY VANTORIL_SOURCES_${target})
    get_property(public GLOBAL PROPERTY VANTORIL_DEPS_${target})
    get_property(private GLOBAL PROPERTY VANTORIL_PRIVATE_DEPS_${target})
    get_property(isPart GLOBAL PROPERTY VANTORIL_PART_${target})
    if(isPart)
      set(allowed ${target})
      foreach(dep IN LISTS public private)
        get_property(parts GLOBAL PROPERTY VANTORIL_MODULE_${dep})
        list(APPEND allowed ${dep} ${parts})
      endforeach()
    else()
      _vantoril_public_closure(allowed ${target} ${public} ${private})
    endif()
    # A part's own headers are its files too; a test's are only what it lists.
    set(files "")
    foreach(src IN LISTS sources)
      if(IS_ABSOLUTE "${src}")
        list(APPEND files "${src}")
      else()
        list(APPEND files "${dir}/${src}")
      endif()
    endforeach()
    if(dir MATCHES "^${PROJECT_SOURCE_DIR}/src/")
      file(GLOB_RECURSE headers "${dir}/*.h")
      # A sub-folder whose sources belong to another part declared in the
      # same folder (and none to this one) holds that part's headers.
      set(ownFolders "")
      foreach(src IN LISTS files)
        get_filename_component(folder "${src}" DIRECTORY)
        list(APPEND ownFolders "${folder}")
      endforeach()
      set(otherFolders "")
      foreach(other IN LISTS targets)
        get_property(otherDir GLOBAL PROPERTY VANTORIL_DIR_${other})
        if(other STREQUAL target OR NOT otherDir STREQUAL dir)
          continue()
        endif()
        get_property(otherSources GLOBAL PROPERTY VANTORIL_SOURCES_${other})
        foreach(src IN LISTS otherSources)
          get_filename_component(folder "${dir}/${src}" DIRECTORY)
          list(APPEND otherFolders "${folder}")
        endforeach()
      endforeach()
      foreach(header IN LISTS headers)
        get_filename_component(folder "${header}" DIRECTORY)
        if(folder IN_LIST otherFolders AND NOT folder IN_LIST ownFolders)
          continue()
        endif()
        list(APPEND files "${header}")
      endforeach()
    endif()
    list(REMOVE_DUPLICATES files)
    foreach(file IN LISTS files)
      file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
      foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
        if(NOT included MATCHES "^([A-Za-z0-9_]+)/([A-Za-z0-9_]+)/")
          continue()
        endif()
        if(CMAKE_MATCH_1 STREQUAL "support")
          set(owner test_support_${CMAKE_MATCH_2})
        else()
          set(owner ${CMAKE_MATCH_1}_${CMAKE_MATCH_2})
        endif()
        if(NOT TARGET ${owner} OR owner IN_LIST allowed)
          continue()
        endif()
        file(RELATIVE_PATH shown "${PROJECT_SOURCE_DIR}" "${file}")
        string(APPEND problems "\n  ${shown} includes \"${included}\" but ${target} does not declare ${owner}")
      endforeach()
    endforeach()
  endforeach()
  if(problems)
    message(FATAL_ERROR "includes across parts that are not declared dependencies:${problems}")
  endif()
endfunction()

# vantoril_fuzzer(<name> SOURCES ... DEPS ...): a libFuzzer target (only in a
# -DVANTORIL_BUILD_FUZZERS=ON configure, where every library is already
# instrumented). Runs with: build-fuzz/fuzz/<module>/<name> -max_total_time=60
function(vantoril_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  _vantoril_existing_sources(sources ${ARG_SOURCES})
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()
