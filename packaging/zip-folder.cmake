# Zips one folder the same way every time: entries in name order, each file's
# time the given one, its mode 0644 (0755 for a program), and no extra fields
# (Info-ZIP's -X: no owner, no access or change time).
# cmake -DFOLDER=name -DZIP=out.zip -DEPOCH_FILE=file -P zip-folder.cmake
# (EPOCH_FILE holds the time in seconds since 1970)
# (run in the folder that holds FOLDER)
file(GLOB_RECURSE entries LIST_DIRECTORIES false RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
    ${CMAKE_CURRENT_SOURCE_DIR}/${FOLDER}/*)
list(SORT entries)
file(READ ${EPOCH_FILE} epoch)
foreach(entry IN LISTS entries)
    if(entry MATCHES "\\.(exe|dll)$")
        file(CHMOD ${entry} FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
            GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    else()
        file(CHMOD ${entry} FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
endforeach()
execute_process(COMMAND touch -d @${epoch} -- ${entries} COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE ${ZIP}.part)
# zip keeps local time: UTC makes it the same everywhere.
execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC zip -X -D -9 -q ${ZIP}.part -- ${entries}
    COMMAND_ERROR_IS_FATAL ANY)
file(RENAME ${ZIP}.part ${ZIP})
