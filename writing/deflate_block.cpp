/*
 * Compresses one block of bytes to deflate through ISA-L or zlib, chosen by a level that the whole
 * process shares. deflateBlock sizes the output for the worst case, settles whether the stream
 * ends here and hands over to one of the two back ends. Each makes a single compression call, with
 * no loop to supply more output, then trims the output to what was produced and reports success.
 */
#include "writing/deflate_block.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <atomic>

namespace lamello {
namespace {

// Atomic, so that threads deflating blocks can read it while another sets it; each block uses the
// value it finds when it starts.
std::atomic<int> level{defaultDeflateLevel};

bool deflateWithIsal(const std::uint8_t* data, std::size_t size, const std::uint8_t* dictionary,
                     std::size_t dictionarySize, bool ends, Wrapper wrapper,
                     std::vector<std::uint8_t>& out) {
  // ISA-L's working memory for its level 2, kept by each thread.
  thread_local std::vector<std::uint8_t> levelBuffer(ISAL_DEF_LVL2_DEFAULT);
  isal_zstream stream;
  isal_deflate_init(&stream);
  stream.level = 2;
  stream.level_buf = levelBuffer.data();
  stream.level_buf_size = static_cast<std::uint32_t>(levelBuffer.size());
  stream.gzip_flag = wrapper == Wrapper::zlib ? IGZIP_ZLIB : IGZIP_DEFLATE;
  // The dictionary has to go in after the initialisation and before the first input.
  if (dictionarySize > 0 &&
      isal_deflate_set_dict(&stream, const_cast<std::uint8_t*>(dictionary),
                            static_cast<std::uint32_t>(dictionarySize)) != COMP_OK) {
    return false;
  }
  stream.next_in = const_cast<std::uint8_t*>(data);
  stream.avail_in = static_cast<std::uint32_t>(size);
  stream.next_out = out.data();
  stream.avail_out = static_cast<std::uint32_t>(out.size());
  stream.end_of_stream = ends ? 1 : 0;
  stream.flush = ends ? NO_FLUSH : SYNC_FLUSH;
  // ISA-L returns COMP_OK even when it runs out of output space, so success also needs all input
  // taken and, for an ending stream, the final state reached.
  const bool done = isal_deflate(&stream) == COMP_OK && stream.avail_in == 0 &&
                    (!ends || stream.internal_state.state == ZSTATE_END);
  out.resize(stream.total_out);
  return done;
}

bool deflateWithZlib(int zlibLevel, const std::uint8_t* data, std::size_t size,
                     const std::uint8_t* dictionary, std::size_t dictionarySize, bool ends,
                     Wrapper wrapper, std::vector<std::uint8_t>& out) {
  z_stream stream{};
  // A raw stream has no header; zlib's default window and memory.
  if (deflateInit2(&stream, zlibLevel, Z_DEFLATED, wrapper == Wrapper::zlib ? 15 : -15, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  bool done = dictionarySize == 0 ||
              deflateSetDictionary(&stream, dictionary, static_cast<uInt>(dictionarySize)) == Z_OK;
  stream.next_in = const_cast<std::uint8_t*>(data);
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  // A refused dictionary skips deflate with a result that neither case below accepts, so that this
  // path still reaches deflateEnd.
  const int result = done ? deflate(&stream, ends ? Z_FINISH : Z_SYNC_FLUSH) : Z_STREAM_ERROR;
  // Z_FINISH must give Z_STREAM_END, since Z_OK there means that the output ran out; a sync flush
  // never ends the stream and gives Z_OK.
  done = (ends ? result == Z_STREAM_END : result == Z_OK) && stream.avail_in == 0;
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return done;
}

} // namespace

void useDeflateLevel(int newLevel) {
  level = newLevel;
}

int deflateLevel() {
  return level;
}

// Stored blocks bound what incompressible data grows by.
std::size_t deflatedBound(std::size_t size) {
  // A block of 262144 bytes gets 262144 + 16384 + 1024 = 279552.
  return size + size / 16 + 1024;
}

bool deflateBlock(const std::uint8_t* data, std::size_t size, const std::uint8_t* dictionary,
                  std::size_t dictionarySize, bool last, Wrapper wrapper,
                  std::vector<std::uint8_t>& out) {
  out.resize(deflatedBound(size));
  // A zlib stream is whole in itself, so it ends whatever `last` says.
  const bool ends = last || wrapper == Wrapper::zlib;
  // Read once, so that the choice of library and the level passed to zlib agree even if the level
  // changes meanwhile.
  const int asked = level;
  return asked == 1
             ? deflateWithIsal(data, size, dictionary, dictionarySize, ends, wrapper, out)
             : deflateWithZlib(asked, data, size, dictionary, dictionarySize, ends, wrapper, out);
}

} // namespace lamello
