# The shipped files are hardened as Debian hardens its packages
# (cmake/Hardening.cmake): every flag that dpkg-buildflags adds for
# DEB_BUILD_MAINT_OPTIONS=hardening=+all, against hardening=-all, to
# CXXFLAGS, CPPFLAGS or LDFLAGS is one the build uses too. A Debian release
# whose dpkg hardens further fails here until the build follows.
#
#   cmake -DCOMPILE_FLAGS=<flags> -DDEFINITIONS=<names> -DLINK_FLAGS=<flags>
#         -P tests/cmake/tst_hardeningflags.cmake
# (each a text of words separated by blanks)
cmake_minimum_required(VERSION 3.25)

find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT DPKG_BUILDFLAGS)
    message(FATAL_ERROR "dpkg-buildflags (package dpkg-dev) is missing")
endif()

separate_arguments(compile_flags UNIX_COMMAND "${COMPILE_FLAGS}")
separate_arguments(link_flags UNIX_COMMAND "${LINK_FLAGS}")
separate_arguments(definitions UNIX_COMMAND "${DEFINITIONS}")
set(ours ${compile_flags} ${link_flags})
foreach(definition IN LISTS definitions)
    list(APPEND ours -D${definition})
endforeach()
list(LENGTH ours count)
if(count LESS 5)
    message(FATAL_ERROR "the build names too few hardening flags: ${ours}")
endif()

# The flags of one variable for one choice of hardening, as a list.
function(debian_flags variable hardening out)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=${hardening}
                            ${DPKG_BUILDFLAGS} --get ${variable}
                    OUTPUT_VARIABLE text OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "dpkg-buildflags --get ${variable} failed")
    endif()
    separate_arguments(flags UNIX_COMMAND "${text}")
    set(${out} ${flags} PARENT_SCOPE)
endfunction()

set(missing)
set(hardening_flags)
foreach(variable IN ITEMS CXXFLAGS CPPFLAGS LDFLAGS)
    debian_flags(${variable} +all all_on)
    debian_flags(${variable} -all all_off)
    foreach(flag IN LISTS all_on)
        list(FIND all_off "${flag}" plain)
        if(plain GREATER_EQUAL 0)
            continue()
        endif()
        list(APPEND hardening_flags ${flag})
        list(FIND ours "${flag}" found)
        if(found LESS 0)
            list(APPEND missing "${variable}: ${flag}")
        endif()
    endforeach()
endforeach()
if(NOT hardening_flags)
    message(FATAL_ERROR "dpkg-buildflags gave no hardening flag at all")
endif()
if(missing)
    list(JOIN missing "\n  " text)
    message(FATAL_ERROR "Debian's hardening flags that the build does not use:\n  ${text}")
endif()
message(STATUS "all ${hardening_flags} are used")
