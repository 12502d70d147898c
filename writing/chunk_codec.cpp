/*
 * Encodes a chunk of raw values for storage, describes that encoding as the JSON of a .zarray, and
 * checks stored bytes against raw ones. The three public functions switch on the same codec, and
 * encoding and JSON take the level from one helper, so that the metadata names the level the bytes
 * were made with. The library encoders size the caller's vector for the worst case, compress into
 * it and shrink it to the real length. The check decodes into a buffer of its own and answers
 * false, without throwing, for bytes that do not decode.
 */
#include "writing/chunk_codec.h"

#include <blosc.h>
#include <cstring>
#include <stdexcept>
#include <zlib.h>
#include <zstd.h>

namespace lamello {
namespace {

// A level that is set wins, even 0, since the test is for its presence and not its value.
// Otherwise blosc gets 5, zstd 3 and gzip 4.
int levelOf(const ChunkCompression& compression) {
  if (compression.level) {
    return *compression.level;
  }
  switch (compression.codec) {
  case ChunkCodec::bloscZstd:
  case ChunkCodec::bloscLz4:
    return 5;
  case ChunkCodec::zstd:
    return 3;
  default:
    return 4;
  }
}

void bloscEncode(const char* inside, int level, const void* data, std::size_t bytes,
                 std::size_t typeSize, std::vector<std::uint8_t>& out) {
  // Blosc stores data that does not shrink as it is, behind its header, so the input size plus
  // this overhead is enough for any content.
  out.resize(bytes + BLOSC_MAX_OVERHEAD);
  // The context form: no global state, so any worker may call it.
  const int size = blosc_compress_ctx(level, typeSize > 1 ? BLOSC_SHUFFLE : BLOSC_NOSHUFFLE,
                                      typeSize, bytes, data, out.data(), out.size(), inside, 0, 1);
  // Blosc returns 0 when the result does not fit and a negative number on an error; neither can
  // serve as a size.
  if (size <= 0) {
    throw std::runtime_error("blosc cannot compress a chunk (" + std::to_string(size) + ")");
  }
  out.resize(static_cast<std::size_t>(size));
}

void zstdEncode(int level, const void* data, std::size_t bytes, std::vector<std::uint8_t>& out) {
  out.resize(ZSTD_compressBound(bytes));
  const std::size_t size = ZSTD_compress(out.data(), out.size(), data, bytes, level);
  // The result is a length or an error code in the same type, so it must be tested before it
  // becomes the new size.
  if (ZSTD_isError(size)) {
    throw std::runtime_error(std::string("zstd cannot compress a chunk: ") +
                             ZSTD_getErrorName(size));
  }
  out.resize(size);
}

void gzipEncode(int level, const void* data, std::size_t bytes, std::vector<std::uint8_t>& out) {
  z_stream stream{};
  // 16 + 15: a gzip member, as numcodecs' GZip writes and reads.
  if (deflateInit2(&stream, level, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("zlib cannot start a gzip member");
  }
  // The one deflate call below must finish the stream, so the buffer has to hold the worst case.
  // The bound depends on the stream's settings, hence the call after deflateInit2.
  out.resize(deflateBound(&stream, bytes) + 32);
  stream.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  stream.avail_in = static_cast<uInt>(bytes);
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  // The length is taken and the stream ended before the status is tested, so that zlib's memory is
  // freed on the throwing path too.
  const std::size_t size = stream.total_out;
  deflateEnd(&stream);
  if (status != Z_STREAM_END) {
    throw std::runtime_error("zlib cannot compress a chunk");
  }
  out.resize(size);
}

bool gzipHolds(const std::string& stored, const std::vector<std::uint8_t>& raw,
               std::vector<std::uint8_t>& out) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + 15) != Z_OK) {
    return false;
  }
  // The spare byte gives inflate room to write even when `raw` is empty, and lets a longer stream
  // show itself: against 100 expected bytes, one of 101 reaches a total_out of 101.
  out.resize(raw.size() + 1);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored.data()));
  stream.avail_in = static_cast<uInt>(stored.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&stream, Z_FINISH);
  // Input left over after the member's end, such as a second member, also counts as a mismatch.
  const bool whole =
      status == Z_STREAM_END && stream.total_out == raw.size() && stream.avail_in == 0;
  inflateEnd(&stream);
  return whole;
}

} // namespace

bool chunkHolds(const ChunkCompression& compression, const std::string& stored,
                const std::vector<std::uint8_t>& raw) {
  // Each thread reuses its buffer from call to call; the codec's case must bring it to raw.size()
  // bytes before the comparison at the end.
  thread_local std::vector<std::uint8_t> out;
  switch (compression.codec) {
  case ChunkCodec::bloscZstd:
  case ChunkCodec::bloscLz4: {
    std::size_t bytes = 0;
    std::size_t compressed = 0;
    std::size_t block = 0;
    if (stored.size() < BLOSC_MIN_HEADER_LENGTH) {
      return false;
    }
    blosc_cbuffer_sizes(stored.data(), &bytes, &compressed, &block);
    // blosc_decompress_ctx is not told how long its source is, so the compressed size in the
    // header must equal the stored length before decoding. A chunk file cut short fails here.
    if (bytes != raw.size() || compressed != stored.size()) {
      return false;
    }
    out.resize(bytes);
    if (blosc_decompress_ctx(stored.data(), out.data(), out.size(), 1) != static_cast<int>(bytes)) {
      return false;
    }
    break;
  }
  case ChunkCodec::zstd: {
    // For a frame without a recorded size, or no frame at all, zstd returns huge marker values,
    // which match no real size and so give false.
    if (ZSTD_getFrameContentSize(stored.data(), stored.size()) != raw.size()) {
      return false;
    }
    out.resize(raw.size());
    const std::size_t size = ZSTD_decompress(out.data(), out.size(), stored.data(), stored.size());
    if (ZSTD_isError(size) || size != raw.size()) {
      return false;
    }
    break;
  }
  case ChunkCodec::gzip:
    if (!gzipHolds(stored, raw, out)) {
      return false;
    }
    // Drops the spare byte that gzipHolds added.
    out.resize(raw.size());
    break;
  case ChunkCodec::none:
    return stored.size() == raw.size() && std::memcmp(stored.data(), raw.data(), raw.size()) == 0;
  }
  return std::memcmp(out.data(), raw.data(), raw.size()) == 0;
}

// The shuffle flag follows the same typeSize test as bloscEncode, and the two must change
// together. With bloscZstd, no level set and 2-byte values, clevel is 5 and shuffle 1; with 1-byte
// values shuffle is 0.
std::string compressorJson(const ChunkCompression& compression, std::size_t typeSize) {
  const std::string level = std::to_string(levelOf(compression));
  switch (compression.codec) {
  case ChunkCodec::bloscZstd:
  case ChunkCodec::bloscLz4:
    return std::string("{\"id\": \"blosc\", \"cname\": \"") +
           (compression.codec == ChunkCodec::bloscZstd ? "zstd" : "lz4") +
           "\", \"clevel\": " + level + ", \"shuffle\": " + (typeSize > 1 ? "1" : "0") +
           ", \"blocksize\": 0}";
  case ChunkCodec::zstd:
    return "{\"id\": \"zstd\", \"level\": " + level + "}";
  case ChunkCodec::gzip:
    return "{\"id\": \"gzip\", \"level\": " + level + "}";
  case ChunkCodec::none:
    break;
  }
  return "null";
}

void encodeChunk(const ChunkCompression& compression, const void* data, std::size_t bytes,
                 std::size_t typeSize, std::vector<std::uint8_t>& out) {
  const int level = levelOf(compression);
  switch (compression.codec) {
  case ChunkCodec::bloscZstd:
    return bloscEncode("zstd", level, data, bytes, typeSize, out);
  case ChunkCodec::bloscLz4:
    return bloscEncode("lz4", level, data, bytes, typeSize, out);
  case ChunkCodec::zstd:
    return zstdEncode(level, data, bytes, out);
  case ChunkCodec::gzip:
    return gzipEncode(level, data, bytes, out);
  case ChunkCodec::none:
    break;
  }
  // Without a codec the chunk is stored as its raw bytes, replacing whatever `out` held.
  const auto* const begin = static_cast<const std::uint8_t*>(data);
  out.assign(begin, begin + bytes);
}

} // namespace lamello
