# What `cmake --install` puts in place on a Debian system beyond the programs'
# own rules, and the .deb that `cpack` (`make package`) makes of it.
include(GNUInstallDirs)

set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(packaging_out ${PROJECT_BINARY_DIR}/packaging)
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${PROJECT_NAME})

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
install(FILES ${packaging_out}/changelog.gz ${packaging_dir}/debian/copyright
  DESTINATION ${doc_dir})

set(metainfo ${packaging_out}/app.tovik.desktop.metainfo.xml)
if(TARGET tovik)
  tovik_gzip(${packaging_out}/man/tovik.1 ${packaging_out}/tovik.1)
  list(APPEND generated ${packaging_out}/tovik.1.gz)
  install(FILES ${packaging_out}/tovik.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # Software centres read the desktop program's description from here.
  add_custom_command(
    OUTPUT ${metainfo}
    COMMAND ${packaging_dir}/appstream/make-metainfo ${packaging_dir}/debian/changelog
      ${packaging_dir}/appstream/app.tovik.desktop.metainfo.xml.in ${PROJECT_VERSION} ${metainfo}
    DEPENDS ${packaging_dir}/appstream/make-metainfo ${packaging_dir}/debian/changelog
      ${packaging_dir}/appstream/app.tovik.desktop.metainfo.xml.in
    VERBATIM)
  list(APPEND generated ${metainfo})
  install(FILES ${metainfo} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
endif()
if(TARGET tovik_server)
  tovik_gzip(${packaging_out}/man/tovik-server.1 ${packaging_out}/tovik-server.1)
  list(APPEND generated ${packaging_out}/tovik-server.1.gz)
  install(TARGETS tovik_server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${packaging_out}/tovik-server.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${packaging_dir}/systemd/tovik-server.service
    DESTINATION lib/systemd/system)
  # An example for /etc/tovik-server/environment, not that file itself: the
  # unit reads it only if the administrator makes it.
  install(FILES ${packaging_dir}/systemd/tovik-server.environment
    DESTINATION ${doc_dir}/examples)
endif()
add_custom_target(tovik_packaging_files ALL DEPENDS ${generated})

if(BUILD_TESTING)
  add_test(NAME packaging_versions
    COMMAND ${packaging_dir}/tests/versions ${PROJECT_VERSION} ${packaging_out}/man)
  set_tests_properties(packaging_versions PROPERTIES LABELS packaging)
  if(TARGET tovik_server)
    add_test(NAME packaging_server_options
      COMMAND ${packaging_dir}/tests/man-options $<TARGET_FILE:tovik_server>
        ${packaging_out}/man/tovik-server.1)
    set_tests_properties(packaging_server_options PROPERTIES LABELS packaging)
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR tovik)
set(CPACK_PACKAGE_CONTACT "TOVIK developers <team@tovik.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "connected workspace for one person")
set(CPACK_PACKAGE_DESCRIPTION
  "TOVIK gives one person a connected workspace: a local account, named\n"
  "workspaces with a role each, a quick-access list per workspace and a feed of\n"
  "recent activity, kept in one SQLite file.\n"
  "\n"
  "The package holds the desktop program (tovik, a GTK window with an embedded\n"
  "web view) and the browser-mode server (tovik-server) with a systemd service\n"
  "for it.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps works the dependencies out from the linked libraries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What dh_installsystemd would add for the unit (packaging/debian/postinst).
if(TARGET tovik_server)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${packaging_dir}/debian/postinst ${packaging_dir}/debian/prerm ${packaging_dir}/debian/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
include(CPack)
