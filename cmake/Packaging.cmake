# What `cmake --install` puts in place on a Debian system beyond the programs'
# own rules, and the two .debs that `cpack` (`make package`) makes of it: one
# per program, each with only the libraries that program links, so a headless
# server needs no GTK or WebKit. Every install rule names its component:
# `desktop` (package tovik) or `server` (package tovik-server).
include(GNUInstallDirs)

set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(packaging_out ${PROJECT_BINARY_DIR}/packaging)
# Each package has its own doc folder, with the copyright and changelog in it.
set(desktop_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/tovik)
set(server_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/tovik-server)

# Man pages and the changelog ship compressed, without a time stamp (gzip -n).
function(tovik_gzip source output)
  add_custom_command(
    OUTPUT ${output}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${output}
    COMMAND gzip -9nf ${output}
    DEPENDS ${source}
    VERBATIM)
endfunction()

# The man pages carry the project's version and the month of the newest
# changelog entry; the changelog's own version is checked against the
# project's by the packaging_versions test.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${packaging_dir}/debian/changelog)
file(STRINGS ${packaging_dir}/debian/changelog trailer REGEX "^ -- " LIMIT_COUNT 1)
if(NOT trailer MATCHES ", [0-9]+ ([A-Z][a-z][a-z]) ([0-9]+) ")
  message(FATAL_ERROR "packaging/debian/changelog: no date in '${trailer}'")
endif()
set(months Jan January Feb February Mar March Apr April May May Jun June Jul July
  Aug August Sep September Oct October Nov November Dec December)
list(FIND months ${CMAKE_MATCH_1} month)
math(EXPR month "${month} + 1")
list(GET months ${month} TOVIK_RELEASE_MONTH)
string(APPEND TOVIK_RELEASE_MONTH " ${CMAKE_MATCH_2}")
foreach(page tovik tovik-server)
  configure_file(${packaging_dir}/man/${page}.1.in ${packaging_out}/man/${page}.1 @ONLY)
endforeach()

set(generated)
tovik_gzip(${packaging_dir}/debian/changelog ${packaging_out}/changelog)
list(APPEND generated ${packaging_out}/changelog.gz)

set(components)
set(metainfo ${packaging_out}/app.tovik.desktop.metainfo.xml)
if(TARGET tovik)
  list(APPEND components desktop)
  install(FILES ${packaging_out}/changelog.gz ${packaging_dir}/debian/copyright
    DESTINATION ${desktop_doc_dir} COMPONENT desktop)
  tovik_gzip(${packaging_out}/man/tovik.1 ${packaging_out}/tovik.1)
  list(APPEND generated ${packaging_out}/tovik.1.gz)
  install(FILES ${packaging_out}/tovik.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT desktop)
  # Software centres read the desktop program's description from here.
  add_custom_command(
    OUTPUT ${metainfo}
    COMMAND ${packaging_dir}/appstream/make-metainfo ${packaging_dir}/debian/changelog
      ${packaging_dir}/appstream/app.tovik.desktop.metainfo.xml.in ${PROJECT_VERSION} ${metainfo}
    DEPENDS ${packaging_dir}/appstream/make-metainfo ${packaging_dir}/debian/changelog
      ${packaging_dir}/appstream/app.tovik.desktop.metainfo.xml.in
    VERBATIM)
  list(APPEND generated ${metainfo})
  install(FILES ${metainfo} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT desktop)
endif()
if(TARGET tovik_server)
  list(APPEND components server)
  install(FILES ${packaging_out}/changelog.gz ${packaging_dir}/debian/copyright
    DESTINATION ${server_doc_dir} COMPONENT server)
  tovik_gzip(${packaging_out}/man/tovik-server.1 ${packaging_out}/tovik-server.1)
  list(APPEND generated ${packaging_out}/tovik-server.1.gz)
  install(TARGETS tovik_server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
  install(FILES ${packaging_out}/tovik-server.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT server)
  # The plain unit, and the template whose instances listen on the port they
  # are named after (several servers on one PostgreSQL database).
  install(FILES ${packaging_dir}/systemd/tovik-server.service
    ${packaging_dir}/systemd/tovik-server@.service
    DESTINATION lib/systemd/system COMPONENT server)
  # An example for /etc/tovik-server/environment, not that file itself: the
  # unit reads it only if the administrator makes it.
  install(FILES ${packaging_dir}/systemd/tovik-server.environment
    DESTINATION ${server_doc_dir}/examples COMPONENT server)
endif()
add_custom_target(tovik_packaging_files ALL DEPENDS ${generated})

if(BUILD_TESTING)
  add_test(NAME packaging_versions
    COMMAND ${packaging_dir}/tests/versions ${PROJECT_VERSION} ${packaging_out}/man)
  set_tests_properties(packaging_versions PROPERTIES LABELS packaging)
  tovik_sanitizers(packaging_versions SANITIZERS address)
  if(TARGET tovik)
    add_test(NAME packaging_desktop_options
      COMMAND ${packaging_dir}/tests/man-options $<TARGET_FILE:tovik>
        ${packaging_out}/man/tovik.1 3)
    # Without a display, as on a machine that has none.
    add_test(NAME packaging_desktop_answers
      COMMAND ${packaging_dir}/tests/desktop-answers $<TARGET_FILE:tovik> ${PROJECT_VERSION})
    set_tests_properties(packaging_desktop_options packaging_desktop_answers
      PROPERTIES LABELS packaging)
  endif()
  if(TARGET tovik_server)
    add_test(NAME packaging_server_options
      COMMAND ${packaging_dir}/tests/man-options $<TARGET_FILE:tovik_server>
        ${packaging_out}/man/tovik-server.1)
    set_tests_properties(packaging_server_options PROPERTIES LABELS packaging)
    add_test(NAME packaging_units
      COMMAND ${packaging_dir}/tests/units $<TARGET_FILE:tovik_server>)
    set_tests_properties(packaging_units PROPERTIES LABELS packaging)
    # The server's program as built, so under AddressSanitizer in its build.
    tovik_sanitizers(packaging_server_options packaging_units SANITIZERS address)
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR tovik)
set(CPACK_PACKAGE_CONTACT "TOVIK developers <team@tovik.app>")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://tovik.app/)
# Each package's description starts with its own summary line; a shared
# summary would be put in front of both.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${components})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps works each package's dependencies out from its own program.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME tovik)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION x11)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SUGGESTS tovik-server)
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION
  "connected workspace for one person\n"
  "TOVIK gives one person a connected workspace: a local account, named\n"
  "workspaces with a role each, a quick-access list per workspace and a feed of\n"
  "recent activity, kept in one SQLite file.\n"
  "\n"
  "This package holds the desktop program: a GTK window with an embedded web\n"
  "view. The browser-mode server is in tovik-server.")
string(JOIN "" CPACK_DEBIAN_DESKTOP_DESCRIPTION ${CPACK_DEBIAN_DESKTOP_DESCRIPTION})

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME tovik-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_SERVER_DESCRIPTION
  "TOVIK workspace server for web browsers\n"
  "TOVIK gives one person a connected workspace: a local account, named\n"
  "workspaces with a role each, a quick-access list per workspace and a feed of\n"
  "recent activity.\n"
  "\n"
  "This package holds the browser-mode server, tovik-server, which serves the\n"
  "same workspace over HTTP from a SQLite file or a PostgreSQL database, with\n"
  "systemd units for one server or several. It needs no desktop.")
string(JOIN "" CPACK_DEBIAN_SERVER_DESCRIPTION ${CPACK_DEBIAN_SERVER_DESCRIPTION})
# What dh_installsystemd would add for the units (packaging/debian/postinst).
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  ${packaging_dir}/debian/postinst ${packaging_dir}/debian/prerm ${packaging_dir}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
