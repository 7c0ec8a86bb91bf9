# The one rule that picks platform files (docs/build-settings.md, "Platform files"). A source whose
# name ends in _<tag> just before its extension belongs to the systems of that tag; every other
# source is built everywhere:
#
#   tag                 built on
#   posix               every system but Windows (Linux, macOS, the BSDs)
#   win                 Windows
#   mac                 macOS
#   gtk, secret, none,  every system but Windows and macOS: these branches are named after what
#   xdg, sni            they use there (WebKitGTK, the Secret Service, nothing at all, the
#                       freedesktop.org folders, the StatusNotifierItem status icon)
#
# QOX_PLATFORM_NAME (win, mac or other) is the system this build is for.
if(WIN32)
  set(QOX_PLATFORM_NAME win)
elseif(APPLE)
  set(QOX_PLATFORM_NAME mac)
else()
  set(QOX_PLATFORM_NAME other)
endif()

# qox_platform_sources(<list variable>): keeps in the list the files this build takes.
function(qox_platform_sources var)
  set(tags_win win)
  set(tags_mac posix mac)
  set(tags_other posix gtk secret none xdg sni)
  set(kept)
  foreach(file IN LISTS ${var})
    if(file MATCHES "_(posix|win|mac|gtk|secret|none|xdg|sni)\\.[^./]+$")
      if(NOT CMAKE_MATCH_1 IN_LIST tags_${QOX_PLATFORM_NAME})
        continue()
      endif()
    endif()
    list(APPEND kept ${file})
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()
