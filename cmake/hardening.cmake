# Debian's hardening flags, as dpkg-buildflags gives them with every hardening
# feature on (stack protector, fortified libc calls, read-only relocations bound
# at start, PIE, format-string errors). Every target gets them: the program the
# package ships, the tests that run it and the bench floors it is measured
# against, so what is tested and measured is what users install.
#
# They go in front of the build type's flags, which keep the last word on
# optimisation and debug information, and of the project's warnings. The
# sanitizer and fuzz builds leave them out: the sanitizers intercept the very
# libc calls that _FORTIFY_SOURCE swaps for checked ones.

find_program(DPKG_BUILDFLAGS_EXE dpkg-buildflags)
set(_vemla_hardening_default OFF)
if(DPKG_BUILDFLAGS_EXE AND NOT VEMLA_FUZZ AND NOT "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "-fsanitize")
  set(_vemla_hardening_default ON)
endif()
option(VEMLA_HARDENING "Compile and link with dpkg-buildflags' flags, hardening=+all" ${_vemla_hardening_default})

if(VEMLA_HARDENING)
  if(NOT DPKG_BUILDFLAGS_EXE)
    message(FATAL_ERROR "VEMLA_HARDENING needs dpkg-buildflags (package dpkg-dev); "
                        "configure with -DVEMLA_HARDENING=OFF to build without it")
  endif()
  # An unoptimised build gets what Debian gives one (DEB_BUILD_OPTIONS=noopt):
  # without -O, _FORTIFY_SOURCE checks nothing and glibc warns of it. Any other
  # build ignores a noopt left in the environment, which would drop fortify.
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    set(_vemla_opt_env DEB_BUILD_OPTIONS=noopt)
  else()
    set(_vemla_opt_env --unset=DEB_BUILD_OPTIONS)
  endif()
  foreach(var CFLAGS CXXFLAGS CPPFLAGS LDFLAGS)
    # Run from the source folder, so that its path in the debug information and
    # in __FILE__ becomes "." (reproducible=+fixfilepath).
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${_vemla_opt_env}
              ${DPKG_BUILDFLAGS_EXE} --get ${var}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE _vemla_${var} ERROR_VARIABLE _vemla_error RESULT_VARIABLE _vemla_status
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT _vemla_status EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${var} failed (${_vemla_status}): ${_vemla_error}")
    endif()
  endforeach()
  string(PREPEND CMAKE_C_FLAGS "${_vemla_CFLAGS} ${_vemla_CPPFLAGS} ")
  string(PREPEND CMAKE_CXX_FLAGS "${_vemla_CXXFLAGS} ${_vemla_CPPFLAGS} ")
  foreach(kind EXE SHARED MODULE)
    string(PREPEND CMAKE_${kind}_LINKER_FLAGS "${_vemla_LDFLAGS} ")
  endforeach()
  message(STATUS "hardening: ${_vemla_CXXFLAGS} ${_vemla_CPPFLAGS} | ${_vemla_LDFLAGS}")
endif()
