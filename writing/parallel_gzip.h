#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lamello {

// Writes one gzip member to a file, deflated on several threads: the data is
// cut into blocks, each block is deflated on its own (deflate_block.h),
// primed with the 32 KiB before it as its dictionary and ended on a byte
// boundary, and the blocks' CRCs are joined with zlib's crc32_combine. Any
// gzip reader reads the result as one stream.
// Several processes can write one member together: each deflates a part,
// the blocks that begin in its range of the stream, exactly as one process
// would, and the parts are joined in order between the member's header and
// a trailer of their combined CRCs.
class ParallelGzip {
public:
  // The blocks of one part, as offsets into the whole uncompressed stream.
  struct Part {
    std::uint64_t fedFrom = 0;   // where the first byte given to write() lies
    std::uint64_t ownFrom = 0;   // the part's blocks are those that begin
    std::uint64_t ownTo = 0;     // from here up to here,
    std::uint64_t streamEnd = 0; // in a stream of this many bytes
  };
  // What a part's deflated blocks hold.
  struct Deflated {
    std::uint32_t crc = 0;
    std::uint64_t bytes = 0;
    std::uint64_t deflatedBytes = 0;
  };

  // Where a part's bytes lie: from the dictionary of its first block to the
  // end of its last; empty (from == to) for a part that holds no block.
  static std::pair<std::uint64_t, std::uint64_t> bytesToFeed(const Part& part);
  // What goes before the parts of a member, and after them: the CRC and
  // size of the parts, in order.
  static std::string memberHeader();
  static std::string memberTrailer(const std::vector<Deflated>& parts);

  // Creates or truncates `fileName`; throws std::runtime_error on failure.
  ParallelGzip(const std::string& fileName, unsigned threads);
  // Writes `part`'s blocks alone to `fileName`: no header, no trailer.
  ParallelGzip(const std::string& fileName, unsigned threads, const Part& part);
  ~ParallelGzip();
  ParallelGzip(const ParallelGzip&) = delete;
  ParallelGzip& operator=(const ParallelGzip&) = delete;

  // Compresses and writes `size` more bytes; what does not fill a batch of
  // blocks is kept for the next call.
  void write(const void* data, std::size_t size);
  // Writes what is left, the end of the stream and the trailer (a part's
  // last blocks), and closes the file; throws std::runtime_error when a
  // write or the close fails.
  void finish();
  // What the blocks deflated so far hold: a part's, once finished.
  const Deflated& deflated() const { return deflated_; }

private:
  // Creates or truncates the file; throws std::runtime_error on failure.
  void open(const std::string& fileName);
  void deflateBlocks(const std::uint8_t* data, std::size_t size, bool last);
  void take(const std::uint8_t* bytes, std::size_t size);

  int fd_ = -1;
  bool part_ = false;
  // A part's bytes before its first block's dictionary, which it drops;
  // those of the dictionary; those it deflates, after which it drops the
  // rest; whether its last block ends the stream.
  std::uint64_t skip_ = 0;
  std::uint64_t dictionary_ = 0;
  std::uint64_t keep_ = 0;
  bool endsStream_ = true;
  Deflated deflated_;
  unsigned threads_;
  std::string fileName_;
  std::vector<std::uint8_t> pending_;
  // The last 32 KiB before the pending bytes, the next block's dictionary.
  std::vector<std::uint8_t> window_;
};

} // namespace lamello
