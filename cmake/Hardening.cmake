# The hardening Debian builds its packages with (dpkg-buildflags with
# hardening=+all), for every optimised build, so that the binaries of an
# ordinary build are the ones the package can ship: fortified libc calls,
# stack protector, read-only relocations bound at start. PIE is the
# compiler's default on Debian. A Debian package build (build type None)
# gets the same flags from dpkg-buildflags instead.
#
# _FORTIFY_SOURCE needs optimisation and gets in the way of the sanitizers,
# so Debug and sanitizer builds go without it.
set(login_alert_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
if(NOT LOGIN_ALERT_SANITIZE AND NOT LOGIN_ALERT_FUZZ)
  add_compile_definitions("$<${login_alert_optimised}:_FORTIFY_SOURCE=2>")
endif()
add_compile_options("$<${login_alert_optimised}:-fstack-protector-strong;-Wformat;-Werror=format-security>")
add_link_options("$<${login_alert_optimised}:-Wl,-z,relro;-Wl,-z,now>")
