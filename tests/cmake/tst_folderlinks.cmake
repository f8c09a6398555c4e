# The folder libraries link the folders they name, and the build stops where
# the files and the names differ (cmake/FolderLibrary.cmake,
# cmake/CheckLayers.cmake). Each case writes a small project of three
# folders (core, host and capture, in the product's order) that includes the
# real cmake/FolderLibrary.cmake, configures it and runs the folders' include
# checks, and expects it to pass or to stop at a given step with a given
# reason. The cases share one build folder: after the first, configuring
# reuses its cache and takes a fraction of the time.
#
#   cmake -DTAVREL_SOURCE_DIR=<repo root> -DWORK_DIR=<folder to replace>
#         [-DMAKE_PROGRAM=<ninja>] -P tests/cmake/tst_folderlinks.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT TAVREL_SOURCE_DIR OR NOT WORK_DIR)
    message(FATAL_ERROR "usage: cmake -DTAVREL_SOURCE_DIR=<root> -DWORK_DIR=<dir> -P tst_folderlinks.cmake")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
set(failed_cases)

# folderlinks_case(<name> EXPECT pass|configure|build [REASON <regex>]
#                  [HOST <args>] [CAPTURE <args>] [CAPTURE_EXTRA <cmake line>]
#                  [A_H <text>] [A_CPP <text>] [H_CPP <text>])
# HOST and CAPTURE are the folder-naming arguments of their
# tavrel_folder_library() calls; A_H, A_CPP and H_CPP replace the include
# lines of capture/a.h, capture/a.cpp and host/h.cpp.
function(folderlinks_case name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "EXPECT;REASON;CAPTURE_EXTRA;A_H;A_CPP;H_CPP" "HOST;CAPTURE")
    if(NOT DEFINED arg_HOST)
        set(arg_HOST PRIVATE_FOLDERS core)
    endif()
    if(NOT DEFINED arg_H_CPP)
        set(arg_H_CPP "#include \"core/c.h\"")
    endif()
    set(src ${WORK_DIR}/src)
    set(bin ${WORK_DIR}/build)
    file(WRITE ${src}/CMakeLists.txt
        "cmake_minimum_required(VERSION 3.25)\n"
        "project(folderlinks LANGUAGES CXX)\n"
        "find_package(Qt6 REQUIRED COMPONENTS Core Network Gui Qml)\n"
        "include(${TAVREL_SOURCE_DIR}/cmake/FolderLibrary.cmake)\n"
        "add_subdirectory(core)\nadd_subdirectory(host)\nadd_subdirectory(capture)\n")
    file(WRITE ${src}/core/CMakeLists.txt "tavrel_folder_library(core SOURCES c.cpp c.h)\n")
    file(WRITE ${src}/core/c.h "#pragma once\nint coreValue();\n")
    file(WRITE ${src}/core/c.cpp "#include \"core/c.h\"\nint coreValue() { return 1; }\n")
    file(WRITE ${src}/host/CMakeLists.txt "tavrel_folder_library(host SOURCES h.cpp h.h ${arg_HOST})\n")
    file(WRITE ${src}/host/h.h "#pragma once\nint hostValue();\n")
    file(WRITE ${src}/host/h.cpp "#include \"host/h.h\"\n${arg_H_CPP}\nint hostValue() { return 2; }\n")
    file(WRITE ${src}/capture/CMakeLists.txt
        "tavrel_folder_library(capture SOURCES a.cpp a.h ${arg_CAPTURE})\n${arg_CAPTURE_EXTRA}\n")
    file(WRITE ${src}/capture/a.h "#pragma once\n${arg_A_H}\nint captureValue();\n")
    file(WRITE ${src}/capture/a.cpp "#include \"capture/a.h\"\n${arg_A_CPP}\nint captureValue() { return 3; }\n")

    set(step configure)
    set(make_program)
    if(MAKE_PROGRAM)
        set(make_program -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${src} -B ${bin} -G Ninja ${make_program}
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(rc EQUAL 0)
        # Only the checks: nothing is compiled. Each runs afresh, whatever
        # the case before left.
        file(GLOB stamps ${bin}/*/*_layers.stamp)
        if(stamps)
            file(REMOVE ${stamps})
        endif()
        set(step build)
        execute_process(COMMAND ${CMAKE_COMMAND} --build ${bin}
                --target tavrel_core_layers tavrel_host_layers tavrel_capture_layers
            RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    endif()
    if(rc EQUAL 0)
        set(step pass)
    endif()

    set(problem)
    if(NOT step STREQUAL arg_EXPECT)
        set(problem "expected ${arg_EXPECT}, got ${step}")
    elseif(arg_REASON)
        # CMake wraps long messages: compare with the line breaks as spaces.
        string(REGEX REPLACE "[ \t\r\n]+" " " flat "${out}")
        if(NOT flat MATCHES "${arg_REASON}")
            set(problem "stopped without \"${arg_REASON}\"")
        endif()
    endif()
    if(problem)
        message(STATUS "FAIL ${name}: ${problem}\n${out}")
        set(failed_cases ${failed_cases} "${name}" PARENT_SCOPE)
    else()
        message(STATUS "PASS ${name}")
    endif()
endfunction()

folderlinks_case("names and includes the same folders" EXPECT pass
    CAPTURE PUBLIC_FOLDERS host PRIVATE_FOLDERS core
    A_H "#include \"host/h.h\"" A_CPP "#include \"core/c.h\"")
folderlinks_case("names a folder above it" EXPECT configure
    REASON "capture is above host"
    HOST PRIVATE_FOLDERS core capture
    H_CPP "#include \"core/c.h\"\n#include \"capture/a.h\""
    CAPTURE PRIVATE_FOLDERS core A_CPP "#include \"core/c.h\"")
folderlinks_case("links a folder by hand that it does not name" EXPECT configure
    REASON "tavrel_capture links tavrel_host, which capture/CMakeLists.txt does not name"
    CAPTURE PRIVATE_FOLDERS core A_CPP "#include \"core/c.h\""
    CAPTURE_EXTRA "target_link_libraries(tavrel_capture PRIVATE tavrel_host)")
folderlinks_case("includes a folder above it" EXPECT build
    REASON "host/ may include only the folders below it.*host/h.cpp: #include \"capture/a.h\""
    H_CPP "#include \"core/c.h\"\n#include \"capture/a.h\""
    CAPTURE PRIVATE_FOLDERS core A_CPP "#include \"core/c.h\"")
folderlinks_case("includes a folder below it that it does not name" EXPECT build
    REASON "capture/ includes folders that capture/CMakeLists.txt does not name.*capture/a.cpp: #include \"host/h.h\""
    CAPTURE PRIVATE_FOLDERS core A_CPP "#include \"core/c.h\"\n#include \"host/h.h\"")
folderlinks_case("a header includes a folder named private" EXPECT build
    REASON "capture/a.h: #include \"core/c.h\" Name them in PUBLIC_FOLDERS"
    CAPTURE PRIVATE_FOLDERS core A_H "#include \"core/c.h\"")
folderlinks_case("names a folder that no file includes" EXPECT build
    REASON "host is named, but no file includes it"
    CAPTURE PRIVATE_FOLDERS core host A_CPP "#include \"core/c.h\"")
folderlinks_case("names public a folder only its sources include" EXPECT build
    REASON "core is named public, but only sources include it"
    CAPTURE PUBLIC_FOLDERS core A_CPP "#include \"core/c.h\"")

if(failed_cases)
    list(JOIN failed_cases ", " failed_text)
    message(FATAL_ERROR "Failed: ${failed_text}")
endif()
