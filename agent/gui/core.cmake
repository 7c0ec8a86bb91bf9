# The desktop client's core: client configuration, credential store, single-instance guard and
# the Api with the desktop entry (library qox_gui). The window and the tray come from window.cmake.

# Each module with its platform files; qox_platform_sources keeps this build's.
set(QOX_GUI_CORE_SOURCES
  app.cpp app_entry.cpp config.cpp fields.cpp single_instance.cpp
  autostart.cpp autostart_xdg.cpp autostart_win.cpp autostart_mac.cpp
  app_posix.cpp
  app_win.cpp single_instance_win.cpp credential_store_win.cpp
  credential_store_mac.mm single_instance_mac.mm
  credential_store_secret.cpp single_instance_none.cpp)
list(TRANSFORM QOX_GUI_CORE_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
qox_platform_sources(QOX_GUI_CORE_SOURCES)

add_library(qox_gui STATIC ${QOX_GUI_CORE_SOURCES})
qox_warnings(qox_gui)
target_link_libraries(qox_gui PUBLIC qox_agent)
if(WIN32)
  target_link_libraries(qox_gui PRIVATE advapi32)
elseif(APPLE)
  target_link_libraries(qox_gui PRIVATE "-framework Foundation" "-framework Security" "-framework AppKit")
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
  target_link_libraries(qox_gui PRIVATE PkgConfig::LIBSECRET ${CMAKE_DL_LIBS})
endif()

# The window. window.cmake (included after this file) provides create_web_window in a library
# target named qox_gui_window, or says it provides it by setting QOX_GUI_WINDOW_PROVIDED. This
# check runs once the whole folder, window.cmake included, has been read.
function(qox_gui_window_parts)
  if(TARGET qox_gui_window OR QOX_GUI_WINDOW_PROVIDED)
    # The self-test loads the web-view library the window was built against.
    if(NOT WIN32 AND NOT APPLE)
      find_package(PkgConfig REQUIRED)
      pkg_check_modules(QOX_WEBKIT QUIET webkitgtk-6.0)
      if(QOX_WEBKIT_FOUND)
        find_library(QOX_WEBKIT_FILE NAMES webkitgtk-6.0 HINTS ${QOX_WEBKIT_LIBRARY_DIRS})
        get_filename_component(real "${QOX_WEBKIT_FILE}" REALPATH)
        get_filename_component(name "${real}" NAME)
        string(REGEX REPLACE "^(.*\\.so\\.[0-9]+).*$" "\\1" soname "${name}")
        set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/app_posix.cpp APPEND PROPERTY COMPILE_DEFINITIONS
          QOX_WEBVIEW_LIBRARY="${soname}" QOX_WEBVIEW_SYMBOL="webkit_get_major_version")
      endif()
    elseif(APPLE)
      set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/app_posix.cpp APPEND PROPERTY COMPILE_DEFINITIONS
        QOX_WEBVIEW_LIBRARY="/System/Library/Frameworks/WebKit.framework/WebKit"
        QOX_WEBVIEW_SYMBOL="WebKitVersionNumber")
    endif()
  endif()
endfunction()
cmake_language(DEFER CALL qox_gui_window_parts)
