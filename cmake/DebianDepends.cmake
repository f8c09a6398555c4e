# Run by cpack (CPACK_PRE_BUILD_SCRIPTS, cmake/Install.cmake) once the files
# are installed into its staging folder and before the Debian package is
# made: dpkg-shlibdeps (package dpkg-dev) reads what the program and its own
# libraries link, and the packages that Debian's shlibs and symbols files
# name for those libraries, each with the least version the files need, join
# the package's dependencies.
#
# CPack's own CPACK_DEBIAN_PACKAGE_SHLIBDEPS does the same, but it also gives
# the package maintainer scripts that run ldconfig for any library below
# /usr/lib, the program's private folder /usr/lib/tavrelstream included:
# lintian rightly objects (maintscript-calls-ldconfig), and no library of
# ours is in the loader's cache anyway.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()

find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT DPKG_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps (package dpkg-dev) is missing: it gives the package its dependencies")
endif()

set(stage "${CPACK_TEMPORARY_DIRECTORY}")
set(private "${stage}${CPACK_PACKAGING_INSTALL_PREFIX}/lib/tavrelstream")
file(GLOB shipped "${stage}${CPACK_PACKAGING_INSTALL_PREFIX}/bin/tavrelstream" "${private}/*.so")
list(LENGTH shipped count)
if(count LESS 2)
    message(FATAL_ERROR "no program and libraries to read in ${stage}")
endif()

# dpkg-shlibdeps wants a source package's control file, and finds the
# package's own folder by its DEBIAN folder: the libraries found there are
# the package's own and need no dependency. Neither is packed.
file(WRITE "${stage}/debian/control" "")
file(MAKE_DIRECTORY "${stage}/DEBIAN")
execute_process(COMMAND ${DPKG_SHLIBDEPS} -O "-l${private}" ${shipped}
                WORKING_DIRECTORY "${stage}"
                OUTPUT_VARIABLE found ERROR_VARIABLE complaints RESULT_VARIABLE failed
                OUTPUT_STRIP_TRAILING_WHITESPACE)
file(REMOVE_RECURSE "${stage}/debian" "${stage}/DEBIAN")
if(failed OR NOT found MATCHES "^shlibs:Depends=(.+)$")
    message(FATAL_ERROR "dpkg-shlibdeps failed:\n${complaints}${found}")
endif()
if(complaints)
    message(WARNING "dpkg-shlibdeps:\n${complaints}")
endif()
if(CPACK_DEBIAN_PACKAGE_DEPENDS)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}, ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
endif()
