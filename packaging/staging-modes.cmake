# Run by cpack once it has installed the files in its staging folder, before
# it packs them: that folder and every folder in it get 0755 (the .tar.gz
# holds the staging folder itself as its top folder). The install makes the folders
# it needs with mkdir, which takes the builder's umask away from the mode it
# asks for, so a umask of 077 would otherwise pack folders of 0700. The
# files' modes are set in full by the install rules.
file(GLOB_RECURSE folders LIST_DIRECTORIES true ${CPACK_TEMPORARY_DIRECTORY}/*)
foreach(folder IN ITEMS ${CPACK_TEMPORARY_DIRECTORY} LISTS folders)
    if(IS_DIRECTORY ${folder} AND NOT IS_SYMLINK ${folder})
        file(CHMOD ${folder} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
            GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
endforeach()
