# Installation and the Debian package.
#
#   cmake --install build --prefix P
#
# lays the application out as a Linux desktop expects it: P/bin/tavrelstream;
# its own libraries in P/lib/tavrelstream (nothing else links them, so they
# stay out of the system's library folder); the desktop entry, the icon in
# the hicolor theme and the AppStream metadata under P/share. The QML modules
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
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Broadcast your screen live from an X11 desktop")
set(CPACK_PACKAGE_CONTACT "TavrelStream developers")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
# The summary above is the package's synopsis, this its longer text.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "TavrelStream captures a monitor of an X11 session, the sound the computer
plays and a microphone, and delivers the composed picture live to browsers
on the local network, to Twitch and to YouTube. Recordings and saved
instant replays hold the picture only.")
include(CPack)
