# The Debian package of the room server: `ninja -C build deb` writes
# build/package/kelbrin_<version>_<arch>.deb. It is not part of the default
# build; it needs only the kelbrin executable (install and package steps
# do not build everything first).
#
# Contents: /usr/bin/kelbrin (stripped), the systemd unit, the nginx site
# as an example, the maintainer scripts from deploy/debian (the service's
# user, state folder, first configuration and administrator password) and
# the documents Debian asks for. Dependencies come from the shared
# libraries the executable links (dpkg-shlibdeps), plus adduser for the
# maintainer scripts.

set(KELBRIN_MAINTAINER "Kelbrin developers <maintainers@kelbrin.invalid>")
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE kelbrin_deb_arch
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(KELBRIN_DEB ${PROJECT_BINARY_DIR}/package/kelbrin_${PROJECT_VERSION}_${kelbrin_deb_arch}.deb)

# A native package: its changelog is the project's own, one entry for the
# version built (honouring SOURCE_DATE_EPOCH for its date).
string(TIMESTAMP KELBRIN_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(kelbrin_doc ${PROJECT_BINARY_DIR}/package/doc)
configure_file(${PROJECT_SOURCE_DIR}/deploy/debian/changelog.in ${kelbrin_doc}/changelog @ONLY)
add_custom_command(
  OUTPUT ${kelbrin_doc}/changelog.gz
  COMMAND gzip -9nf ${kelbrin_doc}/changelog -c > ${kelbrin_doc}/changelog.gz
  DEPENDS ${kelbrin_doc}/changelog
  VERBATIM)

install(TARGETS kelbrin RUNTIME DESTINATION bin)
install(FILES deploy/systemd/kelbrin.service DESTINATION lib/systemd/system)
install(FILES deploy/debian/copyright ${kelbrin_doc}/changelog.gz README.md
        DESTINATION share/doc/kelbrin)
install(FILES deploy/nginx/kelbrin.conf DESTINATION share/doc/kelbrin/examples/nginx)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelbrin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_THREADS 2)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${kelbrin_deb_arch})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KELBRIN_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# CPack indents the lines after the summary itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "room server that keeps a shared folder tree in step
Kelbrin keeps one folder tree in step between the computers of a small
group. This package holds the room server: the authoritative tree, its
index and event log, the administration panel, and a systemd service
that runs it as its own user behind an HTTPS front (an nginx site is
included as an example).")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/deploy/debian/postinst
    ${PROJECT_SOURCE_DIR}/deploy/debian/prerm ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

add_custom_target(deb
  COMMAND ${CMAKE_CPACK_COMMAND} -G DEB --config ${PROJECT_BINARY_DIR}/CPackConfig.cmake
  DEPENDS ${kelbrin_doc}/changelog.gz
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  COMMENT "Packaging ${KELBRIN_DEB}"
  VERBATIM)
add_dependencies(deb kelbrin)
