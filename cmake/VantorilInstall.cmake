# What `cmake --install` puts under the prefix: the application and the
# command-line tool in bin/, share/vantoril/Info.json (the installation's
# version, build and service settings, written at configure time),
# share/vantoril/Licenses/ThirdPartyNotices.txt (written at build time from
# the copyright files of the Debian packages the executables are built
# from), and the desktop entry and icon that give the application its
# identity in the desktop's launcher. The application finds share/vantoril
# beside its own executable, so any prefix works; the terminal command is
# still offered only for the prefix the build was configured with.

include_guard(GLOBAL)

set(VANTORIL_APPLICATION_ID "app.vantoril.Vantoril")
set(VANTORIL_BUNDLE_IDENTIFIER "${VANTORIL_APPLICATION_ID}" CACHE STRING
    "The installation's identifier in Info.json; the application's own selects the release channel of diagnostics")
set(VANTORIL_BUILD_NUMBER "" CACHE STRING
    "The build number in Info.json; empty takes the number of commits of a git checkout, or none")
set(VANTORIL_DIAGNOSTICS_URL "" CACHE STRING "Diagnostics ingest address in Info.json (https); empty: no upload")
set(VANTORIL_DIAGNOSTICS_KEY "" CACHE STRING "Diagnostics ingest key in Info.json; empty: no upload")
set(VANTORIL_CRASH_REPORTING_URL "" CACHE STRING "Crash-reporting endpoint in Info.json; empty: no reporter")
set(VANTORIL_UPDATE_FEED_URL "" CACHE STRING "Update feed address in Info.json (https); empty: no updates")
set(VANTORIL_UPDATE_PUBLIC_KEY "" CACHE STRING "Update signing key in Info.json (base64 of 32 bytes); empty: no updates")

# Files laid out as they are installed. Not under a bin/ sibling, so no
# executable of the build tree takes them for its installation.
set(VANTORIL_STAGED_DATA "${PROJECT_BINARY_DIR}/installed-data/share/vantoril")

# Info.json ------------------------------------------------------------------

function(_vantoril_info_member json_var key value)
  if(value STREQUAL "")
    return()
  endif()
  string(REPLACE "\\" "\\\\" escaped "${value}")
  string(REPLACE "\"" "\\\"" escaped "${escaped}")
  string(JSON json ERROR_VARIABLE error SET "${${json_var}}" "${key}" "\"${escaped}\"")
  if(error)
    message(FATAL_ERROR "Info.json member ${key} cannot hold '${value}': ${error}")
  endif()
  set(${json_var} "${json}" PARENT_SCOPE)
endfunction()

set(vantoril_build_number "${VANTORIL_BUILD_NUMBER}")
if(vantoril_build_number STREQUAL "")
  execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} rev-list --count HEAD
    OUTPUT_VARIABLE vantoril_build_number OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
    RESULT_VARIABLE git_count_result TIMEOUT 30)
  if(NOT git_count_result EQUAL 0 OR NOT vantoril_build_number MATCHES "^[0-9]+$")
    set(vantoril_build_number "")
  endif()
elseif(NOT vantoril_build_number MATCHES "^[0-9]+$")
  message(FATAL_ERROR "VANTORIL_BUILD_NUMBER must be a whole number, not '${VANTORIL_BUILD_NUMBER}'")
endif()

set(vantoril_info "{}")
_vantoril_info_member(vantoril_info CFBundleIdentifier "${VANTORIL_BUNDLE_IDENTIFIER}")
_vantoril_info_member(vantoril_info CFBundleShortVersionString "${PROJECT_VERSION}")
_vantoril_info_member(vantoril_info CFBundleVersion "${vantoril_build_number}")
_vantoril_info_member(vantoril_info VantorilDiagnosticsURL "${VANTORIL_DIAGNOSTICS_URL}")
_vantoril_info_member(vantoril_info VantorilDiagnosticsKey "${VANTORIL_DIAGNOSTICS_KEY}")
_vantoril_info_member(vantoril_info VantorilCrashReportingURL "${VANTORIL_CRASH_REPORTING_URL}")
_vantoril_info_member(vantoril_info UpdateFeedURL "${VANTORIL_UPDATE_FEED_URL}")
_vantoril_info_member(vantoril_info UpdatePublicKey "${VANTORIL_UPDATE_PUBLIC_KEY}")
# Rewritten only when it changes, so a configure alone installs nothing new.
file(MAKE_DIRECTORY "${VANTORIL_STAGED_DATA}")
file(WRITE "${PROJECT_BINARY_DIR}/installed-data/Info.json.new" "${vantoril_info}\n")
file(COPY_FILE "${PROJECT_BINARY_DIR}/installed-data/Info.json.new" "${VANTORIL_STAGED_DATA}/Info.json"
     ONLY_IF_DIFFERENT)
file(REMOVE "${PROJECT_BINARY_DIR}/installed-data/Info.json.new")

# Licence notices --------------------------------------------------------------

set(vantoril_notices "${VANTORIL_STAGED_DATA}/Licenses/ThirdPartyNotices.txt")
# Written again whenever the package database changes, so an upgraded
# library's copyright file reaches the next build.
set(vantoril_package_database "")
if(EXISTS /var/lib/dpkg/status)
  set(vantoril_package_database /var/lib/dpkg/status)
endif()
add_custom_command(OUTPUT "${vantoril_notices}"
  COMMAND ${CMAKE_COMMAND} -DPACKAGES_FILE=${PROJECT_SOURCE_DIR}/packaging/third-party-packages.txt
          -DOUTPUT=${vantoril_notices} -DVERSION=${PROJECT_VERSION}
          -P ${PROJECT_SOURCE_DIR}/cmake/VantorilNotices.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/third-party-packages.txt ${PROJECT_SOURCE_DIR}/cmake/VantorilNotices.cmake
          ${vantoril_package_database}
  COMMENT "Writing the third-party notices"
  VERBATIM)
add_custom_target(vantoril_notices ALL DEPENDS "${vantoril_notices}")

# Install rules ---------------------------------------------------------------

if(TARGET vantoril AND TARGET vantoril-cli)
  install(TARGETS vantoril vantoril-cli RUNTIME DESTINATION bin)
  install(FILES "${VANTORIL_STAGED_DATA}/Info.json" DESTINATION share/vantoril)
  install(FILES "${vantoril_notices}" DESTINATION share/vantoril/Licenses)
  # The speech package's data files (made at build time when their sources
  # are installed).
  install(DIRECTORY "${PROJECT_BINARY_DIR}/src/ossavin/shared/Ossavin_Ossavin.bundle" DESTINATION share/vantoril
          OPTIONAL)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/${VANTORIL_APPLICATION_ID}.svg
          DESTINATION share/icons/hicolor/scalable/apps)
  # The desktop entry names the installed executable, so it is written when
  # the prefix is known: at install time, for `--prefix` too.
  install(CODE "
    set(vantoril_desktop_template \"${PROJECT_SOURCE_DIR}/packaging/${VANTORIL_APPLICATION_ID}.desktop.in\")
    set(vantoril_desktop_staging \"${PROJECT_BINARY_DIR}/installed-data/desktop\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/VantorilDesktopEntry.cmake\")")
endif()
