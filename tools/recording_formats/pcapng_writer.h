// pcapng capture of a recording, for Wireshark and tshark: one interface of
// raw IP packets (IPv4 or IPv6); per connection a TCP handshake at its
// connect or accept, one or more segments (at most one maximum segment each:
// 1460 bytes over IPv4, 1440 over IPv6) per recorded send and receive, and a
// FIN exchange at its close; datagrams as UDP packets. Sequence and
// acknowledgement numbers follow the bytes; IPv4 header, TCP and UDP
// checksums are correct. Timestamps are the elements' milliseconds. Missing
// addresses and ports are filled in as connectionEnds() says.
#pragma once
#include <string>

#include "recording_model.h"

std::string writePcapng(const RecordingModel& model);
