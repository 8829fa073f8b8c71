# What an installation holds and the Debian package made of it (CPack): the binaries (vehicled
# and vehicled-neutral), the systemd unit, the commented defaults file /etc/default/vehicled (a
# conffile, root-only since it holds pass phrases), the manual pages, the changelog and
# copyright file, and the maintainer scripts that create the data directory and enable the
# service.
# scripts/package builds the packages for amd64 and arm64 with CMAKE_INSTALL_PREFIX=/usr.
include(GNUInstallDirs)

set(VEHICLED_PACKAGE_VERSION "1.0.0" CACHE STRING "Version of the Debian package")
set(VEHICLED_PACKAGE_MAINTAINER "vehicled maintainers <maintainers@users.noreply.c-seed-c5565aa4.example>"
	CACHE STRING "Maintainer of the Debian package, name and address")
# A package that links the simulated board drives no vehicle: its version says so.
if(VEHICLED_REAL_WIRINGPI)
	set(VEHICLED_DEB_VERSION ${VEHICLED_PACKAGE_VERSION})
else()
	set(VEHICLED_DEB_VERSION ${VEHICLED_PACKAGE_VERSION}+sim)
endif()

# The unit names the binary where this installation puts it.
set(VEHICLED_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
set(VEHICLED_DOCDIR ${CMAKE_INSTALL_FULL_DOCDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/vehicled.service.in ${CMAKE_BINARY_DIR}/vehicled.service @ONLY)

# Debian 12 keeps the units of packages in /lib/systemd/system; the service reads its settings
# from /etc/default whatever the prefix.
install(FILES ${CMAKE_BINARY_DIR}/vehicled.service DESTINATION /lib/systemd/system)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/vehicled.default DESTINATION /etc/default RENAME vehicled
	PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# One manual page per program, compressed reproducibly as Debian policy has it. vehiclectl's
# page is written beside the tool's own changes; until it is there only the two are installed.
set(VEHICLED_MAN_PAGES vehicled vehicled-neutral vehiclectl)
set(VEHICLED_MAN_GZ)
foreach(page ${VEHICLED_MAN_PAGES})
	set(source ${CMAKE_CURRENT_LIST_DIR}/man/${page}.1)
	if(NOT EXISTS ${source})
		message(STATUS "packaging/man/${page}.1 not found: the package goes without it")
		continue()
	endif()
	add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.1.gz
		COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
		COMMAND gzip -9nc ${source} > ${CMAKE_BINARY_DIR}/man/${page}.1.gz
		DEPENDS ${source}
		COMMENT "Compressing the manual page ${page}.1")
	list(APPEND VEHICLED_MAN_GZ ${CMAKE_BINARY_DIR}/man/${page}.1.gz)
endforeach()
add_custom_target(vehicled_man_pages ALL DEPENDS ${VEHICLED_MAN_GZ})
install(FILES ${VEHICLED_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Debian's documentation files: the copyright file, and the changelog of this version, compressed
# reproducibly (no name, no time stamp) as Debian policy has it.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${CMAKE_BINARY_DIR}/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
	COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/changelog > ${CMAKE_BINARY_DIR}/changelog.gz
	DEPENDS ${CMAKE_BINARY_DIR}/changelog
	COMMENT "Compressing the Debian changelog")
add_custom_target(vehicled_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vehicled)
set(CPACK_PACKAGE_VERSION ${VEHICLED_DEB_VERSION})
set(CPACK_PACKAGE_CONTACT ${VEHICLED_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "on-board controller of remote-controlled vehicles")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "vehicled drives the servos, motors and outputs of a remote-controlled car,\n\
tank or pan-tilt camera head from MQTT commands, reports its status, keeps the\n\
camera page open, plays sound clips and manages the Wi-Fi. It runs as a systemd\n\
service; settings are in /etc/default/vehicled.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
# Library dependencies from dpkg-shlibdeps; the system tools the controller drives are the
# board's, so they are recommended rather than required.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl is loaded at run time for the configuration fetch ("libcurl.so.4"), so shlibdeps
# does not see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4")
# The browser under the name Debian 12 ships it (its program is "chromium": VEHICLED_BROWSER).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "sudo, network-manager, wireless-tools, iputils-ping, pulseaudio-utils, ffmpeg, xdotool, chromium")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
	${CMAKE_CURRENT_LIST_DIR}/conffiles
	${CMAKE_CURRENT_LIST_DIR}/postinst
	${CMAKE_CURRENT_LIST_DIR}/prerm
	${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# dpkg names the machine's own architecture; a cross build names the target's.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
	set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
	set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()

include(CPack)
