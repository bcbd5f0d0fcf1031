# Install step of the installed layout beside the programs (run by
# `cmake --install`, after KELVUN_SOURCE_DIR and KELVUN_BINARY_DIR are set):
#
#   <prefix>/lib/kelvun/bin           every program (the targets' own rules)
#   <prefix>/share/kelvun/html        the web interface's files (ditto)
#   <prefix>/lib/systemd/system       kelvun.service, kelvun-webserver.service
#   <prefix>/lib/tmpfiles.d           kelvun.conf
#   <prefix>/share/doc/kelvun         README.md, DEVELOPING.md (which the
#                                     README names), PICTURES.md, and the
#                                     README's docs/ below it, so that its
#                                     links hold where it is installed
#   /etc/kelvun                       kelvun.cfg, webserver.cfg, layout.conf
#   /var/lib/kelvun, /var/log/kelvun  data, registry hive and logs
#
# The settings and the registry hive stay in /etc and /var whatever the
# prefix, since the programs look for the machine's hive at
# /var/lib/kelvun/registry. The shipped units and settings name the layout of
# the prefix /usr; another prefix is written into them here. A settings file
# or registry key already in place is kept: a second install does not undo
# the administrator's changes.

set(prefix "${CMAKE_INSTALL_PREFIX}")
# A directory of this install's own: two installs of one build may run at
# once, into two DESTDIRs or with two prefixes.
string(MD5 token "$ENV{DESTDIR}|${prefix}")
set(staged "${KELVUN_BINARY_DIR}/install-layout/${token}")
file(MAKE_DIRECTORY "${staged}")

# The text of a shipped file with the prefix's paths in place of /usr's.
function(kelvun_layout_file source name)
    file(READ "${source}" text)
    foreach(dir lib/kelvun share/kelvun share/doc/kelvun)
        string(REPLACE "/usr/${dir}/" "${prefix}/${dir}/" text "${text}")
        string(REPLACE "/usr/${dir}\"" "${prefix}/${dir}\"" text "${text}")
    endforeach()
    file(WRITE "${staged}/${name}" "${text}")
endfunction()

set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

kelvun_layout_file("${KELVUN_SOURCE_DIR}/scripts/systemd/kelvun.service" kelvun.service)
kelvun_layout_file("${KELVUN_SOURCE_DIR}/scripts/systemd/kelvun-webserver.service"
                   kelvun-webserver.service)
file(INSTALL "${staged}/kelvun.service" "${staged}/kelvun-webserver.service"
     DESTINATION "${prefix}/lib/systemd/system" FILE_PERMISSIONS ${readable})
file(INSTALL "${KELVUN_SOURCE_DIR}/scripts/systemd/kelvun-tmpfiles.conf"
     DESTINATION "${prefix}/lib/tmpfiles.d" RENAME kelvun.conf FILE_PERMISSIONS ${readable})
file(INSTALL "${KELVUN_SOURCE_DIR}/README.md" "${KELVUN_SOURCE_DIR}/DEVELOPING.md"
     "${KELVUN_SOURCE_DIR}/web/PICTURES.md" DESTINATION "${prefix}/share/doc/kelvun" FILE_PERMISSIONS ${readable})
file(INSTALL "${KELVUN_SOURCE_DIR}/docs/service.md" "${KELVUN_SOURCE_DIR}/docs/operating.md"
     "${KELVUN_SOURCE_DIR}/docs/security.md" DESTINATION "${prefix}/share/doc/kelvun/docs"
     FILE_PERMISSIONS ${readable})

# Installs a file of /etc/kelvun or of the registry hive unless one is there.
function(kelvun_keep_or_install source directory name)
    if(EXISTS "$ENV{DESTDIR}${directory}/${name}")
        message(STATUS "Keeping: $ENV{DESTDIR}${directory}/${name}")
    else()
        file(INSTALL "${source}" DESTINATION "${directory}" RENAME "${name}" ${ARGN})
    endif()
endfunction()

kelvun_layout_file("${KELVUN_SOURCE_DIR}/packaging/webserver.cfg" webserver.cfg)
kelvun_layout_file("${KELVUN_SOURCE_DIR}/packaging/kelvun.cfg" kelvun.cfg)
# It may hold the modem's SIM PIN: the daemon warns about a file that others
# can read. The service's group reads it, root alone writes it.
kelvun_keep_or_install("${staged}/kelvun.cfg" /etc/kelvun kelvun.cfg
                       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
kelvun_keep_or_install("${staged}/webserver.cfg" /etc/kelvun webserver.cfg
                       FILE_PERMISSIONS ${readable})
kelvun_keep_or_install("${KELVUN_SOURCE_DIR}/scripts/layout.conf" /etc/kelvun layout.conf
                       FILE_PERMISSIONS ${readable})

# The web interface's CGI programs find the front end through this key.
file(WRITE "${staged}/KVWeb.ini" "[SOFTWARE\\Kelvun\\KVWeb]\nserver_list = sz:127.0.0.1:3241\n")
include("${KELVUN_SOURCE_DIR}/cmake/service_paths.cmake")
kelvun_unlinked(unlinked /var/lib/kelvun registry/KVWeb.ini)
if(unlinked)
    kelvun_keep_or_install("${staged}/KVWeb.ini" /var/lib/kelvun/registry KVWeb.ini
                           FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
endif()

# The directories the units run in and write to.
kelvun_unlinked(unlinked /var/lib/kelvun web)
if(unlinked)
    file(MAKE_DIRECTORY "$ENV{DESTDIR}/var/lib/kelvun/web")
endif()
file(MAKE_DIRECTORY "$ENV{DESTDIR}/var/log/kelvun")

file(REMOVE_RECURSE "${staged}")
