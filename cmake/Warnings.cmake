# Warnings for the project's own targets only (GoogleTest keeps its own).
function(vornela_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 reports impossible overlaps inside std::string at -O3.
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  if(VORNELA_THREAD_SAFETY)
    # A guarded field touched without its lock is an error, as is any other
    # warning of the project's own code in this build.
    target_compile_options(${target} PRIVATE -Wthread-safety -Wthread-safety-beta -Werror)
  endif()
endfunction()
