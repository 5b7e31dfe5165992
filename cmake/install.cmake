# Installing KELO like a desktop program (cmake --install, default prefix /usr/local) and the
# Debian package (tools/package.sh): the executable, the private fonts with their licences,
# the desktop entry, icons, AppStream metainfo and the manual page.
# Windows has its own package: the zip of tools/build-windows.sh.
if(WIN32)
    return()
endif()
include(GNUInstallDirs)

set(KELO_APP_ID com.morvanta.Kelo)

# The manual page carries the version; Debian wants it compressed (reproducibly: gzip -n).
configure_file(${CMAKE_SOURCE_DIR}/res/linux/kelo.1.in ${CMAKE_BINARY_DIR}/kelo.1 @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/kelo.1.gz
    COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/kelo.1 > ${CMAKE_BINARY_DIR}/kelo.1.gz
    DEPENDS ${CMAKE_BINARY_DIR}/kelo.1
    VERBATIM)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
    COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/res/linux/changelog > ${CMAKE_BINARY_DIR}/changelog.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/res/linux/changelog
    VERBATIM)
add_custom_target(kelo_manual ALL DEPENDS ${CMAKE_BINARY_DIR}/kelo.1.gz ${CMAKE_BINARY_DIR}/changelog.gz)

# The icons are drawn from the tray icon's picture by a program of our own.
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
add_executable(make_icons tools/make_icons.cpp)
target_link_libraries(make_icons PRIVATE kelo_tray_icon PkgConfig::PNG)
set(KELO_ICON_STAMP ${CMAKE_BINARY_DIR}/icons/hicolor/scalable/apps/${KELO_APP_ID}.svg)
add_custom_command(OUTPUT ${KELO_ICON_STAMP}
    COMMAND make_icons ${CMAKE_BINARY_DIR}/icons/hicolor ${KELO_APP_ID}
    DEPENDS make_icons
    VERBATIM)
add_custom_target(kelo_icons ALL DEPENDS ${KELO_ICON_STAMP})

install(TARGETS kelo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${CMAKE_BINARY_DIR}/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
# Installed, the program looks for its fonts in <prefix>/share/kelo/fonts (platform/paths.h).
install(DIRECTORY ${CMAKE_BINARY_DIR}/fonts/ DESTINATION ${CMAKE_INSTALL_DATADIR}/kelo/fonts OPTIONAL
    FILES_MATCHING PATTERN "*.ttf" PATTERN "*.LICENSE.txt")
install(FILES res/linux/${KELO_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES res/linux/${KELO_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${CMAKE_BINARY_DIR}/kelo.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES res/linux/copyright ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelo)
set(CPACK_PACKAGE_VENDOR Morvanta)
set(CPACK_PACKAGE_CONTACT "Morvanta <kelo@morvanta.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "screen recorder whose view zooms in and follows the mouse")
set(CPACK_PACKAGE_DESCRIPTION
    "KELO records a monitor, or a region of it, to MP4 (H.264 and AAC) while a\n\
virtual camera zooms in from 1x to 4x and glides after the pointer. The pointer\n\
and click rings are drawn into the video, a webcam picture can be added, and\n\
the system sound and the microphone are recorded. It is driven from one small\n\
window, a tray icon and global hotkeys (Ctrl+Alt+R).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://morvanta.com/kelo/)
# Libraries the binary links are found by dpkg-shlibdeps; the helpers it starts are optional.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "zenity | kdialog, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# Install into a temporary prefix, validate, package, install the package into an empty root
# and remove it again.
add_test(NAME install_test COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
set_tests_properties(install_test PROPERTIES TIMEOUT 300)
