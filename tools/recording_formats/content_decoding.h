// Undoing the content codings of an HTTP body (Content-Encoding: gzip,
// deflate, br) so that a HAR shows what the server meant. Built with zlib and
// libbrotli where both are found; elsewhere (the MinGW builds) nothing is
// decoded and bodies stay as transferred.
#pragma once
#include <stddef.h>

#include <string>

// Whether this build decodes at all.
bool contentDecodingAvailable();

// Undoes the codings of a Content-Encoding value, last applied first. False
// with a reason in *why when a coding is unknown, the data is corrupt or cut
// short, or the result would pass limit bytes; *out is then unchanged.
bool decodeContent(const std::string& codings, const std::string& body, size_t limit,
                   std::string* out, std::string* why);
