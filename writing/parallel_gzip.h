#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lamello {

// Writes one gzip member to a file, deflated on several threads: the data is
// cut into blocks, each block is deflated on its own (deflate_block.h),
// primed with the 32 KiB before it as its dictionary and ended on a byte
// boundary, and the blocks' CRCs are joined with zlib's crc32_combine. Any
// gzip reader reads the result as one stream.
class ParallelGzip {
public:
  // Creates or truncates `fileName`; throws std::runtime_error on failure.
  ParallelGzip(const std::string& fileName, unsigned threads);
  ~ParallelGzip();
  ParallelGzip(const ParallelGzip&) = delete;
  ParallelGzip& operator=(const ParallelGzip&) = delete;

  // Compresses and writes `size` more bytes; what does not fill a batch of
  // blocks is kept for the next call.
  void write(const void* data, std::size_t size);
  // Writes what is left, the end of the stream and the trailer, and closes
  // the file; throws std::runtime_error when a write or the close fails.
  void finish();

private:
  void deflateBlocks(const std::uint8_t* data, std::size_t size, bool last);

  int fd_ = -1;
  unsigned threads_;
  std::string fileName_;
  std::vector<std::uint8_t> pending_;
  // The last 32 KiB before the pending bytes, the next block's dictionary.
  std::vector<std::uint8_t> window_;
  std::uint32_t crc_ = 0;
  std::uint64_t total_ = 0;
};

// Writes all `size` bytes to `fd`, again after a short write or EINTR;
// throws std::runtime_error when a write fails.
void writeWhole(int fd, const void* bytes, std::size_t size);

} // namespace lamello
