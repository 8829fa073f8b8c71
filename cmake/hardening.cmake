# The hardening that Debian builds its packages with (dpkg-buildflags with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all, as lintian checks it): fortified C library calls,
# the strong stack protector, format checks, a read-only relocation table bound at start
# (relro and now) and position-independent executables. Applied to every target, in the
# native and the arm64 cross build alike; the sanitizer and fuzz builds keep their own flags
# (their run-time libraries and the fortified calls get in each other's way).
option(VEHICLED_HARDEN "Build with Debian's hardening flags (off under the sanitizers and fuzzing)" ON)
if(VEHICLED_HARDEN AND NOT (VEHICLED_SANITIZE OR VEHICLED_TSAN OR VEHICLED_FUZZ))
  # Fortification works only in optimized code; glibc warns at -O0, which -Werror would stop.
  add_compile_options(
    "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>"
    -fstack-protector-strong -Wformat -Werror=format-security)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  set(VEHICLED_HARDENED ON)
else()
  set(VEHICLED_HARDENED OFF)
endif()
message(STATUS "Hardening flags: ${VEHICLED_HARDENED}")
