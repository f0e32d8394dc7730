# Run by cpack after packaging: gives each member of each .deb's ar archive
# (debian-binary, control.tar.gz, data.tar.gz) the mode 0644. cpack writes the
# mode of the file it made for the member, which the builder's umask shaped
# (0600 under a umask of 077).
# Each member's header is 60 bytes: name 16, time 12, owner 6, group 6, mode 8,
# size 10, then "`\n"; its data follows, padded to an even length.
set(AR_MAGIC_BYTES 8)
set(HEADER_BYTES 60)
set(MODE_AT 40)
set(SIZE_AT 48)
set(END_AT 58)
set(MODE "100644  ")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(NOT package MATCHES "\\.deb$")
        continue()
    endif()
    file(SIZE ${package} package_bytes)
    set(header_at ${AR_MAGIC_BYTES})
    while(header_at LESS package_bytes)
        file(READ ${package} header OFFSET ${header_at} LIMIT ${HEADER_BYTES})
        string(SUBSTRING "${header}" ${SIZE_AT} 10 member_bytes)
        string(STRIP "${member_bytes}" member_bytes)
        string(SUBSTRING "${header}" ${END_AT} 2 header_end)
        if(NOT header_end STREQUAL "`\n" OR NOT member_bytes MATCHES "^[0-9]+$")
            message(FATAL_ERROR "${package}: no ar member header at byte ${header_at}")
        endif()
        string(SUBSTRING "${header}" ${MODE_AT} 8 mode)
        if(NOT mode STREQUAL MODE)
            math(EXPR mode_at "${header_at} + ${MODE_AT}")
            execute_process(
                COMMAND sh -c "printf '%s' \"$0\" | dd of=\"$1\" bs=1 seek=\"$2\" conv=notrunc status=none"
                        ${MODE} ${package} ${mode_at}
                COMMAND_ERROR_IS_FATAL ANY)
        endif()
        math(EXPR header_at "${header_at} + ${HEADER_BYTES} + ${member_bytes} + ${member_bytes} % 2")
    endwhile()
endforeach()
