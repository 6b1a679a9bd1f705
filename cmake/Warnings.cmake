# One place for the project's compiler warnings and sanitizer flags.
function(login_alert_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wconversion)
  if(LOGIN_ALERT_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(LOGIN_ALERT_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # g++ 12 under -fsanitize reports uninitialised members inside
      # libstdc++ (std::function in <regex>, std::optional) that are not.
      target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
    endif()
  endif()
endfunction()
