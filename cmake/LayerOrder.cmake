# The product's folders, bottom first. A folder may include and link only the
# folders before it in this list, so that nothing below ever reaches up and
# no cycle can grow between them. Of those, it links only the ones it names in
# its CMakeLists.txt, which are the ones its files include
# (cmake/FolderLibrary.cmake). docs/development.md shows the same order.
set(TAVREL_LAYER_ORDER core host capture delivery actions platforms ai governance app)

# tavrel_folder_use_errors(<out-var> <folder> <named folder>...)
#
# Sets <out-var> to a list of what is wrong with <folder> naming these folders
# as the ones it uses: a name that is no folder of TAVREL_LAYER_ORDER, a
# folder named twice, the folder itself, or a folder that is not below it.
# Used at configure time and by CheckLayers.cmake (script mode) alike.
function(tavrel_folder_use_errors out folder)
    list(FIND TAVREL_LAYER_ORDER "${folder}" own_rank)
    set(errors)
    set(seen)
    foreach(used IN LISTS ARGN)
        list(FIND TAVREL_LAYER_ORDER "${used}" rank)
        if(rank LESS 0)
            list(APPEND errors "${used} is no folder of TAVREL_LAYER_ORDER")
        elseif(used IN_LIST seen)
            list(APPEND errors "${used} is named twice")
        elseif(used STREQUAL folder)
            list(APPEND errors "${used} is the folder itself")
        elseif(rank GREATER own_rank)
            list(APPEND errors "${used} is above ${folder}: a folder uses only the folders below it")
        endif()
        list(APPEND seen "${used}")
    endforeach()
    set(${out} "${errors}" PARENT_SCOPE)
endfunction()
