// The system's socket address types (sockaddr_in, sockaddr_in6, in_addr,
// socklen_t, sa_family_t, AF_INET, htons), inet_pton/inet_ntop and
// getaddrinfo/gai_strerror: the one
// header that names the system's socket headers for the code above it.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
using sa_family_t = ADDRESS_FAMILY;
// The narrow text, as on Linux (the wide one is the default with UNICODE).
#undef gai_strerror
#define gai_strerror gai_strerrorA
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
