#pragma once

#include "handlers/mended_handler.h"
#include "writing/tiff_pages.h"

#include "itkTIFFImageIO.h"

#include <cstdint>
#include <functional>

namespace lamello {

// ITK 5.2 writes TIFF through its bundled libtiff 4.0.3, which walks the
// whole page chain for every page it appends: a volume of n pages takes time
// quadratic in n. This one writes uncompressed grey volumes through
// Debian's libtiff, which appends in constant time, with the same pages and
// tags as the library's writer, page by page so that the volume can arrive
// in slabs of whole planes, and as BigTIFF when the file would pass 4 GiB.
// Its reader takes 32-bit integer samples into memory it never fills (planes
// of garbage that change from run to run): this one reads a one-page grey
// TIFF of them through Debian's libtiff, row by row, and refuses the others.
// It decodes one row at a time; this one decodes one-page grey 8- and 16-bit
// slices through Debian's libtiff a strip at a time, straight into the
// plane, and leaves any such read that libtiff does not finish to the
// library, which then says what is wrong. Everything else (other reads, 2D
// images, other pixel types, compression) is the library's.
// The library keeps the file open from its header to its pixels, so a
// series held every slice of a slab open; this one closes it once the
// header is read.
class TIFFImageIO : public itk::TIFFImageIO {
public:
  LAMELLO_MENDED_HANDLER(TIFFImageIO, itk::TIFFImageIO);

  void ReadImageInformation() override;
  void Read(void* buffer) override;

  bool CanStreamWrite() override;
  void WriteImageInformation() override;
  void Write(const void* buffer) override;

  // Whether a volume of `pages` pages of `pageBytes` bytes in `strips`
  // strips each needs 64-bit offsets.
  static bool needsBigTiff(std::uint64_t pages, std::uint64_t pageBytes, std::uint64_t strips);

  // Closes the file that the library's handler `io` keeps open after its
  // header: its check of a file that cannot be TIFF closes the one it holds,
  // and its read, made through readThroughTheLibrary, opens the file again.
  static void closeTheLibrarysFile(itk::TIFFImageIO& io);
  static void readThroughTheLibrary(const std::function<void()>& read);

private:
  void readIntegers32(void* buffer);
  // False, with the buffer's contents undefined, where the slice is not of
  // that kind or libtiff cannot decode it whole.
  bool readStrips(void* buffer);
  bool writesPages() const;
  // About a mebibyte per strip, as the library's writer does it.
  std::uint32_t rowsPerStrip() const;
  bool writePage(struct tiff* file, const std::uint8_t* plane, std::uint32_t page) const;

  TiffPages pages_;
};

} // namespace lamello
