# Runs at install time (install(CODE) in VantorilInstall.cmake): writes the
# desktop entry from its template with Exec naming the installed
# application, then installs it under share/applications. Expects
# vantoril_desktop_template and vantoril_desktop_staging; CMAKE_INSTALL_PREFIX
# is the prefix of this installation (`--prefix` included).

# One argument of an Exec line, as the desktop-entry rules read it: plain when
# it holds no reserved character, else in double quotes with ", `, $ and \
# escaped by a backslash; a literal % is doubled. Then the value's own
# escape: a backslash is written twice.
function(_vantoril_exec_argument out argument)
  string(ASCII 1 first_control)
  string(ASCII 31 last_control)
  string(ASCII 127 delete)
  if(argument MATCHES "[${first_control}-${last_control}${delete}]")
    message(FATAL_ERROR "The install prefix holds a control character; no desktop entry can name it.")
  endif()
  set(value "${argument}")
  if(argument MATCHES [=[[] 	"'\><~|&;$*?#()`=]]=] OR argument STREQUAL "")
    string(REGEX REPLACE [=[(["`$\])]=] [=[\\\1]=] value "${value}")
    set(value "\"${value}\"")
  endif()
  string(REPLACE "%" "%%" value "${value}")
  string(REPLACE "\\" "\\\\" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

_vantoril_exec_argument(VANTORIL_EXEC "${CMAKE_INSTALL_PREFIX}/bin/vantoril")
# The staged copy is named after the stage and the prefix, so installs into
# different places side by side never share it.
string(MD5 vantoril_prefix_key "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(vantoril_desktop_file "${vantoril_desktop_staging}/${vantoril_prefix_key}/app.vantoril.Vantoril.desktop")
configure_file("${vantoril_desktop_template}" "${vantoril_desktop_file}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE FILES "${vantoril_desktop_file}")
file(REMOVE_RECURSE "${vantoril_desktop_staging}/${vantoril_prefix_key}")
