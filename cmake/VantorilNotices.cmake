# Writes the third-party notices (cmake -P, at build time):
#   -DPACKAGES_FILE=<list> -DOUTPUT=<file> -DVERSION=<version>
#   [-DDOC_ROOT=<folder of the packages' documentation, /usr/share/doc>]
# The list names Debian packages one a line (# starts a comment); an
# absolute path stands for the package that owns that file. Each package's
# /usr/share/doc/<package>/copyright is reproduced under a header of its
# name and version; a text equal to an earlier package's is named, not
# repeated. A machine-readable copyright file larger than
# condensed_above_bytes (one that lists its holders file by file) is
# reproduced as its header, its catch-all "Files: *" paragraph and every
# licence text it holds, with a pointer to the full file. Every input is
# bounded, and the result must be valid UTF-8
# within the size the About pane reads, or the build stops with the reason.

cmake_minimum_required(VERSION 3.25)

set(max_list_bytes 65536)
set(max_packages 100)
set(max_copyright_bytes 4194304)
set(condensed_above_bytes 262144)
# The About pane reads at most 8 MiB; stay well inside it.
set(max_notices_bytes 4194304)

foreach(required PACKAGES_FILE OUTPUT VERSION)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "VantorilNotices.cmake needs -D${required}=...")
  endif()
endforeach()

if(NOT DEFINED DOC_ROOT)
  set(DOC_ROOT /usr/share/doc)
endif()

file(SIZE "${PACKAGES_FILE}" list_bytes)
if(list_bytes GREATER max_list_bytes)
  message(FATAL_ERROR "${PACKAGES_FILE} is larger than ${max_list_bytes} bytes")
endif()
file(STRINGS "${PACKAGES_FILE}" lines)
set(names "")
set(paths "")
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  elseif(line MATCHES "^/")
    list(APPEND paths "${line}")
  elseif(line MATCHES "^[a-z0-9][a-z0-9.+-]+$")
    list(APPEND names "${line}")
  else()
    message(FATAL_ERROR "${PACKAGES_FILE}: '${line}' is neither a package name nor an absolute path")
  endif()
endforeach()

# A file stands for the package that owns it: "package[:arch]: path".
foreach(path IN LISTS paths)
  execute_process(COMMAND dpkg-query -S "${path}" OUTPUT_VARIABLE owner ERROR_VARIABLE owner_error
    RESULT_VARIABLE owner_result TIMEOUT 30)
  if(NOT owner_result EQUAL 0 OR NOT owner MATCHES "^([a-z0-9][a-z0-9.+-]+)(:[a-z0-9-]+)?: ")
    message(FATAL_ERROR "No installed Debian package owns ${path}: ${owner_error}")
  endif()
  list(APPEND names "${CMAKE_MATCH_1}")
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
list(LENGTH names count)
if(count GREATER max_packages)
  message(FATAL_ERROR "${PACKAGES_FILE} names ${count} packages, more than ${max_packages}")
endif()

# The header paragraph, the "Files: *" paragraph and the standalone licence
# paragraphs of a machine-readable copyright file.
function(_vantoril_condensed_copyright out body file)
  # Semicolons would split the matches of REGEX MATCHALL.
  string(ASCII 26 stand_in)
  string(REPLACE ";" "${stand_in}" body "${body}")
  string(REPLACE "\r\n" "\n" body "${body}")
  if(NOT body MATCHES "^Format: ")
    message(FATAL_ERROR "${file} is larger than ${condensed_above_bytes} bytes and not machine-readable")
  endif()
  string(REGEX MATCH "^[^\n]+(\n[^\n]+)*" header "${body}")
  string(REGEX MATCH "\n\nFiles: \\*\n[^\n]+(\n[^\n]+)*" catch_all "${body}")
  string(REGEX MATCHALL "\n\nLicense:[^\n]*(\n[^\n]+)*" licences "${body}")
  if(NOT licences)
    message(FATAL_ERROR "${file} is larger than ${condensed_above_bytes} bytes and holds no licence paragraph")
  endif()
  string(JOIN "" condensed "${header}" "\n\nThe holders of each file are listed in ${file}; "
         "this is its header, its paragraph for all files and the licences it names." ${catch_all} ${licences})
  string(REPLACE "${stand_in}" ";" condensed "${condensed}")
  set(${out} "${condensed}" PARENT_SCOPE)
endfunction()

execute_process(COMMAND dpkg-query -W "-f=\${Package}\t\${Version}\n" ${names}
  OUTPUT_VARIABLE versions ERROR_VARIABLE versions_error RESULT_VARIABLE versions_result TIMEOUT 30)
if(NOT versions_result EQUAL 0)
  message(FATAL_ERROR "Not every listed package is installed: ${versions_error}")
endif()

string(JOIN ", " listed ${names})
set(text "Vantoril ${VERSION}: third-party notices

Vantoril is built with the following packages of the Debian operating system: ${listed}.

Each section below reproduces the copyright file that Debian ships with one of them (/usr/share/doc/PACKAGE/copyright). Licences that a file names by reference are in /usr/share/common-licenses on a Debian system.
")
set(seen_texts "")
set(seen_names "")
foreach(name IN LISTS names)
  set(version "")
  if(versions MATCHES "(^|\n)${name}(:[a-z0-9-]+)?\t([^\n]*)")
    set(version " ${CMAKE_MATCH_3}")
  endif()
  set(copyright "${DOC_ROOT}/${name}/copyright")
  if(NOT EXISTS "${copyright}" OR IS_DIRECTORY "${copyright}")
    message(FATAL_ERROR "${name} has no copyright file at ${copyright}")
  endif()
  file(SIZE "${copyright}" bytes)
  if(bytes GREATER max_copyright_bytes)
    message(FATAL_ERROR "${copyright} is larger than ${max_copyright_bytes} bytes")
  endif()
  # One byte past the limit would show a file that grew meanwhile.
  math(EXPR read_limit "${max_copyright_bytes} + 1")
  file(READ "${copyright}" body LIMIT ${read_limit})
  string(LENGTH "${body}" read_bytes)
  if(read_bytes GREATER max_copyright_bytes)
    message(FATAL_ERROR "${copyright} is larger than ${max_copyright_bytes} bytes")
  endif()
  string(STRIP "${body}" body)
  if(read_bytes GREATER condensed_above_bytes)
    _vantoril_condensed_copyright(body "${body}" "${copyright}")
  endif()
  string(MD5 digest "${body}")
  list(FIND seen_texts "${digest}" earlier)
  string(APPEND text "\n==== ${name}${version} ====\n\n")
  if(earlier GREATER -1)
    list(GET seen_names ${earlier} earlier_name)
    string(APPEND text "The same copyright file as ${earlier_name}.\n")
  else()
    string(APPEND text "${body}\n")
    list(APPEND seen_texts "${digest}")
    list(APPEND seen_names "${name}")
  endif()
endforeach()

string(LENGTH "${text}" total)
if(total GREATER max_notices_bytes)
  message(FATAL_ERROR "The third-party notices would be ${total} bytes, more than ${max_notices_bytes}")
endif()
get_filename_component(folder "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}")
file(WRITE "${OUTPUT}.new" "${text}")
# The About pane shows nothing of a file that is not UTF-8.
execute_process(COMMAND iconv -f UTF-8 -t UTF-8 "${OUTPUT}.new" OUTPUT_QUIET ERROR_VARIABLE utf8_error
  RESULT_VARIABLE utf8_result TIMEOUT 30)
if(NOT utf8_result EQUAL 0)
  file(REMOVE "${OUTPUT}.new")
  message(FATAL_ERROR "The third-party notices are not valid UTF-8: ${utf8_error}")
endif()
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
