# Installation in the layout of a Linux desktop program, and the Debian package made from it.
#
#   ${prefix}/lib/orvell/Orvell.app/               the bundle, as in the build tree (orvell, Info.json, Resources/)
#   ${prefix}/bin/orvell                           a relative link to the bundle's executable; the program
#                                                  finds its bundle through the resolved executable path
#   ${prefix}/share/applications/app.orvell.Orvell.desktop
#   ${prefix}/share/icons/hicolor/{scalable,128x128}/apps/app.orvell.Orvell.{svg,png}
#   ${prefix}/share/metainfo/app.orvell.Orvell.metainfo.xml
#   ${prefix}/share/man/man1/orvell.1.gz               the manual page
#   ${prefix}/share/doc/orvell/copyright               machine-readable: Orvell's licence and the code of
#                                                  others compiled into it (nlohmann/json)
#   ${prefix}/share/doc/orvell/changelog.gz            Debian changelog format, one entry per release
#
# The application id is the one the program registers with GtkApplication; desktop entry, icon and
# metainfo are named after it so that desktops and software centres tie them to the running window.

set(ORVELL_APP_ID "app.orvell.Orvell")
# The date of the release named by the project version (AppStream lists it).
set(ORVELL_RELEASE_DATE "2026-12-16")
set(ORVELL_BUNDLE_INSTALL_DIR "lib/orvell/Orvell.app")

# The compiled objects as targets (so packaging strips them: the executable and the page extension);
# everything else the build puts into the bundle folder goes with them as it is, so a file added to the
# bundle later is installed without a new rule here.
install(TARGETS orvell RUNTIME DESTINATION ${ORVELL_BUNDLE_INSTALL_DIR})
install(TARGETS page_callbacks LIBRARY DESTINATION ${ORVELL_BUNDLE_INSTALL_DIR}/Resources/web-extensions)
install(DIRECTORY ${BUNDLE_DIR}/ DESTINATION ${ORVELL_BUNDLE_INSTALL_DIR} USE_SOURCE_PERMISSIONS
        REGEX "^${BUNDLE_DIR}/orvell$" EXCLUDE
        REGEX "^${BUNDLE_DIR}/Resources/web-extensions/page_callbacks\\.so$" EXCLUDE)
# A stripping install (cmake --install --strip; cpack, with CPACK_STRIP_FILES) also drops what strip keeps
# by default and nothing reads at run time: the compilers' names in .comment, and .note.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(object orvell Resources/web-extensions/page_callbacks.so)
      set(path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ORVELL_BUNDLE_INSTALL_DIR}/\${object}\")
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note \"\${path}\"
                      RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR \"strip \${path} failed\")
      endif()
    endforeach()
  endif()")

# A relative link survives DESTDIR staging and relocation of the whole prefix.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/launcher)
file(CREATE_LINK ../${ORVELL_BUNDLE_INSTALL_DIR}/orvell ${CMAKE_BINARY_DIR}/launcher/orvell SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/launcher/orvell DESTINATION bin)

install(FILES resources/${ORVELL_APP_ID}.desktop DESTINATION share/applications)
install(FILES resources/icons/${ORVELL_APP_ID}.svg DESTINATION share/icons/hicolor/scalable/apps)
install(FILES resources/icons/${ORVELL_APP_ID}.png DESTINATION share/icons/hicolor/128x128/apps)
configure_file(resources/${ORVELL_APP_ID}.metainfo.xml.in ${CMAKE_BINARY_DIR}/${ORVELL_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/${ORVELL_APP_ID}.metainfo.xml DESTINATION share/metainfo)

# Compresses IN to OUT as Debian wants documentation (gzip -9n: no name, no time stamp, so one input gives
# one byte-identical file). Runs at configure time; configure_file of the input's template reruns it.
find_program(ORVELL_GZIP gzip REQUIRED)
function(orvell_gzip in out)
  execute_process(COMMAND ${ORVELL_GZIP} -9n -c ${in} OUTPUT_FILE ${out}.new RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${in} failed")
  endif()
  file(COPY_FILE ${out}.new ${out} ONLY_IF_DIFFERENT)
  file(REMOVE ${out}.new)
endfunction()

# "Wed, 16 Dec 2026 00:00:00 +0000" for "2026-12-16", the date form of a Debian changelog entry.
function(orvell_changelog_date iso out)
  if(NOT iso MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
    message(FATAL_ERROR "ORVELL_RELEASE_DATE must be YYYY-MM-DD, not \"${iso}\"")
  endif()
  set(year ${CMAKE_MATCH_1})
  set(dd ${CMAKE_MATCH_3})
  set(mm ${CMAKE_MATCH_2})
  string(REGEX REPLACE "^0" "" month "${mm}")
  string(REGEX REPLACE "^0" "" day "${dd}")
  # Day of the week (Sakamoto's method), 0 = Sunday.
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR index "${month} - 1")
  list(GET offsets ${index} offset)
  set(y ${year})
  if(month LESS 3)
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR weekday "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${offset} + ${day}) % 7")
  set(weekdays Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET weekdays ${weekday} wd)
  list(GET months ${index} mon)
  set(${out} "${wd}, ${dd} ${mon} ${year} 00:00:00 +0000" PARENT_SCOPE)
endfunction()

# The manual page names the install prefix the package uses, or the one configured for cmake --install.
if(ORVELL_PACKAGE)
  set(ORVELL_MAN_PREFIX /usr)
else()
  set(ORVELL_MAN_PREFIX ${CMAKE_INSTALL_PREFIX})
endif()
configure_file(resources/orvell.1.in ${CMAKE_BINARY_DIR}/man/orvell.1 @ONLY)
orvell_gzip(${CMAKE_BINARY_DIR}/man/orvell.1 ${CMAKE_BINARY_DIR}/man/orvell.1.gz)
install(FILES ${CMAKE_BINARY_DIR}/man/orvell.1.gz DESTINATION share/man/man1)

# The copyright file goes with every install: the program holds code of others whose licence asks for it.
configure_file(resources/debian/copyright.in ${CMAKE_BINARY_DIR}/doc/copyright @ONLY)
# The changelog is made from the project version and its release date, never from the build time.
orvell_changelog_date(${ORVELL_RELEASE_DATE} ORVELL_CHANGELOG_DATE)
string(CONCAT ORVELL_CHANGELOG
  "orvell (${PROJECT_VERSION}) unstable; urgency=medium\n"
  "\n"
  "  * Release ${PROJECT_VERSION}.\n"
  "\n"
  " -- ${ORVELL_PACKAGE_CONTACT}  ${ORVELL_CHANGELOG_DATE}\n")
file(WRITE ${CMAKE_BINARY_DIR}/doc/changelog "${ORVELL_CHANGELOG}")
orvell_gzip(${CMAKE_BINARY_DIR}/doc/changelog ${CMAKE_BINARY_DIR}/doc/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/doc/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz DESTINATION share/doc/orvell)

# ---- the Debian package (cpack -G DEB in the build tree) ----
if(ORVELL_PACKAGE)
  # A package goes to machines that talk to the real server and trust only the system's authorities.
  if(ORVELL_HOST STREQUAL "" OR ORVELL_HOST STREQUAL "localhost:8443")
    message(FATAL_ERROR "ORVELL_PACKAGE: set -DORVELL_HOST to the application's server; "
                        "a package for the demo host (localhost:8443) is refused")
  endif()
  # The Maintainer field and the changelog's sign-off line both take "Name <address>".
  if(NOT ORVELL_PACKAGE_CONTACT MATCHES "^[^<>]*[^<> ] <[^<>@ ]+@[^<> ]+>$")
    message(FATAL_ERROR "ORVELL_PACKAGE: ORVELL_PACKAGE_CONTACT must be \"Name <address>\", "
                        "not \"${ORVELL_PACKAGE_CONTACT}\"")
  endif()
  if(NOT ORVELL_TRUST_CERT STREQUAL "")
    message(FATAL_ERROR "ORVELL_PACKAGE: ORVELL_TRUST_CERT is for the demo and the tests only; "
                        "a package trusts the system's certificate authorities alone (leave it empty)")
  endif()

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME orvell)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_VENDOR "Orvell")
  set(CPACK_PACKAGE_CONTACT "${ORVELL_PACKAGE_CONTACT}")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop shell of a web-based show-control application")
  # Debian's extended description: lines of at most 80 characters (lintian), an empty line between
  # paragraphs. The server's name stands alone on its line, so any host keeps the others in bounds.
  set(CPACK_PACKAGE_DESCRIPTION "Orvell runs a web-based show-control application in its own window and
gives its pages what a browser cannot: MIDI from and to every device, UDP and
Art-Net sockets, capture of chosen audio input channels, stage windows on other
displays and keep-awake during a show.

This build belongs to the application served from
https://${ORVELL_HOST}/cue/")
  string(REPLACE "\n" ";" description_lines "${CPACK_PACKAGE_DESCRIPTION}")
  foreach(line IN LISTS description_lines)
    string(LENGTH "${line}" length)
    if(length GREATER 79)
      message(FATAL_ERROR "ORVELL_PACKAGE: the package description's line \"${line}\" is longer than "
                          "Debian allows (79 characters after the leading space); is ORVELL_HOST right?")
    endif()
  endforeach()
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION sound)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${ORVELL_HOST}/cue/")
  # Libraries the executable links come from dpkg-shlibdeps; what is loaded at run time without being
  # linked is named here: TLS for the web engine and libsoup (glib-networking), and the GStreamer plugins
  # that play a show's media from opened files (the format table of docs/MANUAL.md): MP4/MOV, WAV, WebM/Matroska, Ogg
  # and MP3 (base, good), MPEG-TS, AIFF and the AV1 decoder (bad), H.264, HEVC, ProRes and AAC decoders
  # (libav); and the web engine's sandbox for page processes (bubblewrap, with xdg-dbus-proxy for their
  # session bus).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "glib-networking, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-libav, bubblewrap, xdg-dbus-proxy")
  # The interface texts are Korean; the application's pages use colour emoji. Media sound goes to the
  # desktop's sound server.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
      "fonts-nanum | fonts-noto-cjk, fonts-noto-color-emoji, gstreamer1.0-pulseaudio | gstreamer1.0-pipewire")
  set(CPACK_STRIP_FILES ON)
  # Debug symbols go nowhere: a Release build has none to keep (no -g), so no -dbgsym package is made.
  # The objects bind every symbol at load time, so that the whole relocation table can be read-only after
  # it (Debian's "bindnow" hardening).
  target_link_options(orvell PRIVATE -Wl,-z,relro -Wl,-z,now)
  target_link_options(page_callbacks PRIVATE -Wl,-z,relro -Wl,-z,now)
  include(CPack)
endif()
