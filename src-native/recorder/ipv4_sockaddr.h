// Ipv4Sockaddr: the one portable stand-in for sockaddr_in, shared by the agent
// link (the address it connects to) and the recorded calls (the addresses
// they read). Its layout is the platform's on x86 and x64 alike;
// recorded_win.cpp checks it against the real sockaddr_in with static_assert.
#pragma once
#include <stdint.h>

struct Ipv4Sockaddr {
    uint16_t sin_family;  // host order, AF_INET = 2
    uint16_t sin_port;    // network order
    uint32_t sin_addr;    // network order
    char sin_zero[8];
};
static_assert(sizeof(Ipv4Sockaddr) == 16, "sockaddr_in is 16 bytes");
