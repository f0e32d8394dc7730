# Read by cpack for each package: the archives' time stamps come from the
# last commit (SOURCE_DATE_EPOCH), whichever folder and day they are built in,
# as the build's source-date-epoch target wrote it.
file(READ ${CPACK_KESTRUNE_EPOCH_FILE} CPACK_SOURCE_DATE_EPOCH)
set(ENV{SOURCE_DATE_EPOCH} ${CPACK_SOURCE_DATE_EPOCH})

# Before the files are packed: the folders' modes, whatever the builder's
# umask (staging-modes.cmake).
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/staging-modes.cmake)

# After the packages are made: the .tar.gz again with its entries in name
# order (cpack adds them in the order the file system lists them), and the
# .deb's members' modes whatever the umask (deb-modes.cmake).
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/sort-tarball.cmake
    ${CMAKE_CURRENT_LIST_DIR}/deb-modes.cmake)
