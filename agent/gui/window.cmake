# The desktop client's window: the web view with its script bridge, the tray or menu-bar icon, and
# the page's assets laid out beside the program.
#
#   qox_gui_shell    script bridge and tray (menu, actions, icon path, placeholder), any platform
#   qox_gui_window   the platform's web view (WebKitGTK 6.0 on Linux), over qox_gui_shell
#   qox_web_assets   copies agent/gui/web and the two Geist fonts into <build>/bin/web
include(GNUInstallDirs)
set(QOX_GUI_DIR ${CMAKE_CURRENT_SOURCE_DIR})

# ---- Tests ----------------------------------------------------------------------------------
# tests/gui/window/*_test.cpp are made into programs by tests/CMakeLists.txt, which is read after
# this file; once the whole project is read, they get the libraries they test and the page.
function(qox_window_tests)
  foreach(test script_bridge_test tray_test tray_sni_test)
    if(TARGET ${test} AND TARGET qox_gui_shell)
      target_link_libraries(${test} PRIVATE qox_gui_shell)
    elseif(TARGET ${test})
      set_target_properties(${test} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    endif()
  endforeach()
  # The status icon's test talks D-Bus to it as a status area would (GIO).
  if(TARGET tray_sni_test AND TARGET PkgConfig::QOX_GIO)
    target_link_libraries(tray_sni_test PRIVATE PkgConfig::QOX_GIO)
  elseif(TARGET tray_sni_test)
    set_target_properties(tray_sni_test PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
  if(TARGET web_window_gtk_test)
    if(TARGET qox_gui_window)
      find_package(X11 REQUIRED)
      target_link_libraries(web_window_gtk_test PRIVATE qox_gui_window X11::X11)
      add_dependencies(web_window_gtk_test qox_web_assets)
      target_compile_definitions(web_window_gtk_test PRIVATE QOX_WEB_OUT="${QOX_WEB_OUT}")
    else()
      set_target_properties(web_window_gtk_test PROPERTIES EXCLUDE_FROM_ALL TRUE)
    endif()
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL qox_window_tests)

# ---- The page's assets ----------------------------------------------------------------------
# The page's own files come from agent/gui/web; the fonts from the npm package geist, which
# scripts/setup.sh installs with `npm ci` (they are not committed).
set(QOX_GEIST_FONTS "${PROJECT_SOURCE_DIR}/node_modules/geist/dist/fonts" CACHE PATH
    "The geist npm package's fonts folder (holding geist-sans/ and geist-mono/)")
set(QOX_WEB_OUT ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/web CACHE INTERNAL "The page as the build lays it out")
file(GLOB_RECURSE QOX_WEB_FILES CONFIGURE_DEPENDS RELATIVE ${QOX_GUI_DIR}/web ${QOX_GUI_DIR}/web/*)
set(QOX_WEB_COPIES)
foreach(rel ${QOX_WEB_FILES})
  add_custom_command(OUTPUT ${QOX_WEB_OUT}/${rel}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QOX_GUI_DIR}/web/${rel} ${QOX_WEB_OUT}/${rel}
    DEPENDS ${QOX_GUI_DIR}/web/${rel} VERBATIM)
  list(APPEND QOX_WEB_COPIES ${QOX_WEB_OUT}/${rel})
endforeach()
foreach(font geist-sans/Geist-Variable.woff2 geist-mono/GeistMono-Variable.woff2)
  get_filename_component(name ${font} NAME)
  if(EXISTS ${QOX_GEIST_FONTS}/${font})
    add_custom_command(OUTPUT ${QOX_WEB_OUT}/fonts/${name}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QOX_GEIST_FONTS}/${font} ${QOX_WEB_OUT}/fonts/${name}
      DEPENDS ${QOX_GEIST_FONTS}/${font} VERBATIM)
    list(APPEND QOX_WEB_COPIES ${QOX_WEB_OUT}/fonts/${name})
  else()
    message(WARNING "${QOX_GEIST_FONTS}/${font} is missing: run `npm ci` in ${PROJECT_SOURCE_DIR} "
                    "(scripts/setup.sh does); without it the page has no fonts and --selftest fails.")
  endif()
endforeach()
# The window's icon under the name it asks the icon theme for, as a small hicolor theme beside the
# program, for a client run from the build folder (GTK's theme lists the sizes it finds only in a
# theme with an index). An installed client finds the icons the system's hicolor theme holds
# (cmake/install_linux.cmake).
set(QOX_ICON_OUT ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/icons)
file(WRITE ${QOX_ICON_OUT}/hicolor/index.theme
  "[Icon Theme]\nName=Hicolor\nComment=Fallback icon theme\nDirectories=48x48/apps,128x128/apps,256x256/apps\n\n"
  "[48x48/apps]\nSize=48\nContext=Applications\nType=Threshold\n\n"
  "[128x128/apps]\nSize=128\nContext=Applications\nType=Threshold\n\n"
  "[256x256/apps]\nSize=256\nContext=Applications\nType=Threshold\n")
foreach(size 48 128 256)
  set(icon ${QOX_ICON_OUT}/hicolor/${size}x${size}/apps/quillmere-orvex-agent.png)
  add_custom_command(OUTPUT ${icon}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PROJECT_SOURCE_DIR}/assets/icons/quillmere-orvex-agent_${size}.png ${icon}
    DEPENDS ${PROJECT_SOURCE_DIR}/assets/icons/quillmere-orvex-agent_${size}.png VERBATIM)
  list(APPEND QOX_WEB_COPIES ${icon})
endforeach()
add_custom_target(qox_web_assets ALL DEPENDS ${QOX_WEB_COPIES})

install(DIRECTORY ${QOX_WEB_OUT}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/quillmere-orvex-agent/web)
install(FILES ${PROJECT_SOURCE_DIR}/assets/icons/tray_32.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/quillmere-orvex-agent/assets/icons)

# ---- Script bridge and tray ----------------------------------------------------------------
# Both sit on the client core (qox_gui, from core.cmake); without it there is no window either.
if(NOT TARGET qox_gui)
  message(WARNING "agent/gui/core.cmake gave no qox_gui: the desktop window is not built")
  return()
endif()
set(QOX_GUI_SHELL_SOURCES script_bridge.cpp tray.cpp tray_win.cpp tray_mac.mm tray_sni.cpp)
list(TRANSFORM QOX_GUI_SHELL_SOURCES PREPEND ${QOX_GUI_DIR}/)
qox_platform_sources(QOX_GUI_SHELL_SOURCES)
add_library(qox_gui_shell STATIC ${QOX_GUI_SHELL_SOURCES})
qox_warnings(qox_gui_shell)
target_link_libraries(qox_gui_shell PUBLIC qox_gui)
set_source_files_properties(${QOX_GUI_DIR}/tray.cpp PROPERTIES COMPILE_DEFINITIONS QOX_SOURCE_ROOT="${PROJECT_SOURCE_DIR}")
target_link_libraries(qox_gui_shell PRIVATE PNG::PNG)
if(WIN32)
  target_link_libraries(qox_gui_shell PRIVATE shell32 user32 gdi32)
elseif(APPLE)
  target_link_libraries(qox_gui_shell PRIVATE "-framework AppKit")
else()
  # The status icon (tray_sni.cpp) speaks D-Bus through GIO, which GTK brings along anyway.
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(QOX_GIO REQUIRED IMPORTED_TARGET GLOBAL gio-2.0)
  target_link_libraries(qox_gui_shell PRIVATE PkgConfig::QOX_GIO)
endif()

# ---- The web view ---------------------------------------------------------------------------
set(QOX_GUI_WINDOW_SOURCES web_window_win.cpp web_window_mac.mm web_window_gtk.cpp)
list(TRANSFORM QOX_GUI_WINDOW_SOURCES PREPEND ${QOX_GUI_DIR}/)
qox_platform_sources(QOX_GUI_WINDOW_SOURCES)
if(WIN32)
  # WebView2: the SDK's headers and WebView2LoaderStatic come from the Microsoft.Web.WebView2
  # NuGet package; point WEBVIEW2_DIR at its build/native folder.
  set(WEBVIEW2_DIR "" CACHE PATH "The Microsoft.Web.WebView2 package's build/native folder")
  add_library(qox_gui_window STATIC ${QOX_GUI_WINDOW_SOURCES})
  target_include_directories(qox_gui_window PRIVATE ${WEBVIEW2_DIR}/include)
  target_link_libraries(qox_gui_window PUBLIC qox_gui_shell PRIVATE ${WEBVIEW2_DIR}/x64/WebView2LoaderStatic.lib ole32 user32)
elseif(APPLE)
  add_library(qox_gui_window STATIC ${QOX_GUI_WINDOW_SOURCES})
  target_link_libraries(qox_gui_window PUBLIC qox_gui_shell PRIVATE "-framework AppKit" "-framework WebKit")
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(QOX_WEBKITGTK IMPORTED_TARGET webkitgtk-6.0 gtk4)
  if(NOT QOX_WEBKITGTK_FOUND)
    message(FATAL_ERROR "WebKitGTK 6.0 with GTK 4 is missing: install Debian's libwebkitgtk-6.0-dev "
                        "(scripts/setup.sh does).")
  endif()
  add_library(qox_gui_window STATIC ${QOX_GUI_WINDOW_SOURCES})
  target_link_libraries(qox_gui_window PUBLIC qox_gui_shell PRIVATE PkgConfig::QOX_WEBKITGTK)
endif()
if(TARGET qox_gui_window)
  qox_warnings(qox_gui_window)
endif()

# The programs below serve scripts/test-desktop.sh and scripts/desktop-perf.sh, which run the plain
# build's client: a sanitizer tree (whose stage runs CTest alone) leaves them out.
if(QOX_SANITIZE)
  set(QOX_DESKTOP_SCRIPT_TOOLS OFF)
else()
  set(QOX_DESKTOP_SCRIPT_TOOLS ${QOX_BUILD_TESTS})
endif()
if(QOX_DESKTOP_SCRIPT_TOOLS AND TARGET qox_gui_window AND NOT WIN32 AND NOT APPLE)
  # The whole-client test (scripts/test-desktop.sh) closes the window as a user would.
  find_package(X11 REQUIRED)
  add_executable(qox-x11-close ${PROJECT_SOURCE_DIR}/tests/gui/window/x11_close_main.cpp)
  qox_warnings(qox-x11-close)
  target_include_directories(qox-x11-close PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(qox-x11-close PRIVATE X11::X11)
  set_target_properties(qox-x11-close PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # scripts/desktop-perf.sh: the moment the client's page first shows on screen.
  add_executable(qox-x11-first-paint ${PROJECT_SOURCE_DIR}/tests/gui/window/x11_first_paint_main.cpp)
  qox_warnings(qox-x11-first-paint)
  target_include_directories(qox-x11-first-paint PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(qox-x11-first-paint PRIVATE X11::X11)
  set_target_properties(qox-x11-first-paint PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endif()
if(QOX_DESKTOP_SCRIPT_TOOLS AND TARGET qox_gui_window AND NOT WIN32 AND NOT APPLE)
  # The whole client's tests with a status area: a stand-in StatusNotifierWatcher.
  add_executable(qox-sni-watcher ${PROJECT_SOURCE_DIR}/tests/gui/window/sni_watcher_main.cpp)
  qox_warnings(qox-sni-watcher)
  target_include_directories(qox-sni-watcher PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(qox-sni-watcher PRIVATE PkgConfig::QOX_GIO)
  set_target_properties(qox-sni-watcher PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endif()
if(QOX_DESKTOP_SCRIPT_TOOLS AND TARGET qox_gui_window AND NOT WIN32 AND NOT APPLE)
  # The smallest WebKitGTK window, measured beside the client by scripts/desktop-perf.sh.
  add_executable(qox-minimal-webview ${PROJECT_SOURCE_DIR}/tests/gui/window/minimal_webview.cpp)
  qox_warnings(qox-minimal-webview)
  target_link_libraries(qox-minimal-webview PRIVATE PkgConfig::QOX_WEBKITGTK)
  set_target_properties(qox-minimal-webview PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endif()
if(QOX_DESKTOP_SCRIPT_TOOLS AND TARGET qox_gui_window AND NOT WIN32 AND NOT APPLE)
  # Times get_state through the real bridge (a figure to compare across runs, not a test).
  add_executable(qox-bridge-roundtrip ${PROJECT_SOURCE_DIR}/tests/gui/window/bridge_roundtrip.cpp)
  qox_warnings(qox-bridge-roundtrip)
  target_include_directories(qox-bridge-roundtrip PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(qox-bridge-roundtrip PRIVATE qox_gui_window)
  target_compile_definitions(qox-bridge-roundtrip PRIVATE QOX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                                          QOX_WEB_OUT="${QOX_WEB_OUT}")
  add_dependencies(qox-bridge-roundtrip qox_web_assets)
  set_target_properties(qox-bridge-roundtrip PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endif()
