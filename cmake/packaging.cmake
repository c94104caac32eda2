# Installation in the layout of a Linux desktop program, and the Debian package made from it.
#
#   ${prefix}/lib/orvell/Orvell.app/               the bundle, as in the build tree (orvell, Info.json, Resources/)
#   ${prefix}/bin/orvell                           a relative link to the bundle's executable; the program
#                                                  finds its bundle through the resolved executable path
#   ${prefix}/share/applications/app.orvell.Orvell.desktop
#   ${prefix}/share/icons/hicolor/{scalable,128x128}/apps/app.orvell.Orvell.{svg,png}
#   ${prefix}/share/metainfo/app.orvell.Orvell.metainfo.xml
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

# ---- the Debian package (cpack -G DEB in the build tree) ----
if(ORVELL_PACKAGE)
  # A package goes to machines that talk to the real server and trust only the system's authorities.
  if(ORVELL_HOST STREQUAL "" OR ORVELL_HOST STREQUAL "localhost:8443")
    message(FATAL_ERROR "ORVELL_PACKAGE: set -DORVELL_HOST to the application's server; "
                        "a package for the demo host (localhost:8443) is refused")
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
  set(CPACK_PACKAGE_DESCRIPTION "Orvell runs the show-control application served from ${ORVELL_HOST}\n\
in its own window and gives its pages MIDI, UDP and Art-Net sockets, audio input\n\
capture, stage windows on other displays and keep-awake during a show.")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION sound)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${ORVELL_HOST}/cue/")
  # Libraries the executable links come from dpkg-shlibdeps; what is loaded at run time without being
  # linked is named here: TLS for the web engine and libsoup (glib-networking).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "glib-networking")
  # The interface texts are Korean; the application's pages use colour emoji.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-nanum | fonts-noto-cjk, fonts-noto-color-emoji")
  set(CPACK_STRIP_FILES ON)
  # Debug symbols go nowhere: a Release build has none to keep (no -g), so no -dbgsym package is made.
  # The objects bind every symbol at load time, so that the whole relocation table can be read-only after
  # it (Debian's "bindnow" hardening).
  target_link_options(orvell PRIVATE -Wl,-z,relro -Wl,-z,now)
  target_link_options(page_callbacks PRIVATE -Wl,-z,relro -Wl,-z,now)
  include(CPack)
endif()
