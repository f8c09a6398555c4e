include(${CMAKE_CURRENT_LIST_DIR}/LayerOrder.cmake)
# tavrel_harden: Debian's hardening flags for what the package ships.
include(${CMAKE_CURRENT_LIST_DIR}/Hardening.cmake)
# The check scripts beside this file.
set(TAVREL_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# What every folder library has: the repository's root as the one include
# directory, Qt Core, and no source location in our own messages (Qt's
# modules still add theirs). Everything else a folder names itself.
add_library(tavrel_folder_base INTERFACE)
target_include_directories(tavrel_folder_base INTERFACE ${CMAKE_SOURCE_DIR})
target_compile_definitions(tavrel_folder_base INTERFACE QT_NO_MESSAGELOGCONTEXT
    # libpulse (host/) asks for _REENTRANT; a precompiled header made without
    # it is refused where it is defined, so every folder defines it.
    _REENTRANT)
target_link_libraries(tavrel_folder_base INTERFACE Qt6::Core)

# Three quarters of a folder source's compile time went into parsing Qt's
# headers: the ones most files include are parsed once, for an anchor with
# the folder libraries' own flags, and the folder libraries reuse them. A
# folder reuses only an anchor whose Qt modules it links itself: "core" has
# Qt Core and Network (core/, host/, actions/), "gui" adds Gui and Qml (the
# other folders, from capture/ up, whose headers show both).
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/folder_pch_anchor.cpp
     CONTENT "// Anchors the folder libraries' precompiled headers.\n")
function(tavrel_folder_pch name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LIBRARIES;HEADERS")
    add_library(tavrel_folder_pch_${name} OBJECT ${CMAKE_BINARY_DIR}/folder_pch_anchor.cpp)
    set_target_properties(tavrel_folder_pch_${name} PROPERTIES
        AUTOMOC OFF AUTOUIC OFF POSITION_INDEPENDENT_CODE ON)
    target_link_libraries(tavrel_folder_pch_${name} PRIVATE tavrel_folder_base ${arg_LIBRARIES})
    target_compile_options(tavrel_folder_pch_${name} PRIVATE -Wall -Wextra)
    tavrel_harden(tavrel_folder_pch_${name})
    target_precompile_headers(tavrel_folder_pch_${name} PRIVATE ${arg_HEADERS})
endfunction()
set(TAVREL_PCH_CORE_HEADERS
    <QtCore/QObject> <QtCore/QString> <QtCore/QByteArray> <QtCore/QList> <QtCore/QHash>
    <QtCore/QVariant> <QtCore/QDir> <QtCore/QFile> <QtCore/QTimer> <QtCore/QPointer>
    <QtCore/QJsonObject> <QtCore/QJsonDocument> <QtCore/QJsonArray> <QtCore/QMutex>
    <QtCore/QUrl> <QtCore/QDateTime> <QtCore/QThread> <QtCore/QRegularExpression>
    <QtNetwork/QHostAddress> <QtNetwork/QNetworkAccessManager> <QtNetwork/QNetworkReply>
    <algorithm> <atomic> <functional> <memory> <optional> <vector>)
tavrel_folder_pch(core LIBRARIES Qt6::Network HEADERS ${TAVREL_PCH_CORE_HEADERS})
tavrel_folder_pch(gui LIBRARIES Qt6::Network Qt6::Gui Qt6::Qml
    HEADERS ${TAVREL_PCH_CORE_HEADERS} <QtGui/QImage> <QtQml/qqmlregistration.h>)

# tavrel_folder_library(<folder> SOURCES <file>... [RESOURCES <file>...]
#                       [PUBLIC_FOLDERS <folder>...] [PRIVATE_FOLDERS <folder>...]
#                       [PUBLIC_LIBRARIES <lib>...] [PRIVATE_LIBRARIES <lib>...]
#                       [PRECOMPILED core|gui])
#
# Builds <folder>/ as the shared library tavrel_<folder>. Call it from the
# folder's own CMakeLists.txt; files are relative to that folder. RESOURCES
# are compiled in at ":/<folder>/<file>".
#
# It links the folders of ours that its files include and no other, each
# below it in TAVREL_LAYER_ORDER: PUBLIC_FOLDERS those its headers include
# (a folder that includes such a header links them too), PRIVATE_FOLDERS
# those only its sources do, each list bottom first (the include directories
# then keep one order). Naming a folder that is not below stops the
# configuration; the build stops when the files include a folder not named,
# a header includes one named private, or a named folder is not included
# (cmake/CheckLayers.cmake). A link to a folder library added by hand,
# outside these lists, stops the configuration too.
#
# The outside libraries are likewise the ones the folder's own files use:
# PUBLIC_LIBRARIES those its headers include, PRIVATE_LIBRARIES those only its
# sources do. PRECOMPILED names the precompiled headers it reuses (default gui).
function(tavrel_folder_library folder)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "PRECOMPILED"
        "SOURCES;RESOURCES;PUBLIC_FOLDERS;PRIVATE_FOLDERS;PUBLIC_LIBRARIES;PRIVATE_LIBRARIES")
    if(NOT arg_PRECOMPILED)
        set(arg_PRECOMPILED gui)
    endif()
    set(target tavrel_${folder})
    list(FIND TAVREL_LAYER_ORDER ${folder} rank)
    if(rank LESS 0)
        message(FATAL_ERROR "${folder} is not in TAVREL_LAYER_ORDER (cmake/LayerOrder.cmake)")
    endif()
    tavrel_folder_use_errors(naming_errors ${folder} ${arg_PUBLIC_FOLDERS} ${arg_PRIVATE_FOLDERS})
    if(naming_errors)
        list(JOIN naming_errors "\n  " naming_text)
        message(FATAL_ERROR "${folder}/CMakeLists.txt names folders it may not use:\n  ${naming_text}")
    endif()
    set(public_targets)
    foreach(used IN LISTS arg_PUBLIC_FOLDERS)
        list(APPEND public_targets tavrel_${used})
    endforeach()
    set(private_targets)
    foreach(used IN LISTS arg_PRIVATE_FOLDERS)
        list(APPEND private_targets tavrel_${used})
    endforeach()

    # A folder with nothing in it yet has nothing to link privately.
    if(NOT arg_SOURCES)
        add_library(${target} INTERFACE)
        target_link_libraries(${target} INTERFACE ${public_targets} tavrel_folder_base ${arg_PUBLIC_LIBRARIES})
        set_target_properties(${target} PROPERTIES TAVREL_FOLDERS "${arg_PUBLIC_FOLDERS}")
        return()
    endif()

    qt_add_library(${target} SHARED ${arg_SOURCES})
    target_link_libraries(${target} PUBLIC ${public_targets} tavrel_folder_base ${arg_PUBLIC_LIBRARIES})
    target_link_libraries(${target} PRIVATE ${private_targets} ${arg_PRIVATE_LIBRARIES})
    # What tavrel_check_folder_links compares the links with.
    set_target_properties(${target} PROPERTIES
        TAVREL_FOLDERS "${arg_PUBLIC_FOLDERS};${arg_PRIVATE_FOLDERS}")
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    tavrel_harden(${target})
    target_precompile_headers(${target} REUSE_FROM tavrel_folder_pch_${arg_PRECOMPILED})
    if(arg_RESOURCES)
        qt_add_resources(${target} ${target}_resources
            PREFIX "/" BASE ${CMAKE_SOURCE_DIR}
            FILES ${arg_RESOURCES})
    endif()

    # A symbol taken from a folder it does not link fails this library's link.
    target_link_options(${target} PRIVATE -Wl,--no-undefined)

    # The layering check runs again whenever one of the folder's files
    # changes, and when the folders it names do (they are in its command).
    set(relative_sources)
    foreach(src IN LISTS arg_SOURCES)
        list(APPEND relative_sources ${folder}/${src})
    endforeach()
    list(JOIN arg_PUBLIC_FOLDERS "," public_text)
    list(JOIN arg_PRIVATE_FOLDERS "," private_text)
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}_layers.stamp)
    add_custom_command(OUTPUT ${stamp}
        COMMAND ${CMAKE_COMMAND} -DFOLDER=${folder} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DSTAMP=${stamp}
                -DPUBLIC_FOLDERS=${public_text} -DPRIVATE_FOLDERS=${private_text}
                -P ${TAVREL_CMAKE_DIR}/CheckLayers.cmake ${relative_sources}
        DEPENDS ${arg_SOURCES} ${TAVREL_CMAKE_DIR}/CheckLayers.cmake ${TAVREL_CMAKE_DIR}/LayerOrder.cmake
        COMMENT "Checking that ${folder}/ includes the folders it names, all below it"
        VERBATIM)
    add_custom_target(${target}_layers DEPENDS ${stamp})
    add_dependencies(${target} ${target}_layers)
endfunction()

# Compares every folder library's links to folder libraries with the folders
# it names, once the whole project is read: a target_link_libraries() written
# by hand past tavrel_folder_library would otherwise link what the folder
# does not declare, and no include check would see it.
function(tavrel_check_folder_links)
    set(errors)
    foreach(folder IN LISTS TAVREL_LAYER_ORDER)
        if(NOT TARGET tavrel_${folder})
            continue()
        endif()
        get_target_property(named tavrel_${folder} TAVREL_FOLDERS)
        get_target_property(type tavrel_${folder} TYPE)
        set(links)
        if(NOT type STREQUAL "INTERFACE_LIBRARY")
            get_target_property(links tavrel_${folder} LINK_LIBRARIES)
        endif()
        get_target_property(interface_links tavrel_${folder} INTERFACE_LINK_LIBRARIES)
        foreach(link IN LISTS links interface_links)
            # $<LINK_ONLY:tavrel_x> and the like name a folder library too.
            if(link MATCHES "^(\\$<[A-Z_]+:)?tavrel_([a-z]+)>?$")
                set(linked ${CMAKE_MATCH_2})
                if(linked IN_LIST TAVREL_LAYER_ORDER AND NOT linked IN_LIST named)
                    list(APPEND errors "tavrel_${folder} links tavrel_${linked}, which ${folder}/CMakeLists.txt does not name")
                endif()
            endif()
        endforeach()
    endforeach()
    if(errors)
        list(REMOVE_DUPLICATES errors)
        list(JOIN errors "\n  " errors_text)
        message(FATAL_ERROR "Folder libraries link folders they do not name (cmake/FolderLibrary.cmake):\n  "
            "${errors_text}\nName the folder in PUBLIC_FOLDERS or PRIVATE_FOLDERS instead.")
    endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tavrel_check_folder_links)
