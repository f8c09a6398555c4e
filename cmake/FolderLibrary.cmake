include(${CMAKE_CURRENT_LIST_DIR}/LayerOrder.cmake)

# Three quarters of a folder source's compile time went into parsing Qt's
# headers: the ones most files include are parsed once, for this anchor with
# the folder libraries' own flags, and every folder library reuses them.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/folder_pch_anchor.cpp
     CONTENT "// Anchors the folder libraries' precompiled headers.\n")
add_library(tavrel_folder_pch OBJECT ${CMAKE_BINARY_DIR}/folder_pch_anchor.cpp)
set_target_properties(tavrel_folder_pch PROPERTIES AUTOMOC OFF AUTOUIC OFF POSITION_INDEPENDENT_CODE ON)
target_link_libraries(tavrel_folder_pch PRIVATE tavrel_dependencies)
target_compile_options(tavrel_folder_pch PRIVATE -Wall -Wextra)
target_precompile_headers(tavrel_folder_pch PRIVATE
    <QtCore/QObject> <QtCore/QString> <QtCore/QByteArray> <QtCore/QList> <QtCore/QHash>
    <QtCore/QVariant> <QtCore/QDir> <QtCore/QFile> <QtCore/QTimer> <QtCore/QPointer>
    <QtCore/QJsonObject> <QtCore/QJsonDocument> <QtCore/QJsonArray> <QtCore/QMutex>
    <QtCore/QUrl> <QtCore/QDateTime> <QtCore/QThread> <QtCore/QRegularExpression>
    <QtNetwork/QHostAddress> <QtNetwork/QNetworkAccessManager> <QtNetwork/QNetworkReply>
    <QtGui/QImage> <QtQml/qqmlregistration.h>
    <algorithm> <atomic> <functional> <memory> <optional> <vector>)

# tavrel_folder_library(<folder> SOURCES <file>... [RESOURCES <file>...])
#
# Builds <folder>/ as the shared library tavrel_<folder>, linked with the
# folder just below it (and through it with every lower one), never with one
# above. Call it from the folder's own CMakeLists.txt; files are relative to
# that folder. RESOURCES are compiled in at ":/<folder>/<file>".
function(tavrel_folder_library folder)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;RESOURCES")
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
        target_link_libraries(${target} INTERFACE ${below} tavrel_dependencies)
        return()
    endif()

    qt_add_library(${target} SHARED ${arg_SOURCES})
    target_link_libraries(${target} PUBLIC ${below} tavrel_dependencies)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    target_precompile_headers(${target} REUSE_FROM tavrel_folder_pch)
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
