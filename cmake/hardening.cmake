# The flags Debian builds its packages with, as dpkg-buildflags gives them
# for DEB_BUILD_MAINT_OPTIONS=hardening=+all: the stack protector, the
# checked string and memory functions of _FORTIFY_SOURCE, format checks, and
# relocations made read-only and bound at start. They go before the build
# type's own flags, so that its optimisation and debug level hold. Where
# dpkg-buildflags is missing (make run on a machine without dpkg-dev), the
# set Debian 12's gives stands in.
if(KELVUN_SANITIZE OR KELVUN_FUZZ)
    message(FATAL_ERROR "KELVUN_HARDENING does not go with the sanitizer or fuzz builds")
endif()
find_program(KELVUN_DPKG_BUILDFLAGS dpkg-buildflags)
if(KELVUN_DPKG_BUILDFLAGS)
    foreach(name CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
        execute_process(
            COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                    ${KELVUN_DPKG_BUILDFLAGS} --get ${name}
            WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
            OUTPUT_VARIABLE kelvun_deb_${name} OUTPUT_STRIP_TRAILING_WHITESPACE
            COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
else()
    set(kelvun_deb_CPPFLAGS "-Wdate-time -D_FORTIFY_SOURCE=2")
    set(kelvun_deb_CFLAGS "-g -O2 -fstack-protector-strong -Wformat -Werror=format-security")
    set(kelvun_deb_CXXFLAGS "${kelvun_deb_CFLAGS}")
    set(kelvun_deb_LDFLAGS "-Wl,-z,relro -Wl,-z,now")
endif()
string(APPEND CMAKE_C_FLAGS " ${kelvun_deb_CPPFLAGS} ${kelvun_deb_CFLAGS}")
string(APPEND CMAKE_CXX_FLAGS " ${kelvun_deb_CPPFLAGS} ${kelvun_deb_CXXFLAGS}")
foreach(kind EXE SHARED MODULE)
    string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${kelvun_deb_LDFLAGS}")
endforeach()
message(STATUS "Hardening flags: ${kelvun_deb_CPPFLAGS} ${kelvun_deb_CXXFLAGS} ${kelvun_deb_LDFLAGS}")
