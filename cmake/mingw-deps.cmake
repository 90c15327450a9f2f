# Third-party libraries of a Windows tree (configured with
# cmake/mingw-w64.cmake). Debian packages none of them for MinGW, so this
# file defines the same imported targets the Linux tree gets from
# find_package, from what can be had here:
#
# - header-only libraries (nlohmann-json, fmt, spdlog, RapidJSON, CLI11) from
#   the host's include folder, linked one by one into a folder of their own,
#   never the whole of /usr/include, so no Linux system header can leak in;
# - OpenSSL, cross-built by scripts/mingw-openssl.sh and linked statically;
# - GoogleTest, built from Debian's source package for this target.
#
# libzip and libarchive are loaded at run time on every platform; the Windows
# programs look for their DLLs beside themselves (see docs/platforms.md).

set(QM_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${QM_HOST_HEADERS})
foreach(lib nlohmann fmt spdlog rapidjson CLI)
    if(NOT EXISTS /usr/include/${lib})
        message(FATAL_ERROR "/usr/include/${lib} is missing (install the Debian -dev package)")
    endif()
    file(CREATE_LINK /usr/include/${lib} ${QM_HOST_HEADERS}/${lib} SYMBOLIC)
endforeach()

add_library(qm_host_headers INTERFACE)
target_include_directories(qm_host_headers SYSTEM INTERFACE ${QM_HOST_HEADERS})
# Windows 10 and later; <windows.h> without its min/max macros.
target_compile_definitions(qm_host_headers INTERFACE
    NOMINMAX _WIN32_WINNT=0x0A00 NTDDI_VERSION=0x0A000000)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_link_libraries(nlohmann_json::nlohmann_json INTERFACE qm_host_headers)
add_library(fmt::fmt INTERFACE IMPORTED)
target_link_libraries(fmt::fmt INTERFACE qm_host_headers)
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY=1)
# spdlog's compiled part is core/utils/spdlog_compiled.cpp, as on Linux.
add_library(spdlog::spdlog INTERFACE IMPORTED)
target_link_libraries(spdlog::spdlog INTERFACE qm_host_headers fmt::fmt)
target_compile_definitions(spdlog::spdlog INTERFACE SPDLOG_COMPILED_LIB SPDLOG_FMT_EXTERNAL)
add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_link_libraries(CLI11::CLI11 INTERFACE qm_host_headers)
set(RAPIDJSON_INCLUDE_DIRS ${QM_HOST_HEADERS})

# libzip and libarchive: their headers only, for the declarations the code
# takes its function types from; the libraries are loaded at run time.
set(QM_LOADED_HEADERS ${CMAKE_BINARY_DIR}/loaded-headers)
file(MAKE_DIRECTORY ${QM_LOADED_HEADERS})
foreach(header zip.h zipconf.h archive.h archive_entry.h)
    if(NOT EXISTS /usr/include/${header})
        message(FATAL_ERROR "/usr/include/${header} is missing (install libzip-dev and libarchive-dev)")
    endif()
    file(CREATE_LINK /usr/include/${header} ${QM_LOADED_HEADERS}/${header} SYMBOLIC)
endforeach()
set(LIBZIP_INCLUDE_DIRS ${QM_LOADED_HEADERS})
set(LIBARCHIVE_INCLUDE_DIRS ${QM_LOADED_HEADERS})

set(QM_MINGW_OPENSSL_ROOT "" CACHE PATH
    "OpenSSL for MinGW (include/ and lib/libcrypto.a, lib/libssl.a), from scripts/mingw-openssl.sh")
if(NOT QM_MINGW_OPENSSL_ROOT)
    message(FATAL_ERROR "a Windows tree needs -DQM_MINGW_OPENSSL_ROOT=<folder printed by scripts/mingw-openssl.sh>")
endif()
foreach(file include/openssl/ssl.h lib/libcrypto.a lib/libssl.a)
    if(NOT EXISTS ${QM_MINGW_OPENSSL_ROOT}/${file})
        message(FATAL_ERROR "QM_MINGW_OPENSSL_ROOT has no ${file}: run scripts/mingw-openssl.sh")
    endif()
endforeach()
# Static: the programs carry their own OpenSSL, so no DLL of another one on
# the PATH can stand in for it.
add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
    IMPORTED_LOCATION ${QM_MINGW_OPENSSL_ROOT}/lib/libcrypto.a
    INTERFACE_INCLUDE_DIRECTORIES ${QM_MINGW_OPENSSL_ROOT}/include
    INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;user32;advapi32")
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES
    IMPORTED_LOCATION ${QM_MINGW_OPENSSL_ROOT}/lib/libssl.a
    INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

# Called from the top level when tests are on: GoogleTest and GoogleMock,
# which define the GTest:: names the Linux tree's find_package(GTest) gives.
macro(qm_mingw_gtest)
    set(QM_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
    add_subdirectory(${QM_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endmacro()
