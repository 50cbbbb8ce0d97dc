# Installation as a desktop application (`make install`, `make uninstall`) and its Debian package
# (`make deb`). The tree, below the prefix:
#   bin/marlune, bin/marlune-headless                 the programs, the interface compiled in
#   share/marlune/                                    what they read at run time (found from bin/..)
#   share/applications/<id>.desktop                   the launcher
#   share/icons/hicolor/<n>x<n>/apps/<id>.png          the icon at every size the window uses
#   share/metainfo/<id>.metainfo.xml                  the software-centre description
# <id> is the application id: the window's class and program name (shell::app_identifier), the
# desktop entry and the icon name agree, so the dock groups the window with its launcher.
set(MARLUNE_APP_ID local.vorlix.desktop)
set(desktop_dir ${PROJECT_SOURCE_DIR}/resources/desktop)

foreach(program marlune marlune-headless)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION bin)
  endif()
endforeach()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/demo DESTINATION share/marlune)

file(GLOB icon_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/resources/icons/marlune-*.png)
foreach(icon ${icon_files})
  string(REGEX REPLACE ".*/marlune-([0-9]+)\\.png$" "\\1" size ${icon})
  install(FILES ${icon} DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME ${MARLUNE_APP_ID}.png)
endforeach()

configure_file(${desktop_dir}/marlune.metainfo.xml.in ${PROJECT_BINARY_DIR}/install/${MARLUNE_APP_ID}.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/install/${MARLUNE_APP_ID}.metainfo.xml DESTINATION share/metainfo)

# The launcher names the program by its full path, known only when installing (`--prefix` and the
# package's prefix may differ from the configured one), so it is written then, then installed.
set(desktop_file ${PROJECT_BINARY_DIR}/install/${MARLUNE_APP_ID}.desktop)
install(CODE "
  set(MARLUNE_APP_ID ${MARLUNE_APP_ID})
  set(MARLUNE_BINDIR \"\${CMAKE_INSTALL_PREFIX}/bin\")
  configure_file(\"${desktop_dir}/marlune.desktop.in\" \"${desktop_file}\" @ONLY)
")
install(FILES ${desktop_file} DESTINATION share/applications)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME marlune)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Organise research projects, experiments and outputs")
set(CPACK_PACKAGE_DESCRIPTION
  "Marlune is a local, single-user desktop application in which a researcher organises projects, research routes, tasks, experiments and their runs, literature, reviews, results and research outputs.")
set(CPACK_PACKAGE_CONTACT "Marlune developers <marlune@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# The libraries by name (the t64 names are those of newer Debian releases), and every shared
# library the programs link, with its version, from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libgtk-3-0 | libgtk-3-0t64, libwebkit2gtk-4.1-0, libsecret-1-0, libcurl4 | libcurl4t64, libsqlite3-0")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Chinese text needs a CJK font and emoji in answers and manuscripts a colour emoji font; API keys
# live in a Secret Service.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk, fonts-noto-color-emoji, gnome-keyring")
include(CPack)
