#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lamello {

// The deflate of the compressed outputs, at a level from 1 to 9 for the
// whole run: 1 is ISA-L's (Debian's libisal, at its level 2: several times
// zlib's fastest for a stream a few per cent larger), 2 to 9 are zlib's. The
// default, zlib's 4, comes within 1.03 times gzip -6's size at a fraction of
// its time on 16-bit and smooth volumes, where zlib's lazier levels slow
// down most; doc/performance.md has the figures. Every inflater reads the
// streams of all of them: they are standard deflate.
constexpr int defaultDeflateLevel = 4;
void useDeflateLevel(int level);
int deflateLevel();

enum class Wrapper {
  raw,  // a piece of a longer deflate stream, as gzip members hold
  zlib, // a whole zlib stream, as HDF5's deflate filter stores a chunk
};

// The most that deflateBlock() makes of `size` bytes; an `out` of that size
// is not reallocated.
std::size_t deflatedBound(std::size_t size);

// Deflates `size` bytes into `out`, primed with the `dictionarySize` bytes
// before them. A raw piece that is not the last ends on a byte boundary
// (a sync flush), so that the next piece follows it directly; the last, and
// a zlib stream, end the stream. False when the library fails.
bool deflateBlock(const std::uint8_t* data, std::size_t size, const std::uint8_t* dictionary,
                  std::size_t dictionarySize, bool last, Wrapper wrapper,
                  std::vector<std::uint8_t>& out);

} // namespace lamello
