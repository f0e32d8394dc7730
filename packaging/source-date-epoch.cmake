# Writes the packages' time, in seconds since 1970, to OUTPUT when it changed:
# SOURCE_DATE_EPOCH when set, otherwise the last commit's time, otherwise (an
# unpacked source archive) a fixed one. Run at every build, so that a build
# folder configured before the last commit still packs with its time.
# cmake -DSOURCE_DIR=... -DOUTPUT=... -P source-date-epoch.cmake
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(epoch $ENV{SOURCE_DATE_EPOCH})
else()
    execute_process(COMMAND git -C ${SOURCE_DIR} log -1 --format=%ct
        OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE git_status ERROR_QUIET)
    if(NOT git_status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
        set(epoch 946684800)
    endif()
endif()
set(old "")
if(EXISTS ${OUTPUT})
    file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL epoch)
    file(WRITE ${OUTPUT} ${epoch})
endif()
