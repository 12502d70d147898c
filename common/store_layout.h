#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace lamello {

// How the chunks of a Zarr store are compressed, as numcodecs names and
// reads them: blosc (with zstd or lz4 inside, bytes shuffled by the type's
// size), a zstd frame, a gzip member, or none.
enum class ChunkCodec { bloscZstd, bloscLz4, zstd, gzip, none };

struct ChunkCompression {
  ChunkCodec codec = ChunkCodec::bloscZstd;
  // The codec's level; none for its default (blosc 5, zstd 3, gzip 4).
  std::optional<int> level;
};

// The codec of an option's value: "blosc-zstd", "blosc-lz4", "zstd",
// "gzip", "none"; none for another.
std::optional<ChunkCodec> chunkCodecNamed(const std::string& name);

// How a run lays out an OME-Zarr store: the chunk shape (z, y, x; 0 for
// the default), the number of levels (0 for the default), the codec, the
// memory its writer may hold, and, for a store written in parts, this
// run's part of how many (0: the whole store), or whether it finishes them.
constexpr std::uint64_t defaultStoreMemory = std::uint64_t{1} << 30;
constexpr std::uint64_t defaultChunkSide = 64;
struct StoreLayout {
  std::array<std::uint64_t, 3> chunks{};
  unsigned levels = 0;
  ChunkCompression compression;
  std::uint64_t memory = defaultStoreMemory;
  unsigned part = 0;
  unsigned parts = 0;
  bool finish = false;
};

} // namespace lamello
