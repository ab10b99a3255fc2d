# Install rules and the Debian package. `cmake --install build --strip` and `make deb`
# (CPack, from the same rules and the same release build) install the same files.

set(CONTACTD_PACKAGE_MAINTAINER "contactd maintainers <contactd@example.com>"
    CACHE STRING "Maintainer field of the Debian package")

install(TARGETS contactd RUNTIME DESTINATION bin)

# Documentation and examples. The units among the examples are installed by the
# script below, which points their ExecStart= at the installed binary.
set(contactd_doc share/doc/contactd)
install(FILES README.md SECURITY.md DESTINATION ${contactd_doc})
install(FILES examples/server.conf examples/demo.conf examples/nginx.conf
        DESTINATION ${contactd_doc}/examples)
# The site's library is fetched there by `npm ci` from its lock file, never shipped.
install(DIRECTORY examples/site DESTINATION ${contactd_doc}/examples
        PATTERN node_modules EXCLUDE PATTERN .gitignore EXCLUDE)
install(FILES examples/two-instances/a.conf examples/two-instances/b.conf
              examples/two-instances/nginx.conf
        DESTINATION ${contactd_doc}/examples/two-instances)

# Everything whose place or content depends on the prefix given at install time
# (cmake --install --prefix, or /usr for the package): the units, the
# configuration in /etc, the compressed manual page and changelog.
install(CODE "
    set(contactd_source_dir \"${CMAKE_CURRENT_SOURCE_DIR}\")
    set(contactd_stage_dir \"${CMAKE_CURRENT_BINARY_DIR}/install-stage\")
    set(contactd_version \"${PROJECT_VERSION}\")
    set(contactd_maintainer \"${CONTACTD_PACKAGE_MAINTAINER}\")
    include(\"${CMAKE_CURRENT_LIST_DIR}/install_prefixed.cmake\")
")

# `make deb`: the package is built by CPack from the release build rather than by
# debhelper from a fresh tree, so it costs seconds on top of the build that the
# tests use anyway, and holds exactly what `cmake --install` installs.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME contactd)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${CONTACTD_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "back end of a web site's contact form")
set(CPACK_PACKAGE_DESCRIPTION
    "contactd issues image captchas (random digits drawn as distorted PNG pictures
written into a directory that the front web server publishes) and relays
checked contact messages by SMTP to one configured receiver. It listens on
loopback behind a front web server such as nginx.")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# DESTDIR staging, so that the files outside the prefix (/etc, /lib) land in the package.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies are computed by dpkg-shlibdeps from the libraries the binary links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx, redis-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/deb/conffiles ${CMAKE_CURRENT_LIST_DIR}/deb/postinst
    ${CMAKE_CURRENT_LIST_DIR}/deb/prerm ${CMAKE_CURRENT_LIST_DIR}/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The package from the service binary alone: no test, benchmark or fuzz target
# needs building first (CPack's own `package` target would build them all).
add_custom_target(deb
    COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
    COMMENT "Building the Debian package"
    VERBATIM)
add_dependencies(deb contactd)
