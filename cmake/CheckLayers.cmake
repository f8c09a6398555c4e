# Fails when a source file of one folder includes a file of a folder that is
# not below it in TAVREL_LAYER_ORDER (or of a place that is no product folder,
# such as qt/ or tests/), so that a new upward include stops the build before
# it can close a cycle.
#
#   cmake -DFOLDER=<folder> -DSOURCE_DIR=<repo root> -DSTAMP=<file>
#         -P CheckLayers.cmake <source relative to the root>...
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/LayerOrder.cmake)

list(FIND TAVREL_LAYER_ORDER "${FOLDER}" own_rank)
if(own_rank LESS 0)
    message(FATAL_ERROR "${FOLDER} is not in TAVREL_LAYER_ORDER (cmake/LayerOrder.cmake)")
endif()

set(violations)
# Arguments after the script's name are the files to check.
math(EXPR last_arg "${CMAKE_ARGC} - 1")
set(first_file_arg)
foreach(i RANGE ${last_arg})
    if(CMAKE_ARGV${i} STREQUAL "-P")
        math(EXPR first_file_arg "${i} + 2")
        break()
    endif()
endforeach()
if(first_file_arg GREATER last_arg)
    message(FATAL_ERROR "CheckLayers.cmake: no files to check")
endif()

foreach(i RANGE ${first_file_arg} ${last_arg})
    set(file "${CMAKE_ARGV${i}}")
    file(STRINGS "${SOURCE_DIR}/${file}" include_lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*/")
    foreach(line IN LISTS include_lines)
        string(REGEX MATCH "[\"<]([^\">/]+)/" _ "${line}")
        set(target_folder "${CMAKE_MATCH_1}")
        # <QtCore/qobject.h> and the like: a system header, not one of ours.
        if(line MATCHES "<" AND NOT EXISTS "${SOURCE_DIR}/${target_folder}")
            continue()
        endif()
        if(target_folder STREQUAL FOLDER)
            continue()
        endif()
        list(FIND TAVREL_LAYER_ORDER "${target_folder}" target_rank)
        if(target_rank GREATER_EQUAL 0 AND target_rank LESS own_rank)
            continue()
        endif()
        string(STRIP "${line}" line)
        list(APPEND violations "  ${file}: ${line}")
    endforeach()
endforeach()

if(violations)
    list(JOIN TAVREL_LAYER_ORDER " < " order_text)
    list(JOIN violations "\n" violations_text)
    message(FATAL_ERROR
        "${FOLDER}/ may include only the folders below it (${order_text}):\n"
        "${violations_text}\n"
        "Give the lower folder a small interface it owns and implement it above.")
endif()
file(TOUCH "${STAMP}")
