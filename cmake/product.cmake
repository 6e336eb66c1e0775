# The application's identity as the program itself holds it. The desktop entry,
# the AppStream file and the Debian package are made from these values, read
# out of the constants the application context is built from, so what the
# desktop and the package manager show can never drift from what the running
# program says of itself.
#
# Sets VEMLA_PRODUCT_NAME, VEMLA_VERSION, VEMLA_IDENTIFIER, VEMLA_AUTHORS,
# VEMLA_DESCRIPTION and VEMLA_PACKAGE_NAME.

set(_vemla_context_source "${CMAKE_CURRENT_LIST_DIR}/../config/src/app_context.cpp")
get_filename_component(_vemla_context_source "${_vemla_context_source}" ABSOLUTE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_vemla_context_source}")

# One UTF-8 character from a code point given in hex.
function(_vemla_utf8 out hex)
  math(EXPR cp "0x${hex}")
  if(cp LESS 128)
    string(ASCII ${cp} ch)
  elseif(cp LESS 2048)
    math(EXPR b1 "192 + (${cp} >> 6)")
    math(EXPR b2 "128 + (${cp} & 63)")
    string(ASCII ${b1} ${b2} ch)
  else()
    math(EXPR b1 "224 + (${cp} >> 12)")
    math(EXPR b2 "128 + ((${cp} >> 6) & 63)")
    math(EXPR b3 "128 + (${cp} & 63)")
    string(ASCII ${b1} ${b2} ${b3} ch)
  endif()
  set(${out} "${ch}" PARENT_SCOPE)
endfunction()

# The text of `constexpr std::string_view <name> = "...";`, with the escapes
# the constants use (\uXXXX, \" and \\) turned into the characters they stand for.
function(_vemla_context_text out name)
  file(STRINGS "${_vemla_context_source}" lines REGEX "constexpr std::string_view ${name} = \"")
  list(LENGTH lines count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "${_vemla_context_source}: expected one constant ${name}, found ${count}")
  endif()
  # The line's ";" is a list separator to file(STRINGS), so the match ends at the quote.
  if(NOT lines MATCHES "= \"(([^\"\\\\]|\\\\.)*)\"")
    message(FATAL_ERROR "${_vemla_context_source}: ${name} is not a single string literal")
  endif()
  set(rest "${CMAKE_MATCH_1}")
  set(text "")
  while(NOT rest STREQUAL "")
    string(FIND "${rest}" "\\" at)
    if(at EQUAL -1)
      string(APPEND text "${rest}")
      break()
    endif()
    string(SUBSTRING "${rest}" 0 ${at} head)
    string(APPEND text "${head}")
    string(SUBSTRING "${rest}" ${at} -1 rest)
    if(rest MATCHES "^\\\\u([0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f])")
      _vemla_utf8(ch "${CMAKE_MATCH_1}")
      string(APPEND text "${ch}")
      string(SUBSTRING "${rest}" 6 -1 rest)
    elseif(rest MATCHES "^\\\\([\"\\\\])")
      string(APPEND text "${CMAKE_MATCH_1}")
      string(SUBSTRING "${rest}" 2 -1 rest)
    else()
      message(FATAL_ERROR "${_vemla_context_source}: ${name} uses an escape the packaging cannot read: ${rest}")
    endif()
  endwhile()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

_vemla_context_text(VEMLA_PRODUCT_NAME kProductName)
_vemla_context_text(VEMLA_VERSION kVersion)
_vemla_context_text(VEMLA_IDENTIFIER kIdentifier)
_vemla_context_text(VEMLA_AUTHORS kAuthors)
_vemla_context_text(VEMLA_DESCRIPTION kDescription)
_vemla_context_text(VEMLA_PACKAGE_NAME kPackageName)
