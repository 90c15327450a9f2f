# Shared compile settings, carried by INTERFACE targets so every component
# opts in the same way and third-party headers stay outside -Werror.

add_library(qm_warnings INTERFACE)
# A precompiled header that a unit cannot use is a lost speed-up, not a fault:
# the unit still includes the headers' text. It stays visible as a warning.
target_compile_options(qm_warnings INTERFACE -Wall -Wextra -Wpedantic -Werror
    -Wno-error=invalid-pch)

set(QM_SANITIZE "" CACHE STRING "Sanitizer build: empty, 'address' (ASan+UBSan) or 'thread' (TSan)")

add_library(qm_hardening INTERFACE)
if(WIN32)
    # MinGW's linker marks the programs relocatable (ASLR) and their data not
    # executable by default; the stack protector and fortified headers would
    # need libssp, which a Windows program would have to carry as a DLL.
elseif(QM_SANITIZE STREQUAL "address" OR QM_BUILD_FUZZ)
    # The AddressSanitizer and fuzz trees compile without optimisation, which
    # fortified headers refuse; ASan checks every access they would, and more.
    target_compile_options(qm_hardening INTERFACE -fstack-protector-strong -fPIE)
    target_link_options(qm_hardening INTERFACE -pie -Wl,-z,relro,-z,now)
else()
    target_compile_options(qm_hardening INTERFACE -fstack-protector-strong -fPIE
        $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
    target_link_options(qm_hardening INTERFACE -pie -Wl,-z,relro,-z,now)
endif()

add_library(qm_sanitize INTERFACE)
if(QM_SANITIZE STREQUAL "address")
    # Spelled -fsanitize-blacklist, which clang takes as the ignore list too,
    # because that is the spelling ccache hashes the file's contents under: an
    # edited list then never reuses objects compiled with the old one.
    set(qm_ignorelist -fsanitize-blacklist=${CMAKE_CURRENT_LIST_DIR}/sanitize-ignore.txt)
    # gcc 12 reports maybe-uninitialized falsely inside <regex> and <functional>
    # once ASan instruments them.
    target_compile_options(qm_sanitize INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
        -fno-sanitize-recover=undefined $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>
        $<$<CXX_COMPILER_ID:Clang>:${qm_ignorelist}>)
    target_link_options(qm_sanitize INTERFACE -fsanitize=address,undefined)
elseif(QM_SANITIZE STREQUAL "thread")
    target_compile_options(qm_sanitize INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(qm_sanitize INTERFACE -fsanitize=thread)
elseif(NOT QM_SANITIZE STREQUAL "")
    message(FATAL_ERROR "QM_SANITIZE must be empty, 'address' or 'thread', not '${QM_SANITIZE}'")
endif()

# Sanitizer and fuzz trees exist to run checks, not to be fast, and CI builds
# them from a cold cache, so their compile time is what counts. The
# AddressSanitizer and fuzz tree compiles at -O0, quicker than -O1 on this
# template-heavy code; its tests wait on sockets and time-outs far
# more than they compute, and each fuzz target runs for a fixed time. The
# ThreadSanitizer tree stays at -O1, where TSan's own slowdown of the racing
# tests it exists for is smallest. Both keep line tables, so every report
# names file and line.
if((NOT QM_SANITIZE STREQUAL "" OR QM_BUILD_FUZZ) AND NOT QM_SANITIZER_FLAGS_SET)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        set(qm_lines -gline-tables-only)
    else()
        set(qm_lines -g1)
    endif()
    if(QM_SANITIZE STREQUAL "thread")
        set(qm_opt -O1)
    else()
        set(qm_opt -O0)
    endif()
    set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "${qm_opt} ${qm_lines} -DNDEBUG" CACHE STRING "" FORCE)
    set(CMAKE_C_FLAGS_RELWITHDEBINFO "${qm_opt} ${qm_lines} -DNDEBUG" CACHE STRING "" FORCE)
    set(QM_SANITIZER_FLAGS_SET ON CACHE INTERNAL "")
endif()

# The developer, test and package trees: -Os as shipped, with line tables
# rather than full debug information. The service spends its life idle,
# answering a status poll a second and a heartbeat a minute, and what it costs
# a device then is mostly its own code paged in, which -Os keeps smaller, on
# disk and resident. The few paths a user waits on are marked with
# qm_speed_critical() and keep -O2. Stack traces, sanitizer reports and a
# debugger's backtrace keep file and line; full information (locals, types)
# makes objects several times larger and compiles slower on this
# template-heavy code.
# -DQM_DEBUG_INFO=full brings it back for a tree that needs it.
set(QM_DEBUG_INFO "lines" CACHE STRING
    "Debug information of RelWithDebInfo trees: 'lines' (line tables) or 'full'")
set_property(CACHE QM_DEBUG_INFO PROPERTY STRINGS lines full)
if(WIN32)
    # A Windows tree exists to prove the programs build and pass their tests
    # under Wine, where no debugger reads debug information: none, and light
    # optimisation, which roughly halves the compiler's time.
    set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -DNDEBUG")
    set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -DNDEBUG")
elseif(QM_SANITIZE STREQUAL "" AND NOT QM_BUILD_FUZZ)
    if(QM_DEBUG_INFO STREQUAL "lines")
        if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
            set(qm_lines -gline-tables-only)
        else()
            set(qm_lines -g1)
        endif()
        set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-Os ${qm_lines} -DNDEBUG")
        set(CMAKE_C_FLAGS_RELWITHDEBINFO "-Os ${qm_lines} -DNDEBUG")
    elseif(NOT QM_DEBUG_INFO STREQUAL "full")
        message(FATAL_ERROR "QM_DEBUG_INFO must be 'lines' or 'full', not '${QM_DEBUG_INFO}'")
    endif()
endif()

# qm_speed_critical(file ...): sources whose speed a benchmark holds to a goal
# (a snapshot of the socket table against ss, a support bundle against zip)
# keep -O2 in a tree otherwise built for size. Call it in the folder that adds
# the files. Each is its own unit, outside the unity batches and the
# precompiled header, which were made with the tree's flags. Sanitizer and
# fuzz trees keep their own level.
function(qm_speed_critical)
    if(QM_SANITIZE STREQUAL "" AND NOT QM_BUILD_FUZZ AND NOT WIN32)
        set_source_files_properties(${ARGN} PROPERTIES
            COMPILE_OPTIONS "$<$<CONFIG:RelWithDebInfo,Release>:-O2>"
            SKIP_UNITY_BUILD_INCLUSION ON
            SKIP_PRECOMPILE_HEADERS ON)
    endif()
endfunction()

# Everything of ours links this one. Every unit is compiled with -pthread
# (several libraries we use ask for it): one set of predefined macros across
# the tree is what lets all targets share a precompiled header.
add_library(qm_flags INTERFACE)
target_link_libraries(qm_flags INTERFACE qm_warnings qm_hardening qm_sanitize)
target_compile_options(qm_flags INTERFACE -pthread)
target_link_options(qm_flags INTERFACE -pthread)

# qm_add_test(NAME name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [SANITIZE])
# One GoogleTest executable registered with CTest, test by test. SANITIZE marks
# the tests that exercise concurrency or parsing: a sanitizer tree builds and
# runs only those (target qm_sanitize_tests).
function(qm_add_test)
    cmake_parse_arguments(T "SANITIZE" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    # In a sanitizer tree a test not marked SANITIZE still exists as a target
    # (so its folder's CMakeLists can configure it) but is never built or run.
    if(NOT QM_SANITIZE STREQUAL "" AND NOT T_SANITIZE)
        add_executable(${T_NAME} EXCLUDE_FROM_ALL ${T_SOURCES})
        target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} qm_test_support GTest::gtest GTest::gmock GTest::gtest_main qm_flags)
        return()
    endif()
    add_executable(${T_NAME} ${T_SOURCES})
    set_property(GLOBAL APPEND PROPERTY QM_SANITIZE_TEST_TARGETS ${T_NAME})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} qm_test_support GTest::gtest GTest::gmock GTest::gtest_main qm_flags)
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    if(NOT T_LABELS)
        set(T_LABELS unit)
    endif()
    # The captive-portal probe is off unless a test points it at the portal
    # imitation itself: no test may reach the public check endpoint.
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "QUILLMARSH_AGENT_CAPTIVE_PROBE_URL=")
endfunction()

# qm_add_fuzzer(NAME name SOURCES ... LIBS ...): a libFuzzer target, built only
# in a clang tree configured with -DQM_BUILD_FUZZ=ON. CI runs every target
# named fuzz_* for a bounded time, with the folder fuzz/corpus/<name> as its
# seed corpus when that exists.
function(qm_add_fuzzer)
    cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
    add_executable(${F_NAME} ${F_SOURCES})
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} qm_flags)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    if(NOT TARGET qm_fuzz_targets)
        add_custom_target(qm_fuzz_targets)
    endif()
    add_dependencies(qm_fuzz_targets ${F_NAME})
endfunction()

# qm_add_bench(NAME name SOURCES ... LIBS ...): a Google Benchmark program.
function(qm_add_bench)
    cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
    add_executable(${B_NAME} ${B_SOURCES})
    target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark qm_flags)
endfunction()
