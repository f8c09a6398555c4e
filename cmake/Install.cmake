# Installation and the Debian package.
#
#   cmake --install build --prefix P
#
# lays the application out as a Linux desktop expects it: P/bin/tavrelstream;
# its own libraries in P/lib/tavrelstream (nothing else links them, so they
# stay out of the system's library folder); the desktop entry, the icon in
# the hicolor theme, the AppStream metadata, the manual page and the
# licence and change log under P/share. The QML modules
# Tavrel.Backend and Tavrel.App are compiled into tavrelbackend and tavrelapp,
# whose resources the program imports them from, so no QML file is installed.
# Every installed program and library finds the others relative to itself
# ($ORIGIN): the prefix may be anywhere and may be moved.
#
#   cd build && cpack -G DEB
#
# makes tavrelstream_<version>_<arch>.deb for /usr, depending on the packages
# that scripts/packages.txt marks "# runtime".

# Installing and packing take what is built and build nothing themselves:
# otherwise cpack would first build the hundred test programs as well.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(TAVREL_APP_ID org.tavrel.TavrelStream)
set(TAVREL_INSTALL_LIBDIR lib/tavrelstream)

set(installed_libraries tavrelbackend tavrelapp)
foreach(folder IN LISTS TAVREL_LAYER_ORDER)
    get_target_property(type tavrel_${folder} TYPE)
    if(type STREQUAL "SHARED_LIBRARY")
        list(APPEND installed_libraries tavrel_${folder})
    endif()
endforeach()
# The build tree keeps its absolute paths; install rewrites them.
set_target_properties(${installed_libraries} PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(tavrelstream PROPERTIES INSTALL_RPATH "$ORIGIN/../${TAVREL_INSTALL_LIBDIR}")

install(TARGETS tavrelstream RUNTIME DESTINATION bin)
install(TARGETS ${installed_libraries} LIBRARY DESTINATION ${TAVREL_INSTALL_LIBDIR})
install(FILES assets/linux/${TAVREL_APP_ID}.desktop DESTINATION share/applications)
install(FILES assets/linux/${TAVREL_APP_ID}.metainfo.xml DESTINATION share/metainfo)
install(DIRECTORY assets/linux/hicolor DESTINATION share/icons)

# The manual page and the change log are compressed as Debian wants them
# (gzip -9, no name or time stamp inside). The manual page is written by the
# program's own switch table at build time, so it cannot differ from
# "tavrelstream --help".
set(TAVREL_PACKAGE_FILES ${CMAKE_BINARY_DIR}/package-files)
add_executable(tavrel_writemanpage app/writemanpage.cpp)
target_link_libraries(tavrel_writemanpage PRIVATE tavrel_app)
add_custom_command(OUTPUT ${TAVREL_PACKAGE_FILES}/tavrelstream.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TAVREL_PACKAGE_FILES}
    COMMAND tavrel_writemanpage ${TAVREL_PACKAGE_FILES}/tavrelstream.1
    COMMAND gzip -9nf ${TAVREL_PACKAGE_FILES}/tavrelstream.1
    DEPENDS tavrel_writemanpage
    COMMENT "Writing the manual page tavrelstream(1)"
    VERBATIM)
# The change log's newest entry is the version being built.
file(STRINGS assets/linux/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^tavrelstream \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "assets/linux/changelog has no entry for version ${PROJECT_VERSION} at the top")
endif()
add_custom_command(OUTPUT ${TAVREL_PACKAGE_FILES}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TAVREL_PACKAGE_FILES}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/assets/linux/changelog ${TAVREL_PACKAGE_FILES}/changelog
    COMMAND gzip -9nf ${TAVREL_PACKAGE_FILES}/changelog
    DEPENDS ${CMAKE_SOURCE_DIR}/assets/linux/changelog
    COMMENT "Compressing the change log"
    VERBATIM)
add_custom_target(tavrel_package_files
    DEPENDS ${TAVREL_PACKAGE_FILES}/tavrelstream.1.gz ${TAVREL_PACKAGE_FILES}/changelog.gz)
# Built with the program: installing and packing build nothing themselves.
add_dependencies(tavrelstream tavrel_package_files)
install(FILES ${TAVREL_PACKAGE_FILES}/tavrelstream.1.gz DESTINATION share/man/man1)
# A package whose version has no Debian revision is a native one: its change
# log is changelog.gz (not changelog.Debian.gz).
install(FILES ${TAVREL_PACKAGE_FILES}/changelog.gz assets/linux/copyright DESTINATION share/doc/tavrelstream)
# The sign-in guides: "Connect" without a client id names the installed one.
install(FILES docs/twitch.md docs/youtube.md DESTINATION share/doc/tavrelstream)

# The package's dependencies: each line of scripts/packages.txt marked
# "# runtime" names a package the installed program needs, either itself or,
# after "runtime:", the packages it stands for at run time (a development
# package's libraries).
file(STRINGS ${CMAKE_SOURCE_DIR}/scripts/packages.txt package_lines REGEX "^[^#]+#[ \t]*runtime")
set(runtime_packages)
foreach(line IN LISTS package_lines)
    if(line MATCHES "^([^ \t#]+)[ \t]*#[ \t]*runtime[ \t]*(:(.*))?$")
        if(CMAKE_MATCH_2)
            separate_arguments(named UNIX_COMMAND "${CMAKE_MATCH_3}")
            list(APPEND runtime_packages ${named})
        else()
            list(APPEND runtime_packages ${CMAKE_MATCH_1})
        endif()
    else()
        message(FATAL_ERROR "scripts/packages.txt: cannot read the runtime mark of \"${line}\"")
    endif()
endforeach()
list(REMOVE_DUPLICATES runtime_packages)
list(JOIN runtime_packages ", " CPACK_DEBIAN_PACKAGE_DEPENDS)

set(CPACK_PACKAGE_NAME tavrelstream)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Broadcast your screen live from an X11 or Wayland desktop")
set(CPACK_PACKAGE_CONTACT "TavrelStream developers <tavrelstream@example.org>")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
# The summary above is the package's synopsis, this its longer text.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "TavrelStream captures a monitor of an X11 session, or of a Wayland session
through the desktop portal and PipeWire, the sound the computer plays and a
microphone, and delivers the composed picture live to browsers on the local
network, to Twitch and to YouTube. Recordings and saved instant replays hold
the picture only.")
# What a Wayland session needs: the desktop portal with the back end of the
# user's desktop shares the screen, XWayland shows the window, and Qt's
# Wayland platform is there for a session that asks for it. An X11 session
# needs none of them, so they are recommended, not required.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "xdg-desktop-portal, xdg-desktop-portal-gnome | xdg-desktop-portal-kde | xdg-desktop-portal-wlr, xwayland, qt6-wayland")
include(CPack)
