# Makes a self-contained page from its template: every line
# "//@inline <file>" becomes that file (beside the template), with "export "
# taken off the start of its lines, so that a JavaScript module's code runs
# in the page's own script while tests import the module itself. A module
# inlined this way exports its names with "export" at a line's start and
# imports nothing; one that does not fits fails the build.
#
# cmake -DTEMPLATE=<page> -DOUTPUT=<page> -P InlineScripts.cmake
if(NOT TEMPLATE OR NOT OUTPUT)
    message(FATAL_ERROR "usage: cmake -DTEMPLATE=<page> -DOUTPUT=<page> -P InlineScripts.cmake")
endif()
get_filename_component(folder "${TEMPLATE}" DIRECTORY)
file(READ "${TEMPLATE}" page)
string(REGEX MATCHALL "//@inline [A-Za-z0-9_.-]+" markers "${page}")
if(NOT markers)
    message(FATAL_ERROR "${TEMPLATE} names no script to put in")
endif()
foreach(marker IN LISTS markers)
    string(REPLACE "//@inline " "" name "${marker}")
    if(NOT EXISTS "${folder}/${name}")
        message(FATAL_ERROR "${TEMPLATE}: ${folder}/${name} is missing")
    endif()
    file(READ "${folder}/${name}" code)
    if(code MATCHES "(^|\n)[ \t]*import[ \t{*\"']")
        message(FATAL_ERROR "${name} imports: a module put into a page must stand alone")
    endif()
    string(TOLOWER "${code}" lower)
    if(lower MATCHES "</script")
        message(FATAL_ERROR "${name} holds \"</script\", which would end the page's script early")
    endif()
    string(REGEX REPLACE "(^|\n)export " "\\1" code "${code}")
    string(REPLACE "${marker}\n" "${code}" page "${page}")
endforeach()
file(WRITE "${OUTPUT}.new" "${page}")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
