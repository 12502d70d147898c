#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lamello {

// What a slice file holds, measured against what its header promises. The
// mended handlers use these where the library drops a short read.

// The bytes of `fileName` from `offset` to its end; 0 when it ends before.
std::uintmax_t bytesFrom(const std::string& fileName, std::uintmax_t offset);

// The bytes that the zlib or gzip data starting at `offset` of `fileName`
// inflate to, and zlib's complaint if the stream is damaged (its checksum
// included) or ends before its end mark.
struct Inflated {
  std::uintmax_t bytes = 0;
  std::optional<std::string> error;
};
Inflated inflateFrom(const std::string& fileName, std::uintmax_t offset);

// Throws unless `fileName` holds `promised` bytes after `offset`, counted in
// the inflated data when the whole file is gzipped.
void requireDataAfter(const std::string& fileName, std::uintmax_t offset, std::uintmax_t promised,
                      bool gzipped);

// Why a file that holds `held` bytes of the `promised` is refused.
std::string shortOfPixelData(std::uintmax_t held, std::uintmax_t promised);

// Throws the reader's exception, naming the file, unless `held` >= `promised`.
void requirePixelData(const std::string& fileName, std::uintmax_t held, std::uintmax_t promised);

// The same for compressed data, which may also be corrupt.
void requireInflatedData(const std::string& fileName, const Inflated& held,
                         std::uintmax_t promised);

} // namespace lamello
