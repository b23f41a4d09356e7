# Install rules and the Debian package.
#
#   cmake --install build [--prefix DIR]    everything under the prefix (default /usr/local)
#   cpack -G DEB --config build/CPackConfig.cmake
#                                           tc-proxy_<version>_<arch>.deb for prefix /usr
#
# Paths that depend on the prefix (the unit's ExecStart, /etc or <prefix>/etc) are worked out
# when installing, not when configuring: CPack installs with its own prefix (/usr), so one build
# tree serves both a source install and the package. Only the build of tc-proxy itself is
# needed; the man page is compressed while installing.

include(GNUInstallDirs)

set(TC_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

install(TARGETS tc-proxy RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${TC_PACKAGING_DIR}/tc-proxy.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tc-proxy)
install(FILES ${PROJECT_SOURCE_DIR}/docs/INSTALL.md ${PROJECT_SOURCE_DIR}/docs/CLUSTER.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tc-proxy)

find_program(TC_GZIP gzip)

# Install-time part: runs inside cmake_install.cmake, where CMAKE_INSTALL_PREFIX is the prefix
# of this installation (a path under it and /etc alike get DESTDIR from file(INSTALL)).
install(CODE "
  set(tc_packaging \"${TC_PACKAGING_DIR}\")
  set(tc_work_dir \"${CMAKE_CURRENT_BINARY_DIR}/tc-install\")
  set(tc_sbindir \"${CMAKE_INSTALL_SBINDIR}\")
  set(tc_mandir \"${CMAKE_INSTALL_MANDIR}\")
  set(tc_manpage \"${PROJECT_SOURCE_DIR}/docs/tc-proxy.8\")
  set(tc_gzip \"${TC_GZIP}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/install_system_files.cmake\")
")

# The example site goes to the fixed configuration directory, and only into the package:
# a component left out of a plain install, which CPack installs beside the default one.
install(FILES ${TC_PACKAGING_DIR}/example.test.conf
        DESTINATION /etc/tallowcrest-proxy/sites-available
        COMPONENT package-extras EXCLUDE_FROM_ALL)

# --- Debian package -------------------------------------------------------------------------

set(TC_DEB_CONTROL_DIR ${CMAKE_CURRENT_BINARY_DIR}/deb-control)
file(MAKE_DIRECTORY ${TC_DEB_CONTROL_DIR})
foreach(script postinst prerm postrm)
  file(COPY ${TC_PACKAGING_DIR}/deb/${script} DESTINATION ${TC_DEB_CONTROL_DIR}
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
endforeach()
file(COPY ${TC_PACKAGING_DIR}/deb/conffiles DESTINATION ${TC_DEB_CONTROL_DIR})

set(CPACK_PACKAGE_NAME tc-proxy)
set(CPACK_PACKAGE_VENDOR "TallowCrest")
set(CPACK_PACKAGE_CONTACT "TallowCrest Proxy maintainers <maintainers@tallowcrest.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "web front end: virtual-host reverse proxy and static files with automatic HTTPS")
set(CPACK_PACKAGE_DESCRIPTION
"tc-proxy answers HTTP on port 80 and HTTPS (HTTP/1.1 and HTTP/2) on port 443,
obtains its certificates automatically from an ACME certificate authority and
routes each request by host name and path prefix to an upstream HTTP server or
to a directory of static files. Sites are small text files enabled with the
tc-proxy command; the server reloads them on SIGHUP and every 30 seconds.")
set(CPACK_GENERATOR DEB)
# Install into the staging tree through DESTDIR, with CMAKE_INSTALL_PREFIX /usr while
# installing: the install-time rules above derive /etc and the unit's paths from it.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/"
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};package-extras;/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6 (>= 2.36), libstdc++6 (>= 12), libgcc-s1, libssl3, libnghttp2-14, libsystemd0, zlib1g, libzstd1, libbrotli1, libhiredis0.14, libngtcp2-9, libngtcp2-crypto-gnutls2, libnghttp3-3, libgnutls30, libboost-url1.81.0, libboost-json1.81.0, media-types")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "logrotate")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${TC_DEB_CONTROL_DIR}/postinst ${TC_DEB_CONTROL_DIR}/prerm ${TC_DEB_CONTROL_DIR}/postrm
    ${TC_DEB_CONTROL_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
