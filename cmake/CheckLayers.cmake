# Fails when a folder's files and the folders its CMakeLists.txt names differ,
# so that a new upward include stops the build before it can close a cycle
# and the folders a library links stay the ones it uses:
#
# - a file includes a file of a folder that is not below it in
#   TAVREL_LAYER_ORDER (or of a place that is no product folder, such as qt/
#   or tests/);
# - a file includes a folder below that the folder does not name;
# - a header includes a folder named private (the folders above that include
#   the header would not link it);
# - a folder named public that no header includes, or named at all that no
#   file includes.
#
#   cmake -DFOLDER=<folder> -DSOURCE_DIR=<repo root> -DSTAMP=<file>
#         [-DPUBLIC_FOLDERS=<folder>,...] [-DPRIVATE_FOLDERS=<folder>,...]
#         -P CheckLayers.cmake <source relative to the root>...
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/LayerOrder.cmake)

list(FIND TAVREL_LAYER_ORDER "${FOLDER}" own_rank)
if(own_rank LESS 0)
    message(FATAL_ERROR "${FOLDER} is not in TAVREL_LAYER_ORDER (cmake/LayerOrder.cmake)")
endif()
# Commas, not semicolons: the lists pass through the build tool's command line.
string(REPLACE "," ";" public_folders "${PUBLIC_FOLDERS}")
string(REPLACE "," ";" private_folders "${PRIVATE_FOLDERS}")
list(FILTER public_folders EXCLUDE REGEX "^$")
list(FILTER private_folders EXCLUDE REGEX "^$")
tavrel_folder_use_errors(naming_errors ${FOLDER} ${public_folders} ${private_folders})
if(naming_errors)
    list(JOIN naming_errors "\n  " naming_text)
    message(FATAL_ERROR "${FOLDER}/CMakeLists.txt names folders it may not use:\n  ${naming_text}")
endif()

set(upward)
set(undeclared)
set(private_in_header)
set(used_by_headers)
set(used_by_any)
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
    # A header is seen by every file that includes it, in whatever folder.
    set(is_header FALSE)
    if(file MATCHES "\\.(h|hpp)$")
        set(is_header TRUE)
    endif()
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
        string(STRIP "${line}" line)
        list(FIND TAVREL_LAYER_ORDER "${target_folder}" target_rank)
        if(target_rank LESS 0 OR target_rank GREATER own_rank)
            list(APPEND upward "  ${file}: ${line}")
            continue()
        endif()
        list(APPEND used_by_any ${target_folder})
        if(is_header)
            list(APPEND used_by_headers ${target_folder})
        endif()
        if(is_header AND target_folder IN_LIST private_folders)
            list(APPEND private_in_header "  ${file}: ${line}")
        elseif(NOT target_folder IN_LIST public_folders AND NOT target_folder IN_LIST private_folders)
            list(APPEND undeclared "  ${file}: ${line}")
        endif()
    endforeach()
endforeach()

set(unused)
foreach(named IN LISTS public_folders)
    if(named IN_LIST used_by_headers)
        continue()
    elseif(named IN_LIST used_by_any)
        list(APPEND unused "  ${named} is named public, but only sources include it: name it in PRIVATE_FOLDERS")
    else()
        list(APPEND unused "  ${named} is named, but no file includes it: leave it out")
    endif()
endforeach()
foreach(named IN LISTS private_folders)
    if(NOT named IN_LIST used_by_any)
        list(APPEND unused "  ${named} is named, but no file includes it: leave it out")
    endif()
endforeach()

set(failures)
if(upward)
    list(JOIN TAVREL_LAYER_ORDER " < " order_text)
    list(JOIN upward "\n" upward_text)
    list(APPEND failures
        "${FOLDER}/ may include only the folders below it (${order_text}):\n"
        "${upward_text}\n"
        "Give the lower folder a small interface it owns and implement it above.\n")
endif()
if(undeclared)
    list(JOIN undeclared "\n" undeclared_text)
    list(APPEND failures
        "${FOLDER}/ includes folders that ${FOLDER}/CMakeLists.txt does not name:\n"
        "${undeclared_text}\n"
        "Name each in PUBLIC_FOLDERS when a header includes it, else in PRIVATE_FOLDERS.\n")
endif()
if(private_in_header)
    list(JOIN private_in_header "\n" private_text)
    list(APPEND failures
        "${FOLDER}/ headers include folders named in PRIVATE_FOLDERS, which the folders "
        "including these headers would not link:\n"
        "${private_text}\n"
        "Name them in PUBLIC_FOLDERS instead.\n")
endif()
if(unused)
    list(JOIN unused "\n" unused_text)
    list(APPEND failures
        "${FOLDER}/CMakeLists.txt names folders that its files do not use that way:\n"
        "${unused_text}\n")
endif()
if(failures)
    string(JOIN "" failures_text ${failures})
    message(FATAL_ERROR "${failures_text}")
endif()
file(TOUCH "${STAMP}")
