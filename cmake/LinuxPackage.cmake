# Install rules and the Debian package (CPack) of the Linux build: ./dev.sh package.
#
#   /usr/lib/torvex/torvex        the program
#   /usr/lib/torvex/core/         where the user puts the cores (none are shipped)
#   /usr/bin/torvex               a relative link to the program, for the menu entry's Exec
#   /usr/share/...                menu entry, icons, AppStream metainfo, manual page, copyright
#
# The program finds its cores beside its real path, so the link in /usr/bin changes nothing there.

# The package carries the program's own version, from the one place the program reads it.
file(READ ${PROJECT_SOURCE_DIR}/src/common/app_version.h app_version_header)
string(REGEX MATCH "kAppBuild = ([0-9]+);" _ "${app_version_header}")
set(TORVEX_APP_BUILD ${CMAKE_MATCH_1})
string(REGEX MATCH "appVersion\\(\\) {[ \n]*return QStringLiteral\\(\"([0-9][0-9.]*)\"\\);" _
             "${app_version_header}")
set(TORVEX_APP_VERSION ${CMAKE_MATCH_1})
if(NOT TORVEX_APP_VERSION OR NOT TORVEX_APP_BUILD)
    message(FATAL_ERROR "cannot read the version and build from src/common/app_version.h")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/common/app_version.h)

# The release date: the date of the commit built, else today.
execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%cs
                OUTPUT_VARIABLE TORVEX_RELEASE_DATE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%cD
                OUTPUT_VARIABLE TORVEX_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT TORVEX_RELEASE_DATE OR NOT TORVEX_RELEASE_DATE_RFC2822)
    string(TIMESTAMP TORVEX_RELEASE_DATE "%Y-%m-%d" UTC)
    string(TIMESTAMP TORVEX_RELEASE_DATE_RFC2822 "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()

# AppStream wants a reverse-DNS id: the provider's domain turned around.
string(REPLACE "." ";" domain_labels "${TORVEX_PROVIDER_DOMAIN}")
list(REVERSE domain_labels)
list(JOIN domain_labels "." TORVEX_APPSTREAM_ID)
string(APPEND TORVEX_APPSTREAM_ID ".torvex")
set(TORVEX_PACKAGE_CONTACT "support@${TORVEX_PROVIDER_DOMAIN}")

set(packaging ${PROJECT_SOURCE_DIR}/packaging/linux)
set(staged ${CMAKE_BINARY_DIR}/package)
configure_file(${packaging}/torvex.metainfo.xml.in ${staged}/${TORVEX_APPSTREAM_ID}.metainfo.xml @ONLY)
configure_file(${packaging}/copyright.in ${staged}/copyright @ONLY)
configure_file(${packaging}/changelog.in ${staged}/changelog @ONLY)
configure_file(${packaging}/torvex.1 ${staged}/torvex.1 COPYONLY)
# Debian keeps the changelog and manual pages compressed, without name or time stamp in them.
foreach(file changelog torvex.1)
    execute_process(COMMAND gzip -9n -c ${staged}/${file} OUTPUT_FILE ${staged}/${file}.gz
                    RESULT_VARIABLE gzip_failed)
    if(gzip_failed)
        message(FATAL_ERROR "gzip ${staged}/${file} failed")
    endif()
endforeach()
file(CREATE_LINK ../lib/torvex/torvex ${staged}/torvex SYMBOLIC)

install(TARGETS torvex RUNTIME DESTINATION lib/torvex)
install(DIRECTORY DESTINATION lib/torvex/core)
install(FILES ${staged}/torvex DESTINATION bin)
install(FILES ${packaging}/torvex.desktop DESTINATION share/applications)
install(DIRECTORY ${CMAKE_BINARY_DIR}/src/assets/hicolor/ DESTINATION share/icons/hicolor)
install(FILES ${staged}/${TORVEX_APPSTREAM_ID}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${staged}/torvex.1.gz DESTINATION share/man/man1)
install(FILES ${staged}/copyright ${staged}/changelog.gz DESTINATION share/doc/torvex)

# `cpack` (and `ninja install`) take only what the rules above name: no need to build the
# stand-ins, tests or benchmarks first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME torvex)
set(CPACK_PACKAGE_VERSION ${TORVEX_APP_VERSION})
set(CPACK_PACKAGE_VENDOR Velmora)
set(CPACK_PACKAGE_CONTACT "Velmora <${TORVEX_PACKAGE_CONTACT}>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${TORVEX_UPDATE_SITE_BASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Velmora <${TORVEX_PACKAGE_CONTACT}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VPN client of the Velmora account service")
# The extended description; CPack puts the summary above it and indents it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "TORVEX routes the whole computer through an encrypted tunnel made by an
external proxy core, with one button. Russian sites, banks and games stay
direct; it picks the best protocol by itself and heals broken connections.

The proxy cores are not part of this package: put them, built for Linux, in
/usr/lib/torvex/core as torvex-core and torvex-xray.")
# The libraries come from what the program links (dpkg-shlibdeps; Debian's Qt packages bring the
# xcb and TLS plugins with them). setcap grants the cores their rights; xdg-open opens links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcap2-bin")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${packaging}/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
