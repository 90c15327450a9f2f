// The system headers the network bindings (IP Helper, filtering platform)
// need, in the one order that compiles: <winsock2.h> before <windows.h>
// (which the C++ runtime's threads bring in with <mutex> or <thread>), the IP
// definitions before the IP Helper's, and COM's keyword macro undone last.
// Include it before anything else. Windows only.
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
//
#include <ws2tcpip.h>
//
#include <windows.h>
//
#include <fwpmu.h>
#include <iphlpapi.h>
#include <netioapi.h>
// COM's keyword macro, which our headers use as a parameter name.
#undef interface
#endif
