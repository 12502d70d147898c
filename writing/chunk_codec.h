#pragma once

#include "common/store_layout.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lamello {

// The compressor of a .zarray for chunks of `typeSize`-byte values: a JSON
// object, or null.
std::string compressorJson(const ChunkCompression& compression, std::size_t typeSize);

// `bytes` of `typeSize`-byte values, encoded, into `out`. Throws
// std::runtime_error where the library fails.
void encodeChunk(const ChunkCompression& compression, const void* data, std::size_t bytes,
                 std::size_t typeSize, std::vector<std::uint8_t>& out);

// Whether `stored`, a chunk file's bytes, decodes to exactly `raw`.
bool chunkHolds(const ChunkCompression& compression, const std::string& stored,
                const std::vector<std::uint8_t>& raw);

} // namespace lamello
