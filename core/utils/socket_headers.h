// The system's socket declarations (getaddrinfo, inet_pton, sockaddr_in6...)
// under one name: Winsock on Windows, the POSIX headers elsewhere. Code that
// looks up names calls net_socket::startup() first.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "utils/net_socket.h"
