# Writing values into a desktop entry (freedesktop.org Desktop Entry
# Specification), at configure time for the texts and at install time for the
# Exec line, which names the program where `cmake --install --prefix` put it.

# A string value: backslashes doubled. A line break or tab would end or bend
# the line the key stands on, so a value holding one is refused.
function(vemla_desktop_escape out value what)
  if(value MATCHES "[\n\r\t]")
    message(FATAL_ERROR "${what} holds a line break or tab, which a desktop entry line cannot carry: ${value}")
  endif()
  string(REPLACE "\\" "\\\\" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# The program's path as the first word of Exec: quoted when it holds one of the
# reserved characters (a blank among them), with ", `, $ and \ escaped inside
# the quotes; "%" doubled so that it is no field code; then escaped as a string.
function(vemla_desktop_exec out path)
  if(path MATCHES "[\n\r\t]")
    message(FATAL_ERROR "the install path holds a line break or tab, so no desktop entry can start "
                        "the program there: ${path}")
  endif()
  if(path MATCHES "[ \"'\\\\><~|&;$*?#()`]")
    string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" path "${path}")
    set(path "\"${path}\"")
  endif()
  string(REPLACE "%" "%%" path "${path}")
  vemla_desktop_escape(path "${path}" "the install path")
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# Run by `cmake --install` (and so by CPack): fills the Exec line of the
# configured entry TEMPLATE with the installed program and installs the entry
# as NAME into APPDIR. STAGE is a build folder for the filled-in file, one per
# prefix and DESTDIR so that installs side by side do not share it.
function(vemla_install_desktop_entry template name bindir appdir executable stage)
  if(NOT IS_ABSOLUTE "${bindir}")
    set(bindir "${CMAKE_INSTALL_PREFIX}/${bindir}")
  endif()
  if(NOT IS_ABSOLUTE "${appdir}")
    set(appdir "${CMAKE_INSTALL_PREFIX}/${appdir}")
  endif()
  # A relative prefix is taken from the folder the install runs in, as the
  # install itself takes it; a desktop starts programs from elsewhere.
  get_filename_component(bindir "${bindir}" ABSOLUTE)
  vemla_desktop_exec(VEMLA_ENTRY_EXEC "${bindir}/${executable}")
  file(READ "${template}" text)
  string(MD5 key "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
  set(staged "${stage}/entry-${key}/${name}")
  file(CONFIGURE OUTPUT "${staged}" CONTENT "${text}" @ONLY)
  file(INSTALL DESTINATION "${appdir}" TYPE FILE FILES "${staged}")
endfunction()
