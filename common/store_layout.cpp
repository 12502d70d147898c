/*
 * Turns an option's codec name into its ChunkCodec by an exact, case-sensitive search of a small
 * table; a name outside it, the empty one included, gives nullopt.
 */
#include "common/store_layout.h"

namespace lamello {

std::optional<ChunkCodec> chunkCodecNamed(const std::string& name) {
  const struct {
    const char* name;
    ChunkCodec codec;
  } codecs[] = {{"blosc-zstd", ChunkCodec::bloscZstd},
                {"blosc-lz4", ChunkCodec::bloscLz4},
                {"zstd", ChunkCodec::zstd},
                {"gzip", ChunkCodec::gzip},
                {"none", ChunkCodec::none}};
  for (const auto& codec : codecs) {
    if (name == codec.name) {
      return codec.codec;
    }
  }
  return std::nullopt;
}

} // namespace lamello
