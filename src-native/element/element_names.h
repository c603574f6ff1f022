// Attribute names of the elements, written by the recorders and the launcher
// and read by the agent's converters: one spelling for both sides. The type
// code is not part of the name ("socket" is written socket_U4="..").
#pragma once

namespace attr {
inline constexpr const char* kTimestamp = "timestamp";  // I8: milliseconds since 1970
inline constexpr const char* kTicket = "ticket";        // I4: per-process call order
inline constexpr const char* kPid = "pid";              // I4
inline constexpr const char* kSocket = "socket";        // U4
inline constexpr const char* kData = "data";            // AS: the bytes moved
inline constexpr const char* kLength = "length";        // I4 or U4: the bytes offered
inline constexpr const char* kReturn = "return";        // I4 or U4: the real call's result
inline constexpr const char* kDuration = "duration";    // I4: milliseconds the call took
inline constexpr const char* kError = "error";          // I4: the Winsock error of a failed call
inline constexpr const char* kFamily = "family";        // AS: "AF_INET", ...
inline constexpr const char* kIp = "ip";                // AS: the peer's address
inline constexpr const char* kPort = "port";            // I4: the peer's port
inline constexpr const char* kLocalIp = "localip";      // AS: the socket's own address
inline constexpr const char* kLocalPort = "localport";  // I4: the socket's own port
inline constexpr const char* kSocketType = "type";      // I4: SOCK_STREAM 1, SOCK_DGRAM 2, ...
inline constexpr const char* kFrom = "from";            // U4 listening socket; AS copied file
inline constexpr const char* kTo = "to";                // AS: the staged copy
inline constexpr const char* kName = "name";            // AS or UN: a looked-up name
inline constexpr const char* kCommandLine = "commandline";  // UN
}  // namespace attr
