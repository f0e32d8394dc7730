# Writes the packages' time, in seconds since 1970, to OUTPUT when it changed:
# SOURCE_DATE_EPOCH when set, otherwise the last commit's time, otherwise (a
# source folder that is no git checkout, such as an unpacked source archive) a
# fixed one. In a checkout whose git fails (git missing, or a checkout that
# another user owns: "dubious ownership") the build stops with git's words:
# a made-up time would give packages that differ from the same commit's.
# Run at every build, so that a build folder configured before the last commit
# still packs with its time.
# cmake -DSOURCE_DIR=... -DOUTPUT=... -P source-date-epoch.cmake
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(epoch $ENV{SOURCE_DATE_EPOCH})
    if(NOT epoch MATCHES "^[0-9]+$")
        message(FATAL_ERROR "SOURCE_DATE_EPOCH is \"${epoch}\", not a number of seconds")
    endif()
elseif(EXISTS ${SOURCE_DIR}/.git)
    execute_process(COMMAND git -C ${SOURCE_DIR} log -1 --format=%ct
        OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
        ERROR_VARIABLE git_error ERROR_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE git_status)
    if(NOT git_status EQUAL 0)
        message(FATAL_ERROR "The packages take the last commit's time, and git cannot tell it "
            "(${git_status}): ${git_error}\n"
            "Mend git's complaint, or set SOURCE_DATE_EPOCH to the time wanted.")
    endif()
    if(NOT epoch MATCHES "^[0-9]+$")
        message(FATAL_ERROR "git gives no time for the last commit of ${SOURCE_DIR} "
            "(it said \"${epoch}\"); set SOURCE_DATE_EPOCH to the time wanted.")
    endif()
else()
    set(epoch 946684800)
endif()
set(old "")
if(EXISTS ${OUTPUT})
    file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL epoch)
    file(WRITE ${OUTPUT} ${epoch})
endif()
