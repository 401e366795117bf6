# Warnings for the project's own targets only (GoogleTest keeps its own).
function(vornela_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wno-missing-field-initializers)
endfunction()
