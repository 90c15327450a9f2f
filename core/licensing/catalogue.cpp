// The rows of the catalogue and the licence tables. A library added to a
// program needs a row here (the linked-library test fails otherwise) and, when
// it ships, a text for each of its licence atoms in licence_sources.txt (the
// build fails otherwise).
#include "catalogue.h"

namespace quillmarsh::licensing {
namespace {

// These keys are compared exactly and case-sensitively by for_platform, so they have to stay the
// same strings that build_platform returns. The row functions below copy these sets, which are
// built during this file's start-up initialisation, so the first call to ALL_COMPONENTS has to
// come after that.
const std::set<std::string> LINUX{"linux"};
const std::set<std::string> WINDOWS{"windows"};
// Lets one row serve two platforms, since for_platform accepts a row if its set holds the key
// asked for. The wireguard-go row uses it, while Linux has a row of its own with another name and
// version, so no platform gets both.
const std::set<std::string> WINDOWS_MACOS{"windows", "macos"};

// Only GLib and libsecret are tied to a platform here; the other rows have an empty set and pass
// for_platform for whatever key is given. Each name is also the key the delivery tables use, so a
// renamed row needs the same change there.
Catalogue libraries() {
    // Rows are filled by position in the order of Component's fields. After the platform set come
    // osi_approved and build_only, then redistribution_condition and notes. Each pair shares a
    // type, so swapped values still compile and merely change the meaning: GLib's "Linked
    // dynamically only" sentence sits in the first of the two texts and is a condition, while
    // OpenSSL leaves that one empty and has its sentence in the second, as a note.
    return {
        {"OpenSSL",
         "3.0",
         "Apache-2.0",
         "https://www.openssl.org/",
         "TLS to the broker, certificate pins, SHA-256 and Ed25519 release signatures",
         CATEGORY_LIBRARIES,
         "Copyright (c) 1998-2024 The OpenSSL Project Authors",
         {},
         true,
         false,
         "",
         "Linked dynamically on Linux (the distribution's libssl3). On Windows it is built from "
         "the same version's source and linked statically into each program, so no other "
         "OpenSSL found on the system can stand in for it."},
        {"GLib", "2.74", "LGPL-2.1-or-later", "https://gitlab.gnome.org/GNOME/glib",
         "Object and main-loop layer under libsecret (libglib, libgobject, libgio)",
         CATEGORY_LIBRARIES, "Copyright (C) The GLib authors", LINUX, true, false,
         "Linked dynamically only, so that a recipient can replace it with a modified version.",
         ""},
        {"libsecret", "0.20", "LGPL-2.1-or-later", "https://gitlab.gnome.org/GNOME/libsecret",
         "The Secret Service credential store of a desktop session", CATEGORY_LIBRARIES,
         "Copyright (C) 2011-2013 Red Hat Inc., Collabora Ltd. and the libsecret authors", LINUX,
         true, false,
         "Linked dynamically only, so that a recipient can replace it with a modified version.",
         ""},
        {"libzip",
         "1.7",
         "BSD-3-Clause",
         "https://libzip.org/",
         "Writes the support bundle's zip archive",
         CATEGORY_LIBRARIES,
         "Copyright (C) 1999-2020 Dieter Baron and Thomas Klausner",
         {},
         true,
         false,
         "",
         ""},
        {"libarchive",
         "3.6",
         "BSD-2-Clause",
         "https://www.libarchive.org/",
         "Reads and inspects the release archive the updater installs",
         CATEGORY_LIBRARIES,
         "Copyright (c) 2003-2018 Tim Kientzle and the libarchive contributors",
         {},
         true,
         false,
         "",
         ""},
        {"spdlog",
         "1.10",
         "MIT",
         "https://github.com/gabime/spdlog",
         "Logging to the rotating per-subsystem log files",
         CATEGORY_LIBRARIES,
         "Copyright (c) 2016 Gabi Melman",
         {},
         true,
         false,
         "",
         ""},
        {"fmt",
         "9.1",
         "MIT",
         "https://fmt.dev/",
         "Text formatting",
         CATEGORY_LIBRARIES,
         "Copyright (c) 2012 - present, Victor Zverovich",
         {},
         true,
         false,
         "",
         "Under MIT with an optional exception that waives the notice for compiled forms; the "
         "notice is kept anyway."},
        {"nlohmann/json",
         "3.11",
         "MIT",
         "https://github.com/nlohmann/json",
         "JSON for IPC, broker messages, settings and state files",
         CATEGORY_LIBRARIES,
         "Copyright (c) 2013-2022 Niels Lohmann",
         {},
         true,
         false,
         "",
         ""},
        {"RapidJSON",
         "1.1",
         "MIT",
         "https://rapidjson.org/",
         "Reads IPC frames with NaN and Infinity tokens",
         CATEGORY_LIBRARIES,
         "Copyright (C) 2015 THL A29 Limited, a Tencent company, and Milo Yip",
         {},
         true,
         false,
         "",
         ""},
        {"CLI11",
         "2.1",
         "BSD-3-Clause",
         "https://github.com/CLIUtils/CLI11",
         "Command lines of the three programs and the desktop window",
         CATEGORY_LIBRARIES,
         "Copyright (c) 2017-2021 University of Cincinnati, developed by Henry Schreiner",
         {},
         true,
         false,
         "",
         ""},
        {"Qt",
         "6.4",
         "LGPL-3.0-only OR GPL-2.0-only OR GPL-3.0-only",
         "https://www.qt.io/",
         "The desktop window and tray icon (Qt Core, Gui, Widgets, D-Bus)",
         CATEGORY_LIBRARIES,
         "Copyright (C) The Qt Company Ltd. and other contributors",
         {},
         true,
         false,
         "Used under the LGPL v3 only: linked dynamically and never modified, so a recipient can "
         "replace the Qt libraries with a modified version and run the window against them.",
         "The GPL choices are listed as Qt declares them and are not used."},
    };
}

// Licence expressions here combine atoms: "GPL-3.0-or-later WITH GCC-exception-3.1" has two and
// the MinGW-w64 row joins three with AND. The name and header tables hold each atom under its own
// key, so a new expression needs entries for its parts, not for the whole string.
Catalogue runtime() {
    return {
        {"libstdc++",
         "12.2",
         "GPL-3.0-or-later WITH GCC-exception-3.1",
         "https://gcc.gnu.org/",
         "The C++ standard library every program is built against",
         CATEGORY_RUNTIME,
         "Copyright (C) Free Software Foundation, Inc.",
         {},
         true,
         false,
         "Programs built by an eligible compilation process (GCC) may be conveyed under terms of "
         "their own choice; the exception does not cover a modified GCC.",
         ""},
        {"libgcc_s",
         "12.2",
         "GPL-3.0-or-later WITH GCC-exception-3.1",
         "https://gcc.gnu.org/",
         "GCC's support routines for exceptions and arithmetic",
         CATEGORY_RUNTIME,
         "Copyright (C) Free Software Foundation, Inc.",
         {},
         true,
         false,
         "Programs built by an eligible compilation process (GCC) may be conveyed under terms of "
         "their own choice; the exception does not cover a modified GCC.",
         ""},
        {"GNU C Library (libc, libm, ld-linux loader)", "2.36", "LGPL-2.1-or-later",
         "https://www.gnu.org/software/libc/",
         "The C library and the dynamic loader that starts every program", CATEGORY_RUNTIME,
         "Copyright (C) 1991-2022 Free Software Foundation, Inc.", LINUX, true, false,
         "Linked dynamically only, so that a recipient can replace it with a modified version.",
         ""},
        {"MinGW-w64 runtime (start-up code, libmingwex, winpthreads)", "10.0",
         "ZPL-2.1 AND MIT AND BSD-3-Clause", "https://www.mingw-w64.org/",
         "The C runtime start-up code and the POSIX threads layer linked into every Windows "
         "program",
         CATEGORY_RUNTIME, "Copyright (c) 2009-2016 the mingw-w64 project", WINDOWS, true, false,
         "", "Linked statically. The C library itself is the system's (msvcrt/UCRT)."},
    };
}

// Every row in this list names its platforms, so the lists differ completely between Linux and
// Windows: "linux" selects the kernel, wg and Debian package rows, "windows" selects wireguard-go,
// the Go runtime and Wintun, and "macos" selects the first two of those. Wintun is the one row in
// the whole catalogue with osi_approved set to false, and its condition text carries what its
// identifier alone can't say.
Catalogue tunnel() {
    return {
        {"WireGuard (Linux kernel)", "Linux 5.6+", "GPL-2.0-only", "https://www.wireguard.com/",
         "The in-kernel WireGuard data plane, used where the kernel has it", CATEGORY_TUNNEL,
         "Copyright (C) 2015-2019 Jason A. Donenfeld. All Rights Reserved.", LINUX, true, false, "",
         "Part of the operating system's kernel; the agent configures it over netlink and "
         "through wg, and neither links nor ships it."},
        {"wg (wireguard-tools)", "1.0.20210914", "GPL-2.0-only",
         "https://git.zx2c4.com/wireguard-tools/",
         "Configures WireGuard interfaces and reads their handshakes", CATEGORY_TUNNEL,
         "Copyright (C) 2015-2020 Jason A. Donenfeld. All Rights Reserved.", LINUX, true, false, "",
         "Run as a separate program from the distribution's package; never linked."},
        {"wireguard-go (Debian package)", "0.0.20220316", "MIT",
         "https://git.zx2c4.com/wireguard-go/",
         "The userspace WireGuard data plane, used where the kernel lacks WireGuard",
         CATEGORY_TUNNEL, "Copyright (C) 2017-2022 WireGuard LLC. All Rights Reserved.", LINUX,
         true, false, "",
         "Run as a separate program from the distribution's package; never linked. The Go "
         "runtime and standard library it is built from (BSD-3-Clause) come with that package."},
        {"wireguard-go", "0.0.20250522", "MIT", "https://git.zx2c4.com/wireguard-go/",
         "The userspace WireGuard data plane", CATEGORY_TUNNEL,
         "Copyright (C) 2017-2025 WireGuard LLC. All Rights Reserved.", WINDOWS_MACOS, true, false,
         "",
         "Compiled from source at release time and shipped as its own program; never linked. The "
         "Go runtime and standard library it is built from ship inside it and have a row of "
         "their own."},
        {"Go runtime and standard library", "1.23+", "BSD-3-Clause", "https://go.dev/",
         "Statically linked into the shipped wireguard-go program", CATEGORY_TUNNEL,
         "Copyright (c) 2009 The Go Authors. All rights reserved.", WINDOWS_MACOS, true, false, "",
         "The version is that of the Go toolchain the release is built with."},
        {"Wintun (prebuilt signed DLL)", "0.14.1", "Wintun-Prebuilt", "https://www.wintun.net/",
         "Layer-3 virtual network adapter driver under the tunnel", CATEGORY_TUNNEL,
         "Copyright (C) 2018-2021 WireGuard LLC. All Rights Reserved.", WINDOWS, false, false,
         "The DLL may be shipped only alongside software that uses it solely through its "
         "published interface (wintun.h). Calling undocumented exports, patching, repacking, "
         "re-signing or compressing it, or removing its notices voids the permission. Only the "
         "DLL exactly as downloaded from the upstream build site is covered.",
         "The shipped version is pinned, and the DLL is archived with its licence for each "
         "release."},
    };
}

// Each row sets the second flag, build_only, to true, which is what keeps it apart from shipped
// components; the category text alone does not. GCC has a row here besides libstdc++ and libgcc_s
// because the compiler is listed under the plain GPL, without the runtime exception.
Catalogue build() {
    return {
        {"GCC",
         "12.2",
         "GPL-3.0-or-later",
         "https://gcc.gnu.org/",
         "The C++ compiler",
         CATEGORY_BUILD,
         "Copyright (C) Free Software Foundation, Inc.",
         {},
         true,
         true,
         "",
         ""},
        {"CMake",
         "3.25",
         "BSD-3-Clause",
         "https://cmake.org/",
         "Build configuration and packaging",
         CATEGORY_BUILD,
         "Copyright 2000-2022 Kitware, Inc. and Contributors",
         {},
         true,
         true,
         "",
         ""},
        {"Ninja",
         "1.11",
         "Apache-2.0",
         "https://ninja-build.org/",
         "Build runner",
         CATEGORY_BUILD,
         "Copyright 2011 Google Inc.",
         {},
         true,
         true,
         "",
         ""},
        {"GoogleTest",
         "1.12",
         "BSD-3-Clause",
         "https://github.com/google/googletest",
         "Unit tests and mocks",
         CATEGORY_BUILD,
         "Copyright 2008 Google Inc.",
         {},
         true,
         true,
         "",
         ""},
        {"cpp-httplib",
         "0.11",
         "MIT",
         "https://github.com/yhirose/cpp-httplib",
         "The broker stand-in the tests run against",
         CATEGORY_BUILD,
         "Copyright (c) 2022 Yuji Hirose",
         {},
         true,
         true,
         "",
         ""},
    };
}

}  // namespace

// The list is a function-local static, built on the first call and kept until the program ends.
// Callers in other files can therefore use it during their own start-up, and C++ guarantees that
// concurrent first calls build it once. A new category needs a constant, a place here, a label in
// CATEGORY_LABELS and its rows in ALL_COMPONENTS.
const std::vector<std::string>& CATEGORY_ORDER() {
    static const std::vector<std::string> order{CATEGORY_LIBRARIES, CATEGORY_RUNTIME,
                                                CATEGORY_TUNNEL, CATEGORY_BUILD};
    return order;
}

// Holds the heading for each category key. Being a std::map, it iterates in key order (build,
// libraries, runtime, tunnel), which is not the display order, so walk CATEGORY_ORDER and look
// each key up here. The map is const, so operator[] won't compile on it; at() throws for a key
// that has no label.
const std::map<std::string, std::string>& CATEGORY_LABELS() {
    static const std::map<std::string, std::string> labels{
        {CATEGORY_LIBRARIES, "Application Libraries"},
        {CATEGORY_RUNTIME, "Embedded Runtime"},
        {CATEGORY_TUNNEL, "Tunnel Data Plane"},
        {CATEGORY_BUILD, "Build-Time Only (not distributed)"}};
    return labels;
}

// Builds the full list on the first call and hands out the same object afterwards, so references
// to its rows stay valid while the program runs normally. The 11 library, 4 runtime, 6 tunnel and
// 5 build rows make 26 in all. Build-only rows are included, so code that deals with distribution
// has to filter them out.
const Catalogue& ALL_COMPONENTS() {
    // The lambda is called on the spot, which lets a loop fill the vector while the static itself
    // stays const. If building it throws, for example for lack of memory, the static counts as
    // uninitialised and the next call tries again.
    static const Catalogue all = [] {
        Catalogue out;
        // The order inside the braces becomes the order of the rows and has to match
        // CATEGORY_ORDER, because grouping by category lists its keys in order of first
        // appearance. The braced list keeps the four temporary vectors alive until the loop ends.
        for (auto part : {libraries(), runtime(), tunnel(), build()})
            out.insert(out.end(), part.begin(), part.end());
        return out;
    }();
    return all;
}

// Keys are single atoms, never whole expressions. "GPL-3.0-or-later WITH GCC-exception-3.1" is
// looked up as two keys and reads "GNU GPL v3.0+ WITH GCC Runtime Library Exception 3.1". Some
// names contain their own key, such as "MIT License" for "MIT", which is why replacement must not
// run over its own output.
const LicenceTable& SPDX_LICENSE_NAMES() {
    static const LicenceTable names{
        {"Apache-2.0", "Apache License 2.0"},
        {"BSD-2-Clause", "BSD 2-Clause"},
        {"BSD-3-Clause", "BSD 3-Clause"},
        {"curl", "curl License"},
        {"GCC-exception-3.1", "GCC Runtime Library Exception 3.1"},
        {"GPL-2.0-only", "GNU GPL v2.0"},
        {"GPL-2.0-or-later", "GNU GPL v2.0+"},
        {"GPL-3.0-only", "GNU GPL v3.0"},
        {"GPL-3.0-or-later", "GNU GPL v3.0+"},
        {"LGPL-2.1-or-later", "GNU LGPL v2.1+"},
        {"LGPL-3.0-only", "GNU LGPL v3.0"},
        {"LGPL-3.0-or-later", "GNU LGPL v3.0+"},
        {"MIT", "MIT License"},
        {"MIT-CMU", "MIT-CMU License"},
        {"ZPL-2.1", "Zope Public License 2.1"},
        {"Wintun-Prebuilt", "Wintun Prebuilt Binaries License (proprietary)"},
    };
    return names;
}

const LicenceTable& SPDX_LICENSE_HEADERS() {
    static const LicenceTable headers{
        {"Apache-2.0",
         "Apache License 2.0 -- Licensed under the Apache License, Version 2.0 (the "
         "\"License\"); you may not use this file except in compliance with the License…"},
        {"BSD-2-Clause",
         "BSD 2-Clause -- Redistribution and use in source and binary forms, with or without "
         "modification, are permitted provided that…"},
        {"BSD-3-Clause",
         "BSD 3-Clause -- Redistribution and use in source and binary forms, with or without "
         "modification, are permitted provided that…"},
        {"curl",
         "curl License -- Permission to use, copy, modify, and distribute this software for any "
         "purpose with or without fee is hereby granted…"},
        {"GCC-exception-3.1",
         "GCC Runtime Library Exception 3.1 -- programs compiled with GCC may be conveyed under "
         "terms of their own choice…"},
        {"GPL-2.0-only",
         "GNU GPL v2.0 -- This program is free software; you can redistribute it and/or modify it "
         "under the terms of the GNU General Public License version 2…"},
        {"GPL-2.0-or-later",
         "GNU GPL v2.0+ -- This program is free software; you can redistribute it and/or modify "
         "it under the terms of the GNU General Public License, version 2 or later…"},
        {"GPL-3.0-only",
         "GNU GPL v3.0 -- This program is free software: you can redistribute it and/or modify it "
         "under the terms of the GNU General Public License version 3…"},
        {"GPL-3.0-or-later",
         "GNU GPL v3.0+ -- This program is free software: you can redistribute it and/or modify "
         "it under the terms of the GNU General Public License, version 3 or later…"},
        {"LGPL-2.1-or-later",
         "GNU LGPL v2.1+ -- a recipient must be able to replace the library with a modified "
         "version and relink…"},
        {"LGPL-3.0-only",
         "GNU LGPL v3.0 -- a recipient must be able to replace the library with a modified "
         "version and relink…"},
        {"LGPL-3.0-or-later",
         "GNU LGPL v3.0+ -- a recipient must be able to replace the library with a modified "
         "version and relink…"},
        {"MIT",
         "MIT License -- Permission is hereby granted, free of charge, to any person obtaining a "
         "copy of this software…"},
        {"MIT-CMU",
         "MIT-CMU License -- Permission to use, copy, modify and distribute this software and its "
         "documentation is hereby granted…"},
        {"ZPL-2.1",
         "Zope Public License 2.1 -- Redistribution and use in source and binary forms, with or "
         "without modification, are permitted provided that…"},
        {"Wintun-Prebuilt",
         "Wintun Prebuilt Binaries License (proprietary) -- not open source; the DLL may only be "
         "passed on together with software that calls it solely through its permitted interface "
         "(wintun.h)…"},
    };
    return headers;
}

// A const object at namespace scope is normally private to its file; the extern declaration in
// catalogue.h is what makes this one visible to others. The adjacent literals join into one string
// with nothing added between them, so each piece but the last has to end with its own space.
const char* const TRADEMARK_NOTICE =
    "WireGuard and the WireGuard logo are registered trademarks of Jason A. Donenfeld; Wintun "
    "belongs to WireGuard LLC. Quillmarsh is not affiliated with them and not endorsed by them. "
    "The agent uses the WireGuard protocol, but no feature, product, edition or menu item is "
    "named after WireGuard or Wintun, and no endorsement is implied. Neither licence grants any "
    "trademark right.";

// The component text is the only link to the catalogue and has to equal Component::name to the
// letter, including the bracketed parts. The 17 entries match the 22 rows for_platform gives for
// "linux" less the 5 build-only ones, so a shipped Linux row added or removed above needs the same
// change here.
const std::vector<PlatformDelivery>& LINUX_DELIVERY() {
    using D = Delivery;
    // Sonames carry the ABI number, so moving to a library with a new one means editing its entry:
    // fmt 9.1 goes with libfmt.so.9. The C library entry lists the loaders of both x86-64 and
    // aarch64, of which a given program uses just one, so not every listed name will be found on
    // one machine. Entries that are compiled in, run separately or part of the kernel have no
    // library to name and leave the list empty.
    static const std::vector<PlatformDelivery> table{
        {"OpenSSL", D::SharedLibrary, {"libcrypto.so.3", "libssl.so.3"}},
        {"GLib",
         D::LoadedAtRunTime,
         {"libglib-2.0.so.0", "libgobject-2.0.so.0", "libgio-2.0.so.0"}},
        {"libsecret", D::LoadedAtRunTime, {"libsecret-1.so.0"}},
        {"libzip", D::LoadedAtRunTime, {"libzip.so.4"}},
        {"libarchive", D::LoadedAtRunTime, {"libarchive.so.13"}},
        {"spdlog", D::CompiledIn, {}},
        {"fmt", D::SharedLibrary, {"libfmt.so.9"}},
        {"nlohmann/json", D::CompiledIn, {}},
        {"RapidJSON", D::CompiledIn, {}},
        {"CLI11", D::CompiledIn, {}},
        {"Qt",
         D::SharedLibrary,
         {"libQt6Core.so.6", "libQt6Gui.so.6", "libQt6Widgets.so.6", "libQt6DBus.so.6"}},
        {"libstdc++", D::SharedLibrary, {"libstdc++.so.6"}},
        {"libgcc_s", D::SharedLibrary, {"libgcc_s.so.1"}},
        {"GNU C Library (libc, libm, ld-linux loader)",
         D::SharedLibrary,
         {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1"}},
        {"WireGuard (Linux kernel)", D::Kernel, {}},
        {"wg (wireguard-tools)", D::SeparateProgram, {}},
        {"wireguard-go (Debian package)", D::SeparateProgram, {}},
    };
    return table;
}

// The same component can arrive differently here than on Linux: OpenSSL, fmt, libzip and
// libarchive are part of the executables, so a newer version of them reaches users only through a
// new build. The 15 entries match the Windows rows that are not build-only, but stand in a
// different order from the catalogue, so pair the two by name and never by position.
const std::vector<PlatformDelivery>& WINDOWS_DELIVERY() {
    using D = Delivery;
    // For the Go runtime, CompiledIn refers to the wireguard-go program, which is itself listed as
    // a separate program, and not to the agent's own executables. Qt names three DLLs against four
    // libraries on Linux, where the D-Bus one is added.
    static const std::vector<PlatformDelivery> table{
        {"OpenSSL", D::CompiledIn, {}},
        {"spdlog", D::CompiledIn, {}},
        {"fmt", D::CompiledIn, {}},
        {"nlohmann/json", D::CompiledIn, {}},
        {"RapidJSON", D::CompiledIn, {}},
        {"CLI11", D::CompiledIn, {}},
        {"libzip", D::CompiledIn, {}},
        {"libarchive", D::CompiledIn, {}},
        {"Qt", D::SharedLibrary, {"Qt6Core.dll", "Qt6Gui.dll", "Qt6Widgets.dll"}},
        {"libstdc++", D::CompiledIn, {}},
        {"libgcc_s", D::CompiledIn, {}},
        {"MinGW-w64 runtime (start-up code, libmingwex, winpthreads)", D::CompiledIn, {}},
        {"wireguard-go", D::SeparateProgram, {}},
        {"Go runtime and standard library", D::CompiledIn, {}},
        {"Wintun (prebuilt signed DLL)", D::LoadedAtRunTime, {"wintun.dll"}},
    };
    return table;
}

// Returns copies in catalogue order, so the result can be changed without touching the shared
// list. Only the platform set is examined: build-only rows pass as well, and "windows" gives 20
// rows of which 5 are never shipped. An unknown key is not an error; "Linux" with a capital would
// quietly return just the rows that have no platform listed, losing GLib and the tunnel rows.
Catalogue for_platform(const std::string& platform, const Catalogue& all) {
    Catalogue out;
    // The test for an empty set has to be there because count() on it gives 0, which would drop
    // every row meant for all platforms.
    for (const auto& c : all)
        if (c.platforms.empty() || c.platforms.count(platform)) out.push_back(c);
    return out;
}

// The choice is made by the preprocessor, so it reflects the system the code is compiled for and
// not the one doing the compiling: a Windows build made on Linux with MinGW-w64 gives "windows".
// The result is a string literal, so it stays valid for good and must not be freed.
const char* build_platform() noexcept {
#if defined(_WIN32)
    // _WIN32 is defined for 64-bit Windows targets too, so one test covers both.
    return "windows";
#elif defined(__APPLE__)
    return "macos";
#else
    // This is also the fallback: a target that is neither Windows nor Apple is treated as Linux,
    // and a further platform would need a branch of its own before this one.
    return "linux";
#endif
}

}  // namespace quillmarsh::licensing
