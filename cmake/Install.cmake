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
# makes tavrelstream_<version>_<arch>.deb for /usr (see its dependencies below).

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
# A stripped install (cpack, cmake --install --strip) also loses the
# compiler's version notes (.comment, .note), as Debian's own packages do:
# strip keeps them, and they only say which compiler built each file.
set(elf_files bin/$<TARGET_FILE_NAME:tavrelstream>)
foreach(library IN LISTS installed_libraries)
    list(APPEND elf_files ${TAVREL_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:${library}>)
endforeach()
install(CODE "
if(CMAKE_INSTALL_DO_STRIP)
    foreach(file IN ITEMS ${elf_files})
        execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
                                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${file}\"
                        RESULT_VARIABLE failed)
        if(failed)
            message(FATAL_ERROR \"objcopy could not remove the notes of \${file}\")
        endif()
    endforeach()
endif()")
install(FILES assets/linux/${TAVREL_APP_ID}.desktop DESTINATION share/applications)
install(FILES assets/linux/${TAVREL_APP_ID}.metainfo.xml DESTINATION share/metainfo)
install(DIRECTORY assets/linux/hicolor DESTINATION share/icons)

# The manual page and the change log are compressed as Debian wants them
# (gzip -9, no name or time stamp inside). The manual page is written by the
# program's own switch table at build time, so it cannot differ from
# "tavrelstream --help".
set(TAVREL_PACKAGE_FILES ${CMAKE_BINARY_DIR}/package-files)
# The change log's newest entry is the version being built; its date is the
# release's, which the manual page and the AppStream metadata carry too.
# An edit of either file configures the build again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    assets/linux/changelog assets/linux/${TAVREL_APP_ID}.metainfo.xml)
file(STRINGS assets/linux/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^tavrelstream \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "assets/linux/changelog has no entry for version ${PROJECT_VERSION} at the top")
endif()
file(STRINGS assets/linux/changelog changelog_trailer REGEX "^ -- " LIMIT_COUNT 1)
if(NOT changelog_trailer MATCHES ">  [A-Z][a-z][a-z], ([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
    message(FATAL_ERROR "assets/linux/changelog: the newest entry's trailer has no date: ${changelog_trailer}")
endif()
set(day ${CMAKE_MATCH_1})
set(year ${CMAKE_MATCH_3})
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND months "${CMAKE_MATCH_2}" month)
if(month LESS 0)
    message(FATAL_ERROR "assets/linux/changelog: no month ${CMAKE_MATCH_2} in the newest entry's date")
endif()
math(EXPR month "${month} + 1")
foreach(part IN ITEMS day month)
    string(LENGTH "${${part}}" digits)
    if(digits EQUAL 1)
        set(${part} "0${${part}}")
    endif()
endforeach()
set(TAVREL_RELEASE_DATE "${year}-${month}-${day}")
file(READ assets/linux/${TAVREL_APP_ID}.metainfo.xml metainfo)
if(NOT metainfo MATCHES "<releases>[ \t\n]*<release version=\"${PROJECT_VERSION}\" date=\"${TAVREL_RELEASE_DATE}\"")
    message(FATAL_ERROR "assets/linux/${TAVREL_APP_ID}.metainfo.xml: the first release is not "
                        "version ${PROJECT_VERSION} of ${TAVREL_RELEASE_DATE}, as the change log says")
endif()
add_executable(tavrel_writemanpage app/writemanpage.cpp)
target_link_libraries(tavrel_writemanpage PRIVATE tavrel_app)
add_custom_command(OUTPUT ${TAVREL_PACKAGE_FILES}/tavrelstream.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TAVREL_PACKAGE_FILES}
    COMMAND tavrel_writemanpage ${TAVREL_PACKAGE_FILES}/tavrelstream.1 ${TAVREL_RELEASE_DATE}
    COMMAND gzip -9nf ${TAVREL_PACKAGE_FILES}/tavrelstream.1
    DEPENDS tavrel_writemanpage
    COMMENT "Writing the manual page tavrelstream(1)"
    VERBATIM)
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
# The manual, every page, so that each link between its pages leads to an
# installed page; among them the sign-in guides, which "Connect" without a
# client id names. A new page is picked up when the build is configured.
file(GLOB manual_pages CONFIGURE_DEPENDS docs/*.md)
install(FILES ${manual_pages} DESTINATION share/doc/tavrelstream)

# The package's dependencies. Those on libraries come from the shipped files
# themselves (cmake/DebianDepends.cmake): dpkg-shlibdeps (package dpkg-dev)
# reads what each program and library links and turns it into the packages,
# with the least versions, that their shlibs and symbols files name (Qt's add
# the ABI packages that pin one Qt release, such as qt6-websockets-abi).
# What no linked library names is listed by hand in scripts/packages.txt:
# each line marked "# runtime" (Qt's platform and image plugins, the QML
# modules, the UI font, Mesa's drivers, libsecret, which QtKeychain loads at
# run time, xdg-utils) is a dependency, each line marked "# recommended" (the
# emoji, CJK and symbol fonts) a recommendation.
file(STRINGS ${CMAKE_SOURCE_DIR}/scripts/packages.txt package_lines REGEX "^[^#]+#[ \t]*(runtime|recommended)")
set(runtime_packages)
set(recommended_packages)
foreach(line IN LISTS package_lines)
    if(NOT line MATCHES "^([^ \t#]+)[ \t]*#[ \t]*(runtime|recommended)[ \t]*$")
        message(FATAL_ERROR "scripts/packages.txt: cannot read the mark of \"${line}\"")
    endif()
    list(APPEND ${CMAKE_MATCH_2}_packages ${CMAKE_MATCH_1})
endforeach()
list(JOIN runtime_packages ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
# The library dependencies are added when cpack has installed the files.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/DebianDepends.cmake)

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
# What a Wayland session needs that TavrelStream cannot bring itself: the
# desktop portal shares the screen, XWayland shows the window, and Qt's
# Wayland platform is there for a session that asks for it. An X11 session
# needs none of them, so they are recommended, not required. The portal's
# back end belongs to the desktop (the GNOME and KDE ones bring their
# desktop's shell with them: a recommended back end would install a whole
# desktop beside the user's), and so do PipeWire and WirePlumber (which
# brings PipeWire's PulseAudio service, taking PulseAudio's place where a
# desktop uses that): a Wayland desktop brings its own, so they are only
# suggested.
list(PREPEND recommended_packages xdg-desktop-portal xwayland qt6-wayland)
list(JOIN recommended_packages ", " CPACK_DEBIAN_PACKAGE_RECOMMENDS)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS
    "xdg-desktop-portal-gnome | xdg-desktop-portal-kde | xdg-desktop-portal-wlr, pipewire, wireplumber")
include(CPack)
