# Release keys: the public keys a launcher demands a signature by before it
# takes anything from a mirror. A community builds its launcher with
#   -DVORNELA_RELEASE_KEYS=keys/release-2027.pub[;keys/release-2028.pub]
# (files written by `vornela-publish keygen`, relative to the checkout's
# root); without it the launcher checks no release.

set(VORNELA_RELEASE_KEYS "" CACHE STRING "Public release key files (';'-separated); empty: releases are not checked")

# A static library NAME whose builtInReleaseKeys() holds the keys of the
# given files. Each program links exactly one such library.
function(vornela_release_keys_library name)
  set(VORNELA_RELEASE_KEY_LINES "")
  foreach(file IN LISTS ARGN)
    get_filename_component(path "${file}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "release key file ${path} does not exist")
    endif()
    file(READ "${path}" text)
    string(STRIP "${text}" text)
    if(text MATCHES "^vornela-release-secret")
      message(FATAL_ERROR "${path} is a secret release key: build with its public key file, and keep the secret off the build")
    endif()
    if(NOT text MATCHES "^vornela-release-key p256 [0-9a-f]+$")
      message(FATAL_ERROR "${path} is not a public release key written by vornela-publish keygen")
    endif()
    string(LENGTH "${text}" length)
    if(NOT length EQUAL 153)
      message(FATAL_ERROR "${path} is not a public release key written by vornela-publish keygen")
    endif()
    string(APPEND VORNELA_RELEASE_KEY_LINES "    \"${text}\",\n")
    set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
  endforeach()
  configure_file("${PROJECT_SOURCE_DIR}/cmake/release_keys.cpp.in" "${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp" @ONLY)
  add_library(${name} STATIC "${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp")
  target_link_libraries(${name} PUBLIC vornela_core)
  vornela_warnings(${name})
endfunction()
