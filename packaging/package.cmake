# Install rules and the Debian package. `cmake --install build --strip` and `make deb`
# (CPack, from the same rules and the same release build) install the same files.

# Who answers for this build, "Name <address>": the Debian package's Maintainer field and
# the contact that the installed SECURITY.md names for reports of vulnerabilities. The
# default is a placeholder: set it when building for others, for example
# cmake --preset release -DCONTACTD_MAINTAINER="Web team <security@example.org>".
set(contactd_placeholder_maintainer "contactd maintainers <contactd@example.com>")
set(CONTACTD_MAINTAINER "${contactd_placeholder_maintainer}"
    CACHE STRING "Maintainer of the package and security contact, \"Name <address>\"")
if(CONTACTD_MAINTAINER STREQUAL contactd_placeholder_maintainer)
    message(STATUS "CONTACTD_MAINTAINER is the placeholder ${CONTACTD_MAINTAINER}: "
                   "set it to name the package's maintainer and security contact")
endif()

# The manual page, from its scdoc source: scdoc is small (a C program without dependencies)
# and made for manual pages, so the source stays readable and the roff is always well formed.
find_program(CONTACTD_SCDOC scdoc)
if(NOT CONTACTD_SCDOC)
    message(FATAL_ERROR "scdoc is missing: it makes the manual page from doc/contactd.8.scd "
                        "(scripts/install-deps build installs it)")
endif()
add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/contactd.8
    COMMAND sh -c "\"$0\" < \"$1\" > \"$2.tmp\" && mv \"$2.tmp\" \"$2\""
            ${CONTACTD_SCDOC} ${CMAKE_CURRENT_SOURCE_DIR}/doc/contactd.8.scd
            ${CMAKE_BINARY_DIR}/contactd.8
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/doc/contactd.8.scd
    COMMENT "Making the manual page contactd.8 with scdoc"
    VERBATIM)
add_custom_target(manpage ALL DEPENDS ${CMAKE_BINARY_DIR}/contactd.8)

# Installing, and so the package, builds nothing itself: `make build` and the `deb` target
# build what is installed (the binary, the manual page and the page's WebAssembly) first,
# and not every test, benchmark and fuzz target that `all` holds.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS contactd RUNTIME DESTINATION bin)

# Documentation and examples. The units among the examples are installed by the
# script below, which points their ExecStart= at the installed binary.
set(contactd_doc share/doc/contactd)
install(FILES README.md DESTINATION ${contactd_doc})
install(FILES examples/server.conf examples/demo.conf examples/nginx.conf
        DESTINATION ${contactd_doc}/examples)
# The site whole, ready to copy to a web root: the page, its worker and the WebAssembly the
# build wrote beside them (named, so that a package without them fails to build), without
# the C it is built from.
install(DIRECTORY examples/site DESTINATION ${contactd_doc}/examples
        PATTERN node_modules EXCLUDE PATTERN .gitignore EXCLUDE PATTERN wasm EXCLUDE
        PATTERN *.wasm EXCLUDE PATTERN *.wasm.tmp EXCLUDE)
install(FILES examples/site/pow.wasm examples/site/pow-simd.wasm
        DESTINATION ${contactd_doc}/examples/site)
install(FILES examples/two-instances/a.conf examples/two-instances/b.conf
              examples/two-instances/nginx.conf
        DESTINATION ${contactd_doc}/examples/two-instances)

# Everything whose place or content depends on the prefix given at install time
# (cmake --install --prefix, or /usr for the package): the units, the
# configuration in /etc, the compressed manual page and changelog, and SECURITY.md with the
# build's contact.
install(CODE "
    set(contactd_source_dir \"${CMAKE_CURRENT_SOURCE_DIR}\")
    set(contactd_stage_dir \"${CMAKE_CURRENT_BINARY_DIR}/install-stage\")
    set(contactd_manual_page \"${CMAKE_BINARY_DIR}/contactd.8\")
    set(contactd_version \"${PROJECT_VERSION}\")
    set(contactd_maintainer \"${CONTACTD_MAINTAINER}\")
    set(contactd_placeholder_maintainer \"${contactd_placeholder_maintainer}\")
    include(\"${CMAKE_CURRENT_LIST_DIR}/install_prefixed.cmake\")
")

# `make deb`: the package is built by CPack from the release build rather than by
# debhelper from a fresh tree, so it costs seconds on top of the build that the
# tests use anyway, and holds exactly what `cmake --install` installs.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME contactd)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${CONTACTD_MAINTAINER}")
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

# The package from what it holds alone, the service binary, the manual page and the page's
# WebAssembly: with CMAKE_SKIP_INSTALL_ALL_DEPENDENCY no test, benchmark or fuzz target is
# built first (CPack's own `package` target, and CPack's install step without it, would
# build them all).
add_custom_target(deb
    COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
    COMMENT "Building the Debian package"
    VERBATIM)
add_dependencies(deb contactd manpage site_wasm)
