# Installation layout and the Debian package (make package): the binary, an example configuration
# and the environment file for secrets under /etc/driver-zavo-alarm (conffiles), schema.json, and
# a systemd unit running the driver as its own system user in /var/lib/driver-zavo-alarm.

set(ZAVO_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

# Packaging installs what is already built: neither cpack nor the install step builds the whole
# tree first (make package builds the release tree itself; the package test reuses a test tree).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS driver-zavo-alarm RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/schema.json DESTINATION share/driver-zavo-alarm)
install(FILES ${ZAVO_PACKAGING_DIR}/config.yaml DESTINATION /etc/driver-zavo-alarm)
# Secrets: not readable by others (postinst gives the group to the service user).
install(FILES ${ZAVO_PACKAGING_DIR}/driver-zavo-alarm.env DESTINATION /etc/driver-zavo-alarm
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${ZAVO_PACKAGING_DIR}/driver-zavo-alarm.service DESTINATION /lib/systemd/system)

set(ZAVO_CONFFILES ${CMAKE_BINARY_DIR}/packaging/conffiles)
file(WRITE ${ZAVO_CONFFILES}
  "/etc/driver-zavo-alarm/config.yaml\n/etc/driver-zavo-alarm/driver-zavo-alarm.env\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME driver-zavo-alarm)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "driver-zavo-alarm")
set(CPACK_PACKAGE_CONTACT "driver-zavo-alarm maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Zavo alarm platform driver for the IoT platform")
set(CPACK_PACKAGE_DESCRIPTION
  "Bridges a Zavo intrusion-alarm management platform into the IoT platform: alarm and\n\
heartbeat pushes and polled channel states become data points, alarms also worksheet rows.\n\
Runs as the systemd service driver-zavo-alarm.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Runtime libraries come from dpkg-shlibdeps; the maintainer scripts need adduser (or passwd).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser | passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${ZAVO_PACKAGING_DIR}/postinst ${ZAVO_PACKAGING_DIR}/prerm ${ZAVO_PACKAGING_DIR}/postrm
  ${ZAVO_CONFFILES})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
