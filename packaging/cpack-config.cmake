# Read by cpack for each package: the archives' time stamps come from the
# last commit (SOURCE_DATE_EPOCH), whichever folder and day they are built in,
# as the build's source-date-epoch target wrote it.
file(READ ${CPACK_KESTRUNE_EPOCH_FILE} CPACK_SOURCE_DATE_EPOCH)
set(ENV{SOURCE_DATE_EPOCH} ${CPACK_SOURCE_DATE_EPOCH})

# After the packages are made: the .tar.gz again with its entries in name
# order (cpack adds them in the order the file system lists them).
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/sort-tarball.cmake)
