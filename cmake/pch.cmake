# Precompiled headers for the heavy third-party headers nearly every unit of
# ours includes (nlohmann-json, spdlog and fmt, the standard library; for
# tests GoogleTest and GoogleMock too). Two small host targets compile them
# once each; every library, program and test of ours reuses one of the two
# (REUSE_FROM), so a tree pays for two precompiled headers instead of parsing
# those headers again in every unit.
#
# Each header still includes what it uses: the tree builds the same with
# -DQM_PCH=OFF, which CI checks in one tree.
#
# A target can reuse a precompiled header only when its compile flags match
# the host's; the hosts link the same flag targets as our code, and targets
# with flags of their own (Qt's, C sources) are left alone.

option(QM_PCH "Precompile the heavy third-party headers" ON)

# g++ 12 reports out-of-bounds copies inside libstdc++'s string code that do not
# happen (its known false positives at -O2). Without a precompiled header they
# are hidden as system-header warnings; through one they are shown against our
# code. They stay warnings there rather than failing the build.
if(QM_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(qm_warnings INTERFACE -Wno-error=array-bounds
        -Wno-error=stringop-overflow -Wno-error=stringop-overread -Wno-error=restrict)
endif()

# clang writes the build time into a precompiled header, so every tree built
# anew gets a header with other bytes, and the compiler cache, which hashes
# it, misses every unit that uses it. Without the stamp, a warm cache serves
# the clang (sanitizer and fuzz) tree as it serves the others.
if(QM_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(qm_warnings INTERFACE "SHELL:-Xclang -fno-pch-timestamp")
endif()

set(QM_PCH_HEADERS
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <filesystem>
    <functional> <map> <memory> <mutex> <optional> <set> <stdexcept> <string>
    <string_view> <thread> <unordered_map> <utility> <variant> <vector>
    <fmt/format.h> <nlohmann/json.hpp> <spdlog/spdlog.h>)

# Creates the host targets. Call once, after qm_flags exists and before any
# target that should reuse them is finished.
function(qm_pch_setup)
    if(NOT QM_PCH)
        return()
    endif()
    set(stub ${CMAKE_BINARY_DIR}/qm_pch_stub.cpp)
    if(NOT EXISTS ${stub})
        file(WRITE ${stub} "// Compiled only to produce the shared precompiled header.\n")
    endif()
    add_library(qm_pch_lib STATIC ${stub})
    target_link_libraries(qm_pch_lib PRIVATE nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog
        qm_flags)
    target_precompile_headers(qm_pch_lib PRIVATE ${QM_PCH_HEADERS})
endfunction()

function(qm_pch_setup_tests)
    if(NOT QM_PCH)
        return()
    endif()
    add_library(qm_pch_test STATIC ${CMAKE_BINARY_DIR}/qm_pch_stub.cpp)
    target_link_libraries(qm_pch_test PRIVATE nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog
        GTest::gtest GTest::gmock qm_flags)
    target_precompile_headers(qm_pch_test PRIVATE ${QM_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

# Reuses a host's precompiled header for every C++ target of ours under DIR
# (recursively) that links qm_flags directly. Test executables (linking
# GTest) take the test host; everything else the library host.
function(qm_pch_apply dir)
    if(NOT QM_PCH)
        return()
    endif()
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
        if(t STREQUAL "qm_pch_lib" OR t STREQUAL "qm_pch_test")
            continue()
        endif()
        get_target_property(type ${t} TYPE)
        if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY|SHARED_LIBRARY)$")
            continue()
        endif()
        get_target_property(automoc ${t} AUTOMOC)
        get_target_property(libs ${t} LINK_LIBRARIES)
        if(automoc OR NOT libs OR NOT "qm_flags" IN_LIST libs)
            continue()
        endif()
        get_target_property(own_pch ${t} PRECOMPILE_HEADERS)
        get_target_property(reused ${t} PRECOMPILE_HEADERS_REUSE_FROM)
        if(own_pch OR reused)
            continue()
        endif()
        if("GTest::gtest" IN_LIST libs OR "GTest::gtest_main" IN_LIST libs)
            if(TARGET qm_pch_test)
                target_precompile_headers(${t} REUSE_FROM qm_pch_test)
                # The host's link interface is empty; the test links its own.
            endif()
        else()
            target_precompile_headers(${t} REUSE_FROM qm_pch_lib)
        endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(sub ${subdirs})
        qm_pch_apply(${sub})
    endforeach()
endfunction()
