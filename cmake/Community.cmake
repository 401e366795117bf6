# The fixed addresses of one community. A community builds its own launcher by
# setting these at configure time, e.g.
#   cmake --preset windows -DVORNELA_SITE_URL=https://example.org/ ...
# They end up in one generated header and nowhere else.

set(VORNELA_SITE_URL     "https://vornela-pw.example/"         CACHE STRING "Community web site (host root, ends in /)")
set(VORNELA_CABINET_URL  "https://cabinet.vornela-pw.example/" CACHE STRING "Account cabinet (host root, ends in /)")
set(VORNELA_FORUM_URL    "https://forum.vornela-pw.example/"   CACHE STRING "Forum (host root, ends in /)")
set(VORNELA_GUILD_VERSION_URL "${VORNELA_CABINET_URL}klan/version.txt"        CACHE STRING "Guild icon version text")
set(VORNELA_GUILD_LIST_URL    "${VORNELA_CABINET_URL}klan/iconlist_guild.txt" CACHE STRING "Guild icon list")
set(VORNELA_GUILD_IMAGE_URL   "${VORNELA_CABINET_URL}klan/iconlist_guild.png" CACHE STRING "Guild icon atlas (PNG)")
set(VORNELA_UPDATE_SERVER_1 "http://update1.vornela-pw.example/" CACHE STRING "First built-in update server (ends in /)")
set(VORNELA_UPDATE_SERVER_2 "http://update2.vornela-pw.example/" CACHE STRING "Second built-in update server (ends in /)")
set(VORNELA_FOOTER_FORUM_HOST "forum.vornela-pw.example" CACHE STRING "Forum host shown in the window footer")
set(VORNELA_FOOTER_SITE_HOST  "vornela-pw.example"       CACHE STRING "Site host shown in the window footer")

foreach(var SITE_URL CABINET_URL FORUM_URL GUILD_VERSION_URL GUILD_LIST_URL GUILD_IMAGE_URL
            UPDATE_SERVER_1 UPDATE_SERVER_2 FOOTER_FORUM_HOST FOOTER_SITE_HOST)
  if(VORNELA_${var} MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "VORNELA_${var} must not contain quotes, backslashes or line breaks")
  endif()
endforeach()

# What the launcher says of itself: the version resource Explorer shows, the
# manifest, and the launcher version a fresh launcher.ini starts from, which
# is the number to announce with vornela-publish --launcher-version.
set(VORNELA_COMMUNITY_NAME "Vornela PW" CACHE STRING "Community name: the launcher's company and product name")
set(VORNELA_LAUNCHER_VERSION 1 CACHE STRING "This launcher's version (1 to 65535), as vornela-publish --launcher-version announces it")
if(NOT VORNELA_LAUNCHER_VERSION MATCHES "^[1-9][0-9]*$" OR VORNELA_LAUNCHER_VERSION GREATER 65535)
  message(FATAL_ERROR "VORNELA_LAUNCHER_VERSION must be a whole number from 1 to 65535, not '${VORNELA_LAUNCHER_VERSION}'")
endif()
if(VORNELA_COMMUNITY_NAME STREQUAL "" OR VORNELA_COMMUNITY_NAME MATCHES "[\"\\\\\n<>&]")
  message(FATAL_ERROR "VORNELA_COMMUNITY_NAME must be set and must not contain quotes, backslashes, line breaks, <, > or &")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/community.h.in ${CMAKE_BINARY_DIR}/generated/community.h @ONLY)
