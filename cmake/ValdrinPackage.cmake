# Install layout and the Debian package (cpack -G DEB).
#   /usr/bin/valdrin                        the tool
#   /usr/lib/<multiarch>/valdrin/           its three libraries, found through the RUNPATH
#   /usr/share/valdrin/                     help page and a commented example valdrin.ini
#   /usr/share/applications, icons/hicolor  desktop entry and icon
#   /usr/share/doc/valdrin/                 copyright, changelog.Debian.gz
# The reference service stays out of the package: it is a development and
# test stand-in for an organisation's certificate service, not something a
# certificate holder's desktop needs.
include(GNUInstallDirs)

if(NOT TARGET valdrin)
  return()
endif()

# The libraries are the tool's own, with no stable interface for others: a
# folder of the package's under the library folder (/usr/lib/<multiarch>/valdrin),
# outside the linker's search path. CPack adds ldconfig calls, useless here,
# for libraries right under /usr/lib or in a folder of it.
set(VALDRIN_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/valdrin)
set(VALDRIN_SHARE_DIR ${CMAKE_INSTALL_DATADIR}/valdrin)
set(packaging ${CMAKE_SOURCE_DIR}/packaging)

# Relative to the executable, so that an unpacked tree (dpkg -x) runs as the
# installed one does.
file(RELATIVE_PATH rpath_from_bin ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${VALDRIN_PRIVATE_LIBDIR})
set_target_properties(valdrin PROPERTIES INSTALL_RPATH "$ORIGIN/${rpath_from_bin}")

install(TARGETS valdrin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS valdrin_service_client valdrin_key_store valdrin_usb_token
        LIBRARY DESTINATION ${VALDRIN_PRIVATE_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/app/help/valdrinhelp.html ${packaging}/valdrin.ini
        DESTINATION ${VALDRIN_SHARE_DIR})
install(FILES ${packaging}/valdrin.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/app/resources/valdrin.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/64x64/apps)
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/valdrin)  # the package's name, not the project's
install(FILES ${packaging}/copyright DESTINATION ${doc_dir})

# changelog.Debian.gz: gzip -9n keeps the package reproducible. The entry's
# version must be the package's: upstream version, Debian revision.
set(changelog ${packaging}/changelog)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
file(STRINGS ${changelog} changelog_head LIMIT_COUNT 1)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(deb_version ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
if(NOT changelog_head MATCHES "^valdrin \\(${deb_version}\\) ")
  message(FATAL_ERROR "packaging/changelog: the first entry is not version ${deb_version}")
endif()
find_program(VALDRIN_GZIP gzip REQUIRED)
set(changelog_gz ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
execute_process(COMMAND ${VALDRIN_GZIP} -9nc ${changelog} OUTPUT_FILE ${changelog_gz}
                COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${changelog_gz} DESTINATION ${doc_dir})
set(manual_gz ${CMAKE_BINARY_DIR}/packaging/valdrin.1.gz)
execute_process(COMMAND ${VALDRIN_GZIP} -9nc ${packaging}/valdrin.1 OUTPUT_FILE ${manual_gz}
                COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${packaging}/valdrin.1)
install(FILES ${manual_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_PACKAGE_NAME valdrin)
set(CPACK_PACKAGE_VENDOR "Valdrin maintainers")
set(CPACK_PACKAGE_CONTACT "Valdrin maintainers <maintainers@users.noreply.c-seed-4f9069dd.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "maintain a certificate on a USB key with a certificate service")
set(CPACK_PACKAGE_DESCRIPTION
    "Valdrin is a small desktop tool with which the holder of a certificate kept
on a USB key (a PKCS#11 token) maintains it together with a remote
certificate service: renewal, change, unlock of the user PIN and query of
the certificate's details, from one window whose status log reports every
step. Tokens are found through the PKCS#11 modules registered with p11-kit.")
set(CPACK_STRIP_FILES ON)  # unstripped binaries are an error in a Debian package
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Relative to the staging root, where dpkg-shlibdeps runs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_INSTALL_PREFIX}/${VALDRIN_PRIVATE_LIBDIR})
list(TRANSFORM CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS REPLACE "^/" "")
# The key store loads p11-kit's proxy module at run time, so dpkg-shlibdeps
# cannot see it; without it no token is listed.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "p11-kit-modules")
# p11-kit registers token modules; xdg-open opens the help page; the window's
# texts are Chinese.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "p11-kit, xdg-utils, fonts-wqy-microhei | fonts-noto-cjk")
# Modules for real smart cards, and a software token to try the tool with.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "opensc, softhsm2")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # valdrin_<version>_<arch>.deb
include(CPack)
