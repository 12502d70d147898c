#pragma once

#include "itkImageIOBase.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace lamello {

// Pixels stored uncompressed, in the order the library's read gives them, at
// a known offset of a file.
struct RawPixelData {
  std::string file;
  std::uintmax_t offset = 0;
  // The byte order of components wider than a byte.
  bool bigEndian = false;
};

// A handler that reads some of its files as raw pixel data, with no call
// into its library: such a read may run on one thread while the library
// reads other headers on another.
class RawPixelReader {
public:
  bool readsRawPixelData() const { return raw_.has_value(); }

protected:
  ~RawPixelReader() = default;
  // Reads the raw pixel data into `buffer`, where the handler found it and
  // the region to read is the whole image; false otherwise.
  bool readRawPixelData(const itk::ImageIOBase& io, void* buffer) const;

  // Set by the header read; none where the library reads the pixels.
  std::optional<RawPixelData> raw_;
};

} // namespace lamello
