#pragma once

#include "itkTIFFImageIO.h"

#include <cstdint>

// libtiff's handle, declared as tiffio.h declares it.
struct tiff;

namespace lamello {

// ITK 5.2 writes TIFF through its bundled libtiff 4.0.3, which walks the
// whole page chain for every page it appends: a volume of n pages takes time
// quadratic in n. This one writes uncompressed 8-bit volumes through
// Debian's libtiff, which appends in constant time, with the same pages and
// tags as the library's writer, page by page so that the volume can arrive
// in slabs of whole planes, and as BigTIFF when the file would pass 4 GiB.
// Everything else (reading, 2D images, other pixel types, compression) is
// the library's.
class TIFFImageIO : public itk::TIFFImageIO {
public:
  itkTypeMacro(TIFFImageIO, itk::TIFFImageIO);
  ~TIFFImageIO() override;

  bool CanStreamWrite() override;
  void WriteImageInformation() override;
  void Write(const void* buffer) override;

  // Whether a volume of `pages` pages of `pageBytes` bytes in `strips`
  // strips each needs 64-bit offsets.
  static bool needsBigTiff(std::uint64_t pages, std::uint64_t pageBytes, std::uint64_t strips);

private:
  bool writesPages() const;
  // About a mebibyte per strip, as the library's writer does it.
  std::uint32_t rowsPerStrip() const;
  void openPages();
  void writePage(const std::uint8_t* plane, std::uint32_t page);
  void closePages();

  // The open file and where its next page goes, kept between the slabs of a
  // streamed write.
  struct tiff* file_ = nullptr;
  std::uint32_t nextPage_ = 0;
};

} // namespace lamello
