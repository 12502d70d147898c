#include "writing/parallel_gzip.h"

#include "common/full_write.h"
#include "process/worker_pool.h"
#include "writing/deflate_block.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <stdexcept>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

namespace lamello {
namespace {

// Big enough that a block's sync marker and dictionary cost little, small
// enough that a slab gives every thread blocks.
constexpr std::size_t blockBytes = 256 * 1024;
// Deflate's back-references reach 32 KiB at most, so a longer dictionary would gain nothing.
constexpr std::size_t windowBytes = 32 * 1024;
// Blocks kept before they are deflated and written, per thread.
constexpr std::size_t blocksPerThread = 2;

// The pointers borrow from the batch and from window_, which must both stay unchanged until the
// whole batch is deflated. A failure is carried back in `failed` and thrown by deflateBlocks() on
// the calling thread.
struct Block {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  const std::uint8_t* dictionary = nullptr;
  std::size_t dictionarySize = 0;
  bool last = false;
  std::vector<std::uint8_t> deflated;
  std::uint32_t crc = 0;
  bool failed = false;
};

void deflateBlock(Block& block) {
  block.failed =
      !lamello::deflateBlock(block.data, block.size, block.dictionary, block.dictionarySize,
                             block.last, Wrapper::raw, block.deflated);
  // The CRC covers the uncompressed bytes, without the dictionary, which the block before already
  // counts.
  block.crc = static_cast<std::uint32_t>(crc32(0, block.data, static_cast<uInt>(block.size)));
}

// Where the first block that begins at or after `offset` begins.
std::uint64_t blockFrom(std::uint64_t offset) {
  // Rounds up to a multiple of 262144: 262144 stays, 300000 gives 524288.
  return (offset + blockBytes - 1) / blockBytes * blockBytes;
}

} // namespace

std::pair<std::uint64_t, std::uint64_t> ParallelGzip::bytesToFeed(const Part& part) {
  const std::uint64_t first = blockFrom(part.ownFrom);
  if (first >= part.ownTo || first >= part.streamEnd) {
    return {first, first};
  }
  // ownTo is above `first` here, so the subtraction cannot wrap. An ownTo of 524288 gives 262144,
  // as the block at 524288 is the next part's. With ownFrom 300000, ownTo 600000 and a stream of
  // 1000000 bytes, the only block begins at 524288 and the result is 491520 to 786432.
  const std::uint64_t last = (part.ownTo - 1) / blockBytes * blockBytes;
  return {first - std::min<std::uint64_t>(first, windowBytes),
          std::min(part.streamEnd, last + blockBytes)};
}

// The length is passed explicitly because the header holds zero bytes; without it the string would
// end after three.
std::string ParallelGzip::memberHeader() {
  // As zlib's gzopen writes it: no name, no time, Unix.
  return std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
}

std::string ParallelGzip::memberTrailer(const std::vector<Deflated>& parts) {
  std::uint32_t crc = 0;
  std::uint64_t total = 0;
  for (const Deflated& part : parts) {
    // The order of the parts matters, and the length is that of the uncompressed bytes the second
    // CRC covers.
    crc =
        static_cast<std::uint32_t>(crc32_combine(crc, part.crc, static_cast<z_off_t>(part.bytes)));
    total += part.bytes;
  }
  std::string trailer(8, '\0');
  // Both fields are little-endian, and the size is kept modulo 2^32 as gzip defines it: 5 GiB is
  // stored as 1 GiB.
  for (int i = 0; i < 4; ++i) {
    trailer[i] = static_cast<char>(crc >> (8 * i));
    trailer[4 + i] = static_cast<char>(total >> (8 * i));
  }
  return trailer;
}

void ParallelGzip::open(const std::string& fileName) {
  fd_ = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    throw std::runtime_error("cannot be opened for writing: " + std::string(std::strerror(errno)));
  }
  pending_.reserve(blockBytes * blocksPerThread * threads_);
}

// The largest keep_ and a zero skip_ and dictionary_ let every byte through write() to take().
ParallelGzip::ParallelGzip(const std::string& fileName, unsigned threads)
    : keep_(std::numeric_limits<std::uint64_t>::max()), threads_(std::max(1u, threads)),
      fileName_(fileName) {
  open(fileName);
  const std::string header = memberHeader();
  writeWhole(fd_, header.data(), header.size());
}

ParallelGzip::ParallelGzip(const std::string& fileName, unsigned threads, const Part& part)
    : part_(true), threads_(std::max(1u, threads)), fileName_(fileName) {
  open(fileName);
  const auto bytes = bytesToFeed(part);
  // A part without blocks leaves keep_ at 0, so write() drops whatever it is given. Otherwise
  // fedFrom must not lie beyond bytes.first, or skip_ would wrap. With the block at 524288 above
  // and fedFrom 400000, skip_ is 91520, dictionary_ 32768 and keep_ 262144.
  if (bytes.first < bytes.second) {
    const std::uint64_t first = blockFrom(part.ownFrom);
    skip_ = bytes.first - part.fedFrom;
    dictionary_ = first - bytes.first;
    keep_ = bytes.second - first;
  }
  endsStream_ = bytes.second == part.streamEnd;
}

ParallelGzip::~ParallelGzip() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void ParallelGzip::write(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // Uses up as much of `count` as the current `size` allows, so each phase may span several calls.
  // It reads `size` by reference, which is why `size` is reduced after each step.
  const auto drop = [&](std::uint64_t& count) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, size));
    count -= n;
    return n;
  };
  std::size_t n = drop(skip_);
  bytes += n;
  size -= n;
  n = drop(dictionary_);
  window_.insert(window_.end(), bytes, bytes + n);
  bytes += n;
  size -= n;
  // Bytes beyond the part's last block are dropped silently here.
  n = static_cast<std::size_t>(std::min<std::uint64_t>(keep_, size));
  keep_ -= n;
  take(bytes, n);
}

void ParallelGzip::take(const std::uint8_t* bytes, std::size_t size) {
  const std::size_t batch = blockBytes * blocksPerThread * threads_;
  while (size > 0) {
    // A full batch waits for a byte after it, so that the stream's last
    // block is always the one that ends it, whatever the thread count.
    if (pending_.size() == batch) {
      deflateBlocks(pending_.data(), pending_.size(), false);
      pending_.clear();
    }
    // Whole batches are deflated straight from the caller's bytes; only what
    // does not fill one waits, copied, for the next call.
    if (pending_.empty() && size > batch) {
      deflateBlocks(bytes, batch, false);
      bytes += batch;
      size -= batch;
      continue;
    }
    // A `size` of exactly one batch is copied too, so pending_ holds at least one byte after any
    // call that brought bytes, and finish() has a block to mark as last.
    const std::size_t taken = std::min(size, batch - pending_.size());
    pending_.insert(pending_.end(), bytes, bytes + taken);
    bytes += taken;
    size -= taken;
  }
}

void ParallelGzip::deflateBlocks(const std::uint8_t* data, std::size_t size, bool last) {
  std::vector<Block> blocks((size + blockBytes - 1) / blockBytes);
  if (blocks.empty()) {
    blocks.resize(1);
  }
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    Block& block = blocks[b];
    block.data = data + b * blockBytes;
    block.size = std::min(blockBytes, size - b * blockBytes);
    // Allocated here, not on the worker: memory a worker allocates stays in
    // its own heap arena when this thread frees it, one arena per thread.
    block.deflated.resize(deflatedBound(block.size));
    block.last = last && b + 1 == blocks.size();
    if (b == 0) {
      block.dictionary = window_.data();
      block.dictionarySize = window_.size();
    } else {
      block.dictionary = block.data - windowBytes;
      block.dictionarySize = windowBytes;
    }
  }
  forEachOnThreads(blocks.size(), threads_, [&](std::size_t b) { deflateBlock(blocks[b]); });
  for (const Block& block : blocks) {
    if (block.failed) {
      throw std::runtime_error(std::string("could not be compressed: ") +
                               (deflateLevel() == 1 ? "ISA-L" : "zlib") + " failed");
    }
    writeWhole(fd_, block.deflated.data(), block.deflated.size());
    deflated_.crc = static_cast<std::uint32_t>(
        crc32_combine(deflated_.crc, block.crc, static_cast<z_off_t>(block.size)));
    deflated_.deflatedBytes += block.deflated.size();
  }
  deflated_.bytes += size;
  // The next block's dictionary: the last 32 KiB written.
  if (size >= windowBytes) {
    window_.assign(data + size - windowBytes, data + size);
  } else {
    window_.insert(window_.end(), data, data + size);
    if (window_.size() > windowBytes) {
      window_.erase(window_.begin(),
                    window_.begin() + static_cast<std::ptrdiff_t>(window_.size() - windowBytes));
    }
  }
}

void ParallelGzip::finish() {
  // A whole member needs its final block even when empty, while a part that kept no bytes must
  // write nothing.
  if (!part_ || !pending_.empty()) {
    deflateBlocks(pending_.data(), pending_.size(), endsStream_);
  }
  pending_.clear();
  if (!part_) {
    const std::string trailer = memberTrailer({deflated_});
    writeWhole(fd_, trailer.data(), trailer.size());
  }
  const int fd = fd_;
  // Cleared before the close, so that the destructor does not close the descriptor again if this
  // throws.
  fd_ = -1;
  // Not through the process's write watch: this caller checks its close.
  if (::syscall(SYS_close, fd) != 0) {
    throw std::runtime_error("could not be closed: " + std::string(std::strerror(errno)));
  }
}

} // namespace lamello
