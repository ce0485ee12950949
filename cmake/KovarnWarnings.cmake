# kovarn_set_warnings(target): the project's warning flags on a compiled target.
# KOVARN_WERROR turns them into errors (on in the test command and CI, off for users).
function(kovarn_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow)
  if(KOVARN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
