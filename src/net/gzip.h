#pragma once
// gzip (RFC 1952) on zlib. Compression reuses one deflate stream per thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace net::gzip {

// Compresses `data` as one gzip member at `level` (1 to 9, 0 stores, -1 is zlib's default).
// Fails only on an invalid level or when zlib runs out of memory.
base::Result<std::string> Compress(std::string_view data, int level);

// Decompresses gzip data; fails on malformed or truncated input or when the output would exceed
// `limit` bytes.
base::Result<std::string> Decompress(std::string_view data,
                                     std::size_t limit = std::size_t{64} * 1024 * 1024);

}  // namespace net::gzip
