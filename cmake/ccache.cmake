# One compiler cache for every build on the machine: the developer's tree,
# `scripts/run.sh`, CI's trees and the MinGW tree all compile through ccache
# with the same folder and the same path rules, so what one of them compiled
# serves the others.
#
# qm_enable_ccache(ROOT): ROOT is the repository root. Paths under it are
# hashed relative to it (CCACHE_BASEDIR), so a fresh clone in another folder
# hits objects a previous clone made. The cache folder is $CCACHE_DIR when set
# at configure time, else /var/cache/quillmarsh-ccache when it can be written
# (CI and root developers), else ccache's own per-user default.
#
# The settings travel inside the compiler launcher rather than the caller's
# environment, so a build started by hand or by an IDE uses them too.
function(qm_enable_ccache root)
    find_program(QM_CCACHE_PROGRAM ccache)
    if(NOT QM_CCACHE_PROGRAM)
        return()
    endif()
    set(env CCACHE_BASEDIR=${root} CCACHE_NOHASHDIR=1
        # Precompiled headers: ccache needs these to cache units that use one.
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime)
    if(DEFINED ENV{CCACHE_DIR})
        list(APPEND env CCACHE_DIR=$ENV{CCACHE_DIR})
    else()
        set(shared /var/cache/quillmarsh-ccache)
        if(NOT EXISTS ${shared})
            execute_process(COMMAND ${CMAKE_COMMAND} -E make_directory ${shared}
                            RESULT_VARIABLE made OUTPUT_QUIET ERROR_QUIET)
        endif()
        execute_process(COMMAND test -w ${shared} RESULT_VARIABLE not_writable)
        if(EXISTS ${shared} AND not_writable EQUAL 0)
            list(APPEND env CCACHE_DIR=${shared})
        endif()
    endif()
    if(DEFINED ENV{CCACHE_MAXSIZE})
        list(APPEND env CCACHE_MAXSIZE=$ENV{CCACHE_MAXSIZE})
    else()
        list(APPEND env CCACHE_MAXSIZE=8G)
    endif()
    set(launcher env ${env} ${QM_CCACHE_PROGRAM})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher} PARENT_SCOPE)
    set(CMAKE_C_COMPILER_LAUNCHER ${launcher} PARENT_SCOPE)
endfunction()
