# Run by cpack after packaging: rewrites each .tar.gz with its entries in name
# order, owned by root, with the last commit's time, gzip without name or
# time, and each entry's mode as cpack wrote it (unpacked with its recorded
# mode, not the builder's umask), readable by all: cpack gives the top folder
# the mode the builder's umask allows. The same tree then gives the same bytes
# on any file system and under any umask.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(NOT package MATCHES "\\.tar\\.gz$")
        continue()
    endif()
    set(unpacked ${package}.unpacked)
    file(REMOVE_RECURSE ${unpacked})
    file(MAKE_DIRECTORY ${unpacked})
    execute_process(COMMAND tar --preserve-permissions -xzf ${package} -C ${unpacked}
        COMMAND_ERROR_IS_FATAL ANY)
    file(GLOB top RELATIVE ${unpacked} ${unpacked}/*)
    execute_process(
        COMMAND tar --sort=name --format=gnu --mtime=@${CPACK_SOURCE_DATE_EPOCH}
                --owner=0 --group=0 --numeric-owner --mode=a+rX -cf - -- ${top}
        COMMAND gzip -9n
        WORKING_DIRECTORY ${unpacked}
        OUTPUT_FILE ${package}.part
        COMMAND_ERROR_IS_FATAL ANY)
    file(RENAME ${package}.part ${package})
    file(REMOVE_RECURSE ${unpacked})
endforeach()
