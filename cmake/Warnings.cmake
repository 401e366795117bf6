# Warnings for the project's own targets only (GoogleTest keeps its own).
function(vornela_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 reports impossible overlaps inside std::string at -O3.
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()
