# What an installation holds and the two Debian packages made of it (CPack, one component each).
# vehicled: the controller and vehicled-neutral as they run on the board (board/, the board
# loader: the board's wiringPi opened at start-up), the systemd unit, the commented defaults file
# /etc/default/vehicled (a conffile, root-only since it holds pass phrases), the manual pages, the
# changelog and copyright file, and the maintainer scripts that create the data directory and
# enable the service. vehicled-sim-board: the simulated board as a library under the board
# library's name in a directory of its own, with the fake system tools of sim/bin beside it, so
# that a PC or a testbed runs the packaged controller on it (VEHICLED_WIRINGPI_LIB).
# scripts/package builds the packages for amd64 and arm64 with CMAKE_INSTALL_PREFIX=/usr.
include(GNUInstallDirs)

set(VEHICLED_PACKAGE_VERSION "1.0.0" CACHE STRING "Version of the Debian packages")
set(VEHICLED_PACKAGE_MAINTAINER "vehicled maintainers <maintainers@users.noreply.c-seed-c5565aa4.example>"
	CACHE STRING "Maintainer of the Debian packages, name and address")
set(VEHICLED_DEB_VERSION ${VEHICLED_PACKAGE_VERSION})

install(TARGETS vehicled_board vehicled_neutral_board RUNTIME DESTINATION bin COMPONENT vehicled)

# The simulated board's package: /usr/lib/vehicled-sim-board/libwiringPi.so and bin/ (private to
# it: nothing else on the system finds them by name).
set(VEHICLED_SIM_BOARD_DIR lib/vehicled-sim-board)
install(TARGETS vehicled_sim_board_library LIBRARY DESTINATION ${VEHICLED_SIM_BOARD_DIR} COMPONENT simboard
	PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(GLOB VEHICLED_SIM_TOOLS LIST_DIRECTORIES false ${CMAKE_SOURCE_DIR}/sim/bin/*)
list(REMOVE_ITEM VEHICLED_SIM_TOOLS ${CMAKE_SOURCE_DIR}/sim/bin/sim-world.sh ${CMAKE_SOURCE_DIR}/sim/bin/sim-proc.sh)
install(PROGRAMS ${VEHICLED_SIM_TOOLS} DESTINATION ${VEHICLED_SIM_BOARD_DIR}/bin COMPONENT simboard)
# Sourced by the Wi-Fi tools and by sudo, not run.
install(FILES ${CMAKE_SOURCE_DIR}/sim/bin/sim-world.sh ${CMAKE_SOURCE_DIR}/sim/bin/sim-proc.sh
	DESTINATION ${VEHICLED_SIM_BOARD_DIR}/bin COMPONENT simboard)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION share/doc/vehicled-sim-board COMPONENT simboard)
configure_file(${CMAKE_CURRENT_LIST_DIR}/sim-board.changelog.in ${CMAKE_BINARY_DIR}/sim-board.changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/sim-board.changelog.gz
	COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/sim-board.changelog > ${CMAKE_BINARY_DIR}/sim-board.changelog.gz
	DEPENDS ${CMAKE_BINARY_DIR}/sim-board.changelog
	COMMENT "Compressing the Debian changelog of vehicled-sim-board")
add_custom_target(vehicled_sim_board_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/sim-board.changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/sim-board.changelog.gz DESTINATION share/doc/vehicled-sim-board
	RENAME changelog.gz COMPONENT simboard)

# Everything else installed (vehiclectl among it) belongs to vehicled.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME vehicled)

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
# bash finds a command's completion by its name in this directory, loaded on first use.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/completion/vehiclectl DESTINATION share/bash-completion/completions)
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
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL vehicled simboard)
set(CPACK_PACKAGE_NAME vehicled)
set(CPACK_PACKAGE_VERSION ${VEHICLED_DEB_VERSION})
set(CPACK_PACKAGE_CONTACT ${VEHICLED_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
# Library dependencies from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_VEHICLED_PACKAGE_NAME vehicled)
set(CPACK_DEBIAN_VEHICLED_DESCRIPTION "on-board controller of remote-controlled vehicles\n\
vehicled drives the servos, motors and outputs of a remote-controlled car,\n\
tank or pan-tilt camera head from MQTT commands, reports its status, keeps the\n\
camera page open, plays sound clips and manages the Wi-Fi. It runs as a systemd\n\
service; settings are in /etc/default/vehicled. It drives the pins through the\n\
board's wiringPi library, loaded at start-up.")
# libcurl is loaded at run time for the configuration fetch ("libcurl.so.4"), so shlibdeps
# does not see it; nor the board's wiringPi, which comes with the board's system.
set(CPACK_DEBIAN_VEHICLED_PACKAGE_DEPENDS "libcurl4")
# The system tools the controller drives are the board's, so they are recommended rather than
# required; the browser under the name Debian 12 ships it (its program is "chromium":
# VEHICLED_BROWSER).
set(CPACK_DEBIAN_VEHICLED_PACKAGE_RECOMMENDS "sudo, network-manager, wireless-tools, iputils-ping, pulseaudio-utils, ffmpeg, xdotool, chromium")
set(CPACK_DEBIAN_VEHICLED_PACKAGE_CONTROL_EXTRA
	${CMAKE_CURRENT_LIST_DIR}/conffiles
	${CMAKE_CURRENT_LIST_DIR}/postinst
	${CMAKE_CURRENT_LIST_DIR}/prerm
	${CMAKE_CURRENT_LIST_DIR}/postrm)

set(CPACK_DEBIAN_SIMBOARD_PACKAGE_NAME vehicled-sim-board)
set(CPACK_DEBIAN_SIMBOARD_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_SIMBOARD_DESCRIPTION "simulated vehicle board for vehicled, for testing on a PC\n\
A stand-in for the board's wiringPi library that drives no pins: it keeps\n\
each pin's state, writes a trace of the calls (VEHICLED_SIM_TRACE) and\n\
simulates the vehicle's I2C chips. Installed as\n\
/usr/lib/vehicled-sim-board/libwiringPi.so, found only where\n\
VEHICLED_WIRINGPI_LIB names it, with fake system tools for a testbed in\n\
/usr/lib/vehicled-sim-board/bin. Not for a vehicle.")
set(CPACK_DEBIAN_SIMBOARD_PACKAGE_ENHANCES "vehicled")

# dpkg names the machine's own architecture; a cross build names the target's.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
	set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
	set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()

include(CPack)
