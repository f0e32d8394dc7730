# Runs the kestrune-pack program: usage failure, version, then sample and inspect.
# cmake -DPACK=path/to/kestrune-pack -DFOLDER=scratch/folder -DVERSION=x.y.z
#       -P pack_program_test.cmake
file(REMOVE_RECURSE "${FOLDER}")
file(MAKE_DIRECTORY "${FOLDER}")

execute_process(COMMAND "${PACK}" RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT code EQUAL 2 OR NOT out STREQUAL "" OR NOT err MATCHES "^usage: kestrune-pack [^\n]*\n")
    message(FATAL_ERROR "no arguments: exit ${code}, out '${out}', err '${err}'")
endif()

execute_process(COMMAND "${PACK}" --version RESULT_VARIABLE code OUTPUT_VARIABLE out)
if(NOT code EQUAL 0 OR NOT out STREQUAL "kestrune-pack ${VERSION}\n")
    message(FATAL_ERROR "--version: exit ${code}, out '${out}', expected version ${VERSION}")
endif()

execute_process(COMMAND "${PACK}" sample 1000 2.5 "${FOLDER}/Kestrune.fwu" RESULT_VARIABLE code)
if(NOT code EQUAL 0)
    message(FATAL_ERROR "sample: exit ${code}")
endif()
file(SIZE "${FOLDER}/Kestrune.fwu" size)
if(NOT size EQUAL 1004)
    message(FATAL_ERROR "sample wrote ${size} bytes, not 1004")
endif()

execute_process(COMMAND "${PACK}" inspect "${FOLDER}/Kestrune.fwu"
    RESULT_VARIABLE code OUTPUT_VARIABLE out)
if(NOT code EQUAL 0 OR NOT out MATCHES "new version: 2.5\n" OR NOT out MATCHES "checksum good\n")
    message(FATAL_ERROR "inspect: exit ${code}, out '${out}'")
endif()

file(WRITE "${FOLDER}/bad.fwu" "not an update file")
execute_process(COMMAND "${PACK}" inspect "${FOLDER}/bad.fwu" RESULT_VARIABLE code OUTPUT_VARIABLE out)
if(NOT code EQUAL 1 OR NOT out MATCHES "checksum bad\n")
    message(FATAL_ERROR "inspect of a bad file: exit ${code}, out '${out}'")
endif()
# Through pipes: the update file on standard output is the same bytes as the
# one written to a file, and inspect reads it from standard input.
execute_process(COMMAND "${PACK}" sample 1000 2.5 - RESULT_VARIABLE code
    OUTPUT_FILE "${FOLDER}/piped.fwu" ERROR_VARIABLE err)
file(SHA256 "${FOLDER}/Kestrune.fwu" written)
file(SHA256 "${FOLDER}/piped.fwu" piped)
if(NOT code EQUAL 0 OR NOT written STREQUAL piped
   OR NOT err STREQUAL "wrote standard output: image 1000 bytes, version 2.5\n")
    message(FATAL_ERROR "sample to standard output: exit ${code}, err '${err}'")
endif()
execute_process(COMMAND "${PACK}" inspect --json - INPUT_FILE "${FOLDER}/piped.fwu"
    RESULT_VARIABLE code OUTPUT_VARIABLE out)
if(NOT code EQUAL 0 OR NOT out MATCHES "^{\"file\":\"-\",.*\"checksum_good\":true}\n$")
    message(FATAL_ERROR "inspect --json of standard input: exit ${code}, out '${out}'")
endif()

# Output that cannot be written is an error: a full disk, a closed pipe.
if(EXISTS /dev/full)
    foreach(args "inspect;${FOLDER}/Kestrune.fwu" "sample;1000;2.5;-")
        execute_process(COMMAND "${PACK}" ${args} RESULT_VARIABLE code
            OUTPUT_FILE /dev/full ERROR_VARIABLE err)
        if(NOT code EQUAL 2 OR NOT err MATCHES "cannot write standard output\n$")
            message(FATAL_ERROR "${args} to a full disk: exit ${code}, err '${err}'")
        endif()
    endforeach()
    execute_process(COMMAND "${PACK}" sample 4999996 1.0 - COMMAND head -c 1
        RESULTS_VARIABLE codes OUTPUT_QUIET ERROR_VARIABLE err)
    list(GET codes 0 code)
    if(NOT code EQUAL 2 OR NOT err MATCHES "cannot write standard output\n$")
        message(FATAL_ERROR "sample into a closed pipe: exit ${code}, err '${err}'")
    endif()
endif()
# A manifest's digest is the whole file's SHA-256, as CMake and sha256sum
# compute it, at lengths around SHA-256's padding (55, 56, 63, 64, 65 and 119
# bytes) and for a larger file.
find_program(SHA256SUM sha256sum)
foreach(size 51 52 59 60 61 115 99996)
    set(file "${FOLDER}/Kestrune-${size}.fwu")
    execute_process(COMMAND "${PACK}" sample ${size} 1.5 "${file}" OUTPUT_QUIET RESULT_VARIABLE code)
    execute_process(COMMAND "${PACK}" manifest "${file}" RESULT_VARIABLE code
        OUTPUT_VARIABLE manifest ERROR_VARIABLE err)
    file(SHA256 "${file}" expected)
    if(SHA256SUM)
        execute_process(COMMAND "${SHA256SUM}" "${file}" OUTPUT_VARIABLE summed)
        string(SUBSTRING "${summed}" 0 64 summed)
        if(NOT summed STREQUAL expected)
            message(FATAL_ERROR "sha256sum and CMake differ for ${size}: ${summed} ${expected}")
        endif()
    endif()
    math(EXPR length "${size} + 4")
    if(NOT code EQUAL 0 OR NOT manifest MATCHES "\n  \"file\": \"Kestrune-${size}.fwu\",\n  \"size\": ${length},\n  \"sha256\": \"${expected}\",\n")
        message(FATAL_ERROR "manifest of ${size}: exit ${code}, '${manifest}' '${err}', expected ${expected}")
    endif()
endforeach()

# Standard input that cannot be read (closed, or a folder) is an error, not an
# empty image: nothing is written.
if(UNIX)
    foreach(input "<&-" "< /")
        execute_process(COMMAND sh -c "exec \"$0\" build - 1.0 \"$1\" ${input}"
                "${PACK}" "${FOLDER}/from-stdin.fwu"
            RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
        if(NOT code EQUAL 2 OR NOT err MATCHES "^kestrune-pack: cannot read standard input: "
           OR EXISTS "${FOLDER}/from-stdin.fwu")
            message(FATAL_ERROR "build from standard input ${input}: exit ${code}, err '${err}'")
        endif()
    endforeach()
endif()
file(REMOVE_RECURSE "${FOLDER}")
