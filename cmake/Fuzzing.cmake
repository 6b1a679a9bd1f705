# login_alert_fuzzer(<name> SOURCES <files...> LIBS <targets...>)
# A libFuzzer target; configure with CXX=clang++-16 and -DLOGIN_ALERT_FUZZ=ON.
function(login_alert_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()
