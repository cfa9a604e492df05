# Fails when the program PROGRAM needs a shared library beyond libc, libm, the distribution's
# libcrypto and the loader: the daemon's start must not load the C++ libraries it carries (see
# agent/CMakeLists.txt).
execute_process(COMMAND ${READELF} -d ${PROGRAM} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -d ${PROGRAM} failed")
endif()
set(allowed "libc\\.so\\.6" "libm\\.so\\.6" "libcrypto\\.so\\.[0-9]+"
            "ld-linux[-a-z0-9_]*\\.so\\.[0-9]+")
list(JOIN allowed "|" allowed)
string(REGEX MATCHALL "Shared library: \\[[^]]*\\]" needed "${dynamic}")
foreach(entry IN LISTS needed)
  string(REGEX REPLACE "Shared library: \\[([^]]*)\\]" "\\1" lib "${entry}")
  if(NOT lib MATCHES "^(${allowed})$")
    message(FATAL_ERROR
            "${PROGRAM} needs ${lib}: the lean daemon links only libc, libm and libcrypto")
  endif()
endforeach()
