include(${CMAKE_CURRENT_LIST_DIR}/LayerOrder.cmake)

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
# Qt Core and Network (core/, host/), "gui" adds Gui and Qml (every folder
# from capture/ up, whose headers show both).
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/folder_pch_anchor.cpp
     CONTENT "// Anchors the folder libraries' precompiled headers.\n")
function(tavrel_folder_pch name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LIBRARIES;HEADERS")
    add_library(tavrel_folder_pch_${name} OBJECT ${CMAKE_BINARY_DIR}/folder_pch_anchor.cpp)
    set_target_properties(tavrel_folder_pch_${name} PROPERTIES
        AUTOMOC OFF AUTOUIC OFF POSITION_INDEPENDENT_CODE ON)
    target_link_libraries(tavrel_folder_pch_${name} PRIVATE tavrel_folder_base ${arg_LIBRARIES})
    target_compile_options(tavrel_folder_pch_${name} PRIVATE -Wall -Wextra)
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
#                       [PUBLIC_LIBRARIES <lib>...] [PRIVATE_LIBRARIES <lib>...]
#                       [PRECOMPILED core|gui])
#
# Builds <folder>/ as the shared library tavrel_<folder>, linked with the
# folder just below it (and through it with every lower one), never with one
# above. Call it from the folder's own CMakeLists.txt; files are relative to
# that folder. RESOURCES are compiled in at ":/<folder>/<file>". The outside
# libraries are the ones the folder's own files use: PUBLIC_LIBRARIES those
# its headers include (the folders above see them too), PRIVATE_LIBRARIES
# those only its sources do. PRECOMPILED names the precompiled headers it
# reuses (default gui).
function(tavrel_folder_library folder)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "PRECOMPILED"
        "SOURCES;RESOURCES;PUBLIC_LIBRARIES;PRIVATE_LIBRARIES")
    if(NOT arg_PRECOMPILED)
        set(arg_PRECOMPILED gui)
    endif()
    set(target tavrel_${folder})
    list(FIND TAVREL_LAYER_ORDER ${folder} rank)
    if(rank LESS 0)
        message(FATAL_ERROR "${folder} is not in TAVREL_LAYER_ORDER (cmake/LayerOrder.cmake)")
    endif()
    set(below)
    if(rank GREATER 0)
        math(EXPR below_rank "${rank} - 1")
        list(GET TAVREL_LAYER_ORDER ${below_rank} below_folder)
        set(below tavrel_${below_folder})
    endif()

    # A folder with nothing in it yet still takes its place in the chain.
    if(NOT arg_SOURCES)
        add_library(${target} INTERFACE)
        target_link_libraries(${target} INTERFACE ${below} tavrel_folder_base ${arg_PUBLIC_LIBRARIES})
        return()
    endif()

    qt_add_library(${target} SHARED ${arg_SOURCES})
    target_link_libraries(${target} PUBLIC ${below} tavrel_folder_base ${arg_PUBLIC_LIBRARIES})
    target_link_libraries(${target} PRIVATE ${arg_PRIVATE_LIBRARIES})
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    target_precompile_headers(${target} REUSE_FROM tavrel_folder_pch_${arg_PRECOMPILED})
    if(arg_RESOURCES)
        qt_add_resources(${target} ${target}_resources
            PREFIX "/" BASE ${CMAKE_SOURCE_DIR}
            FILES ${arg_RESOURCES})
    endif()

    # A symbol taken from a folder above fails this library's link.
    target_link_options(${target} PRIVATE -Wl,--no-undefined)

    # The layering check runs again whenever one of the folder's files changes.
    set(relative_sources)
    foreach(src IN LISTS arg_SOURCES)
        list(APPEND relative_sources ${folder}/${src})
    endforeach()
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}_layers.stamp)
    add_custom_command(OUTPUT ${stamp}
        COMMAND ${CMAKE_COMMAND} -DFOLDER=${folder} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DSTAMP=${stamp}
                -P ${CMAKE_SOURCE_DIR}/cmake/CheckLayers.cmake ${relative_sources}
        DEPENDS ${arg_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/CheckLayers.cmake ${CMAKE_SOURCE_DIR}/cmake/LayerOrder.cmake
        COMMENT "Checking that ${folder}/ includes only the folders below it"
        VERBATIM)
    add_custom_target(${target}_layers DEPENDS ${stamp})
    add_dependencies(${target} ${target}_layers)
endfunction()
