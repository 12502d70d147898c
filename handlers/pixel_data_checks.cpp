/*
 * Measures how much pixel data a file really holds and refuses it when that is less than its
 * header promises. Plain files are measured by their size on disk with bytesFrom, compressed ones
 * by inflating them with inflateFrom. Both counts end in requirePixelData; requireInflatedData
 * first refuses a stream that zlib could not finish. requireDataAfter picks the way for a file
 * that is either plain or gzipped as a whole.
 */
#include "handlers/pixel_data_checks.h"

#include "common/refusals.h"

#include <fstream>
#include <sys/stat.h>
#include <vector>
#include <zlib.h>

namespace lamello {

std::uintmax_t bytesFrom(const std::string& fileName, std::uintmax_t offset) {
  struct stat status {};
  if (::stat(fileName.c_str(), &status) != 0) {
    refuseSlice(fileName, "cannot be opened to check its size");
  }
  const auto size = static_cast<std::uintmax_t>(status.st_size);
  // An offset at or past the end gives 0; the bare subtraction would wrap to a huge size and pass
  // the check.
  return size > offset ? size - offset : 0;
}

// Only counts: each block of output overwrites the last, so memory stays at two 64 KiB buffers
// whatever the data's size. Damage is returned in the result, while a file that cannot be opened
// is refused here.
Inflated inflateFrom(const std::string& fileName, std::uintmax_t offset) {
  std::ifstream in(fileName, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  z_stream stream{};
  // 15 + 32: a zlib or a gzip header, whichever is there.
  if (!in || inflateInit2(&stream, 15 + 32) != Z_OK) {
    refuseSlice(fileName, "cannot be opened to check its compressed data");
  }
  Inflated result;
  std::vector<char> input(1 << 16);
  std::vector<unsigned char> output(1 << 16);
  bool ended = false;
  while (!result.error) {
    if (stream.avail_in == 0) {
      in.read(input.data(), static_cast<std::streamsize>(input.size()));
      stream.next_in = reinterpret_cast<unsigned char*>(input.data());
      stream.avail_in = static_cast<uInt>(in.gcount());
      if (stream.avail_in == 0) {
        // No input is left; whether that is a proper end depends on ended, tested after the loop.
        break;
      }
    }
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(output.size());
    const int status = inflate(&stream, Z_NO_FLUSH);
    // Added before the status is looked at, so bytes from a call that then fails still count in
    // the message.
    result.bytes += output.size() - stream.avail_out;
    ended = status == Z_STREAM_END;
    if (ended) {
      // gzip allows members one after another; a zlib stream, which MetaIO
      // writes, ends the data.
      if ((stream.avail_in == 0 && in.peek() == std::char_traits<char>::eof()) ||
          (stream.avail_in != 0 && stream.next_in[0] != 0x1f)) {
        // Leftover bytes that do not start like a gzip member are not part of the data and are
        // left alone.
        break;
      }
      // Readies the decoder for the next member but keeps the input already read. The next call
      // sets ended again, so a later member that is cut short is still noticed.
      inflateReset(&stream);
    } else if (status != Z_OK && status != Z_BUF_ERROR) {
      // Z_BUF_ERROR is not among the errors: it only means that this call could make no progress,
      // and the loop brings more input or stops.
      result.error = std::string("zlib: ") + (stream.msg != nullptr ? stream.msg : "error");
    }
  }
  if (!ended && !result.error) {
    result.error = "the compressed stream ends early";
  }
  inflateEnd(&stream);
  return result;
}

void requireDataAfter(const std::string& fileName, std::uintmax_t offset, std::uintmax_t promised,
                      bool gzipped) {
  if (!gzipped) {
    requirePixelData(fileName, bytesFrom(fileName, offset), promised);
    return;
  }
  // The header is compressed along with the data, so inflating starts at 0 and the offset is taken
  // from the inflated count: 1000352 bytes with an offset of 352 leave 1000000.
  Inflated held = inflateFrom(fileName, 0);
  held.bytes = held.bytes > offset ? held.bytes - offset : 0;
  requireInflatedData(fileName, held, promised);
}

std::string shortOfPixelData(std::uintmax_t held, std::uintmax_t promised) {
  return "holds " + std::to_string(held) + " bytes of pixel data; its header promises " +
         std::to_string(promised);
}

void requirePixelData(const std::string& fileName, std::uintmax_t held, std::uintmax_t promised) {
  // Extra bytes after the promised ones are accepted.
  if (held < promised) {
    refuseSlice(fileName, shortOfPixelData(held, promised));
  }
}

void requireInflatedData(const std::string& fileName, const Inflated& held,
                         std::uintmax_t promised) {
  // Tested first, so a damaged stream is reported as corrupt rather than short, and is refused
  // even if enough bytes came out before the damage.
  if (held.error) {
    refuseSlice(fileName, "has corrupt compressed data (" + *held.error + ") after " +
                              std::to_string(held.bytes) + " of the " + std::to_string(promised) +
                              " bytes its header promises");
  }
  requirePixelData(fileName, held.bytes, promised);
}

} // namespace lamello
