# Small helpers so every module declares its parts and tests the same way.
#
# A module (src/<module>) is an INTERFACE target named after the folder that
# links its parts; each part (src/<module>/<part>) is a static library named
# <module>_<part>. Headers are included from src/, e.g. "base/json/json.h".

# Sources that do not exist yet: in CI every listed file must exist; on a
# developer machine, where several people edit one tree, a missing file is
# skipped with a warning so that one unfinished part does not stop everyone.
function(_vantoril_existing_sources out)
  set(found "")
  foreach(src IN LISTS ARGN)
    if(IS_ABSOLUTE "${src}")
      set(path "${src}")
    else()
      set(path "${CMAKE_CURRENT_SOURCE_DIR}/${src}")
    endif()
    if(EXISTS "${path}")
      list(APPEND found "${src}")
    elseif(DEFINED ENV{CI})
      message(FATAL_ERROR "missing source file: ${path}")
    else()
      message(WARNING "skipping missing source file: ${path}")
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

function(vantoril_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  _vantoril_existing_sources(sources ${ARG_SOURCES})
  if(NOT sources)
    # Nothing to compile yet: keep the target so dependents still configure.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# vantoril_test(<name> SOURCES ... DEPS ... [LABELS unit|integration|gui]
#               [TIMEOUT seconds])
# One GoogleTest executable; each TEST becomes its own CTest test so that
# ctest -j spreads them over the cores.
function(vantoril_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  _vantoril_existing_sources(sources ${ARG_SOURCES})
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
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
# every listed part that exists (src/<module>/<part>/ building <name>_<part>).
# Parts are listed in dependency order.
function(vantoril_module name)
  cmake_parse_arguments(ARG "" "" "PARTS" ${ARGN})
  add_library(${name} INTERFACE)
  foreach(part IN LISTS ARG_PARTS)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${part}/CMakeLists.txt)
      add_subdirectory(${part})
      target_link_libraries(${name} INTERFACE ${name}_${part})
    endif()
  endforeach()
endfunction()

# vantoril_benchmark(<name> SOURCES ... DEPS ...): a Google Benchmark binary.
function(vantoril_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()
