# Install rules and the Debian package, made by CPack (scripts/package.sh).
#
# The program is bin/zentrel itself; files of its own beside it go under
# lib/zentrel. The desktop's files (entry, icons, metadata) sit under share/,
# named after ZENTREL_APP_ID; the changelog, copyright and manual page where
# Debian puts them.
#
# `install` needs just the installed targets and zentrel_package_files built,
# not every test.

set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(ZENTREL_PACKAGING ${CMAKE_SOURCE_DIR}/packaging)
set(ZENTREL_PACKAGE_OUT ${CMAKE_BINARY_DIR}/packaging)

install(TARGETS zentrel RUNTIME DESTINATION bin)
# A stripped install (the package's) drops the .comment section too, the
# compilers' version strings, as Debian's own stripping does; runs after the
# rules above, once every program is in place.
install(CODE "set(ZENTREL_OBJCOPY \"${CMAKE_OBJCOPY}\")")
install(CODE [[
  if(CMAKE_INSTALL_DO_STRIP)
    set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
    file(GLOB_RECURSE programs LIST_DIRECTORIES false "${root}/bin/*" "${root}/lib/zentrel/*")
    foreach(program ${programs})
      file(READ ${program} magic LIMIT 4 HEX)
      if(magic STREQUAL "7f454c46")
        execute_process(COMMAND ${ZENTREL_OBJCOPY} --remove-section=.comment ${program}
          COMMAND_ERROR_IS_FATAL ANY)
      endif()
    endforeach()
  endif()
]])

# The release date comes from the newest changelog entry, whose version must
# be the program's: a new version needs its entry first.
file(STRINGS ${ZENTREL_PACKAGING}/changelog ZENTREL_CHANGELOG_HEAD LIMIT_COUNT 1)
if(NOT ZENTREL_CHANGELOG_HEAD MATCHES "^zentrel \\(${ZENTREL_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog starts with \"${ZENTREL_CHANGELOG_HEAD}\", "
    "not an entry for version ${ZENTREL_VERSION} (src/base/version.h)")
endif()
file(STRINGS ${ZENTREL_PACKAGING}/changelog ZENTREL_CHANGELOG_TRAILERS REGEX "^ -- ")
list(GET ZENTREL_CHANGELOG_TRAILERS 0 trailer)
if(NOT trailer MATCHES ", ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "packaging/changelog: no date in \"${trailer}\"")
endif()
set(day ${CMAKE_MATCH_1})
set(year ${CMAKE_MATCH_3})
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND months ${CMAKE_MATCH_2} month)
math(EXPR month "${month} + 1")
string(LENGTH "${day}" day_digits)
if(day_digits EQUAL 1)
  set(day 0${day})
endif()
if(month LESS 10)
  set(month 0${month})
endif()
set(ZENTREL_RELEASE_DATE ${year}-${month}-${day})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZENTREL_PACKAGING}/changelog)

# Desktop entry and AppStream metadata.
set(desktop_entry ${ZENTREL_PACKAGE_OUT}/${ZENTREL_APP_ID}.desktop)
set(metainfo ${ZENTREL_PACKAGE_OUT}/${ZENTREL_APP_ID}.metainfo.xml)
configure_file(${ZENTREL_PACKAGING}/zentrel.desktop.in ${desktop_entry} @ONLY)
configure_file(${ZENTREL_PACKAGING}/metainfo.xml.in ${metainfo} @ONLY)
install(FILES ${desktop_entry} DESTINATION share/applications)
install(FILES ${metainfo} DESTINATION share/metainfo)

# The icon: the drawing, and the theme's usual sizes rendered from it.
set(ZENTREL_ICON_SIZES 16 22 24 32 48 64 128 256)
set(icon_files)
find_program(RSVG_CONVERT rsvg-convert)
install(FILES ${ZENTREL_PACKAGING}/icon.svg DESTINATION share/icons/hicolor/scalable/apps
  RENAME ${ZENTREL_APP_ID}.svg)
# The one-colour variant panels draw in their text colour (platform/app_id.h).
install(FILES ${ZENTREL_PACKAGING}/icon-symbolic.svg DESTINATION share/icons/hicolor/symbolic/apps
  RENAME ${ZENTREL_APP_ID}-symbolic.svg)
if(RSVG_CONVERT)
  foreach(size ${ZENTREL_ICON_SIZES})
    set(png ${ZENTREL_PACKAGE_OUT}/icons/${size}x${size}/${ZENTREL_APP_ID}.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${ZENTREL_PACKAGE_OUT}/icons/${size}x${size}
      COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${ZENTREL_PACKAGING}/icon.svg
      DEPENDS ${ZENTREL_PACKAGING}/icon.svg VERBATIM)
    install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps)
    list(APPEND icon_files ${png})
  endforeach()
else()
  message(WARNING "rsvg-convert not found (Debian: librsvg2-bin): "
    "the install carries the scalable icon only")
endif()

# Documents: changelog and manual page compressed as Debian wants them
# (gzip -9 without a time stamp).
configure_file(${ZENTREL_PACKAGING}/zentrel.1.in ${ZENTREL_PACKAGE_OUT}/zentrel.1 @ONLY)
set(doc_files)
foreach(doc ${ZENTREL_PACKAGING}/changelog ${ZENTREL_PACKAGE_OUT}/zentrel.1)
  get_filename_component(name ${doc} NAME)
  set(gz ${ZENTREL_PACKAGE_OUT}/${name}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND gzip -9nc ${doc} > ${gz}
    DEPENDS ${doc})
  list(APPEND doc_files ${gz})
endforeach()
install(FILES ${ZENTREL_PACKAGE_OUT}/changelog.gz ${ZENTREL_PACKAGING}/copyright
  DESTINATION share/doc/zentrel)
install(FILES ${ZENTREL_PACKAGE_OUT}/zentrel.1.gz DESTINATION share/man/man1)
# Lintian warnings that stay, one line each with its reason (none at present).
if(EXISTS ${ZENTREL_PACKAGING}/lintian-overrides)
  install(FILES ${ZENTREL_PACKAGING}/lintian-overrides DESTINATION share/lintian/overrides
    RENAME zentrel)
endif()

add_custom_target(zentrel_package_files ALL DEPENDS ${icon_files} ${doc_files})

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zentrel)
set(CPACK_PACKAGE_VERSION ${ZENTREL_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Zentrel developers <${ZENTREL_SUPPORT_EMAIL}>")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The synopsis, then the long description (CPack indents its lines).
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "keeps a rolling recording of the Roblox game and saves clips\n"
  "Zentrel sits in the panel's tray and records the Roblox game window (Sober, or\n"
  "Roblox Studio under Wine) while a game is played. F10 saves the last 30 seconds\n"
  "and F9 the last 60 seconds as an MP4 clip, with the system's sound, in a folder\n"
  "named after the game. A 9:16 copy for phones can be made beside it.")
# The Qt, X and sound libraries through dpkg-shlibdeps (Qt's X11 platform
# plugin comes with its GUI library); besides them the programs it runs: the
# system ffmpeg, the encoder, and pgrep and kill (procps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, procps")
# Folders open through xdg-open; on Wayland, Qt draws natively with its
# Wayland plugin and the game is recorded through the desktop portal.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xdg-desktop-portal")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
