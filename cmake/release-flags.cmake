# Flags for programs that are shipped: the same sources give the same bytes in
# any build folder, and the Linux programs carry the usual hardening.

# Source and build folders leave no trace in the programs (__FILE__, debug
# information). The build folder comes second: it lies inside the source
# folder, and the last matching map wins.
target_compile_options(kestrune_options INTERFACE
    -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
    -ffile-prefix-map=${PROJECT_BINARY_DIR}/=)

if(KESTRUNE_SANITIZE OR KESTRUNE_FUZZ)
    # The sanitizers bring their own checks; hardening would only get in their way.
    return()
endif()

if(EMSCRIPTEN)
    # WebAssembly has no native stack or relocations to protect: the browser's
    # sandbox is the hardening.
    return()
endif()

if(WIN32)
    # Address space randomisation (also above 4 GB), no execution from data, no
    # link time stamp in the header; stripped in a release.
    target_link_options(kestrune_options INTERFACE
        -Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va -Wl,--no-insert-timestamp
        $<$<CONFIG:Release>:-s>)
    return()
endif()

# Position independent programs, stack protector, stack clash protection,
# control flow protection where the processor has it, checked string and
# memory functions where the compiler optimises, and a read-only global
# offset table bound at start (full RELRO, BIND_NOW).
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-fcf-protection KESTRUNE_HAS_CF_PROTECTION)
target_compile_options(kestrune_options INTERFACE
    -fstack-protector-strong -fstack-clash-protection
    $<$<BOOL:${KESTRUNE_HAS_CF_PROTECTION}>:-fcf-protection>
    $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
target_link_options(kestrune_options INTERFACE -Wl,-z,relro -Wl,-z,now)
