# The platform-file rule (cmake/platform_sources.cmake) for each system, of which this machine
# builds only one: cmake -DQOX_SOURCE_DIR=<repository> -P platform_sources_test.cmake
cmake_minimum_required(VERSION 3.25)
set(all
  /src/agent/app.cpp /src/agent/app_posix.cpp /src/agent/app_win.cpp
  /src/gui/credential_store_mac.mm /src/gui/credential_store_secret.cpp /src/gui/credential_store_win.cpp
  /src/gui/single_instance_mac.mm /src/gui/tray_none.cpp /src/gui/web_window_gtk.cpp
  /src/gui/autostart_xdg.cpp /src/gui/tray_sni.cpp
  # Only the end of the name counts: a tag elsewhere, or a word that merely ends like one, is no tag.
  /src/x_win/window.cpp /src/gui/tray_none_test.cpp /src/gui/darwin.cpp /src/gui/grouping.cpp
  /src/support/wide_text_win.hpp)
set(expect_win
  /src/agent/app.cpp /src/agent/app_win.cpp /src/gui/credential_store_win.cpp
  /src/x_win/window.cpp /src/gui/tray_none_test.cpp /src/gui/darwin.cpp /src/gui/grouping.cpp
  /src/support/wide_text_win.hpp)
set(expect_mac
  /src/agent/app.cpp /src/agent/app_posix.cpp /src/gui/credential_store_mac.mm /src/gui/single_instance_mac.mm
  /src/x_win/window.cpp /src/gui/tray_none_test.cpp /src/gui/darwin.cpp /src/gui/grouping.cpp)
set(expect_other
  /src/agent/app.cpp /src/agent/app_posix.cpp /src/gui/credential_store_secret.cpp /src/gui/tray_none.cpp
  /src/gui/web_window_gtk.cpp /src/gui/autostart_xdg.cpp /src/gui/tray_sni.cpp /src/x_win/window.cpp /src/gui/tray_none_test.cpp /src/gui/darwin.cpp
  /src/gui/grouping.cpp)

set(failed FALSE)
foreach(system win mac other)
  set(WIN32 FALSE)
  set(APPLE FALSE)
  if(system STREQUAL "win")
    set(WIN32 TRUE)
  elseif(system STREQUAL "mac")
    set(APPLE TRUE)
  endif()
  include(${QOX_SOURCE_DIR}/cmake/platform_sources.cmake)
  set(files ${all})
  qox_platform_sources(files)
  if(NOT files STREQUAL expect_${system})
    message(SEND_ERROR "${system}: took\n  ${files}\nexpected\n  ${expect_${system}}")
    set(failed TRUE)
  endif()
endforeach()
if(NOT failed)
  message(STATUS "platform files: each system takes its own")
endif()
