# What `cmake --install` lays out on Linux under the prefix (/usr for the Debian package that
# scripts/package.sh builds): the programs come from apps/ and the page and tray icon from
# agent/gui/window.cmake; this file adds the rest a Linux system looks for.
#   bin/qox-agent, bin/qox-desktop
#   share/quillmere-orvex-agent/web/, .../assets/icons/tray_32.png   the client's resource folder
#   share/applications/quillmere-orvex-agent.desktop                 the launcher
#   share/icons/hicolor/{scalable,48x48,128x128,256x256}/apps/       the application icon
#   lib/systemd/user/quillmere-orvex-agent.service                   the unattended node
#   share/man/man1/qox-agent.1, qox-desktop.1
#   share/doc/quillmere-orvex-agent/copyright                        notices of what is bundled
#   share/lintian/overrides/quillmere-orvex-agent                    lintian's notes, explained
include(GNUInstallDirs)
set(QOX_PACKAGING ${PROJECT_SOURCE_DIR}/packaging/linux)
set(QOX_APP_ID quillmere-orvex-agent)

configure_file(${QOX_PACKAGING}/${QOX_APP_ID}.service.in ${CMAKE_BINARY_DIR}/packaging/${QOX_APP_ID}.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${QOX_APP_ID}.service
        DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/user)
install(FILES ${QOX_PACKAGING}/qox-agent.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${QOX_PACKAGING}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${QOX_APP_ID})
install(FILES ${QOX_PACKAGING}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME ${QOX_APP_ID})

if(QOX_BUILD_DESKTOP)
  install(FILES ${QOX_PACKAGING}/${QOX_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${QOX_PACKAGING}/qox-desktop.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  set(icons ${PROJECT_SOURCE_DIR}/assets/icons)
  install(FILES ${icons}/${QOX_APP_ID}.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  foreach(size 48 128 256)
    install(FILES ${icons}/${QOX_APP_ID}_${size}.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME ${QOX_APP_ID}.png)
  endforeach()
endif()
