/*
 * Writes uncompressed 8-bit volumes as one TIFF page per plane and leaves other images to the
 * library. Write takes slabs in page order: the one at page 0 opens the file, each page moves
 * nextPage_ on, and the slab that reaches the full depth closes it. In between, file_ carries the
 * open handle from call to call, and the destructor closes it if the volume is never finished.
 */
#include "TIFFImageIO.h"

#include "refusals.h"

#include <string>
#include <tiffio.h>

namespace lamello {

TIFFImageIO::~TIFFImageIO() {
  if (file_ != nullptr) {
    TIFFClose(file_);
  }
}

bool TIFFImageIO::needsBigTiff(std::uint64_t pages, std::uint64_t pageBytes, std::uint64_t strips) {
  // A directory of 17 entries with its values takes under 512 bytes, and
  // each strip adds an offset and a byte count.
  const std::uint64_t perPage = pageBytes + 512 + 8 * strips;
  constexpr std::uint64_t classicLimit = std::uint64_t{1} << 32;
  constexpr std::uint64_t margin = std::uint64_t{1} << 20;
  // Dividing rather than multiplying keeps huge page counts from overflowing. Pages of 1024 × 1024
  // in one strip take 1049096 bytes each, so 4092 of them stay classic and 4093 need BigTIFF.
  return pages > (classicLimit - margin) / perPage;
}

bool TIFFImageIO::writesPages() const {
  return GetNumberOfDimensions() == 3 && GetNumberOfComponents() == 1 &&
         GetComponentType() == itk::IOComponentEnum::UCHAR && !GetUseCompression();
}

std::uint32_t TIFFImageIO::rowsPerStrip() const {
  constexpr std::uint64_t stripBytes = 1024 * 1024;
  // A width of 3000 gives 349 rows; a row longer than a mebibyte still gets a strip of its own.
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, stripBytes / GetDimensions(0)));
}

bool TIFFImageIO::CanStreamWrite() {
  return writesPages();
}

void TIFFImageIO::WriteImageInformation() {
  if (!writesPages()) {
    itk::TIFFImageIO::WriteImageInformation();
  }
}

void TIFFImageIO::Write(const void* buffer) {
  if (!writesPages()) {
    itk::TIFFImageIO::Write(buffer);
    return;
  }
  const itk::ImageIORegion& region = GetIORegion();
  const std::uint64_t width = GetDimensions(0);
  const std::uint64_t height = GetDimensions(1);
  // writePage reads each plane as width × height adjacent bytes, so a slab of partial rows or
  // columns would put pixels in the wrong place.
  if (region.GetIndex(0) != 0 || region.GetIndex(1) != 0 || region.GetSize(0) != width ||
      region.GetSize(1) != height) {
    refuseOutput(GetFileName(), "can be written in whole TIFF pages only");
  }
  const auto first = static_cast<std::uint32_t>(region.GetIndex(2));
  if (first == 0) {
    openPages();
  }
  // After the last page file_ is null again, so a slab past the end is refused here too.
  if (file_ == nullptr || first != nextPage_) {
    refuseOutput(GetFileName(), "can be written in TIFF pages in order only");
  }
  const auto* plane = static_cast<const std::uint8_t*>(buffer);
  for (std::uint32_t page = first; page < first + region.GetSize(2); ++page) {
    writePage(plane, page);
    plane += width * height;
  }
  if (nextPage_ == GetDimensions(2)) {
    closePages();
  }
}

void TIFFImageIO::openPages() {
  // A volume broken off midway leaves its file open; starting again at page 0 drops it.
  if (file_ != nullptr) {
    TIFFClose(file_);
  }
  const std::uint64_t strips = (GetDimensions(1) + rowsPerStrip() - 1) / rowsPerStrip();
  const bool big = needsBigTiff(GetDimensions(2), GetDimensions(0) * GetDimensions(1), strips);
  file_ = TIFFOpen(GetFileName(), big ? "w8" : "w");
  nextPage_ = 0;
  if (file_ == nullptr) {
    refuseOutput(GetFileName(), "cannot be opened for writing");
  }
}

void TIFFImageIO::writePage(const std::uint8_t* plane, std::uint32_t page) {
  TIFF* const file = file_;
  const auto width = static_cast<std::uint32_t>(GetDimensions(0));
  const auto height = static_cast<std::uint32_t>(GetDimensions(1));
  // The tags and values of the library's own writer.
  TIFFSetField(file, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
  TIFFSetField(file, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(file, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(file, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(file, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(file, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(file, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(file, TIFFTAG_SAMPLESPERPIXEL, 1);
  // Must agree with stripSize below, which cuts the plane by the same rowsPerStrip().
  TIFFSetField(file, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(file, rowsPerStrip()));
  // Spacing is in millimetres and the tag counts pixels per inch: 0.1 mm gives 254.
  TIFFSetField(file, TIFFTAG_XRESOLUTION, static_cast<float>(25.4 / GetSpacing(0)));
  TIFFSetField(file, TIFFTAG_YRESOLUTION, static_cast<float>(25.4 / GetSpacing(1)));
  TIFFSetField(file, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(file, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  TIFFSetField(file, TIFFTAG_PAGENUMBER, page, static_cast<std::uint32_t>(GetDimensions(2)));
  TIFFSetField(file, TIFFTAG_SOFTWARE, "InsightToolkit");
  const std::uint64_t stripSize = std::uint64_t{rowsPerStrip()} * width;
  const std::uint64_t pageBytes = std::uint64_t{width} * height;
  std::uint32_t strip = 0;
  for (std::uint64_t at = 0; at < pageBytes; at += stripSize, ++strip) {
    // The last strip is cut to what is left: 2500 rows of 1024 pixels end with 462848 bytes.
    const auto bytes = static_cast<tmsize_t>(std::min(stripSize, pageBytes - at));
    if (TIFFWriteEncodedStrip(file, strip, const_cast<std::uint8_t*>(plane + at), bytes) != bytes) {
      refuseOutput(GetFileName(),
                   "could not be written: libtiff failed on page " + std::to_string(page));
    }
  }
  if (TIFFWriteDirectory(file) == 0) {
    refuseOutput(GetFileName(), "could not be written: libtiff failed on the directory of page " +
                                    std::to_string(page));
  }
  nextPage_ = page + 1;
}

void TIFFImageIO::closePages() {
  TIFF* const file = file_;
  // Cleared first, so that a refusal below can't make the destructor close the handle a second
  // time.
  file_ = nullptr;
  // TIFFClose returns nothing, so a failure to write out what is pending has to be caught by this
  // flush.
  const bool flushed = TIFFFlush(file) != 0;
  TIFFClose(file);
  if (!flushed) {
    refuseOutput(GetFileName(), "could not be finished by libtiff");
  }
}

} // namespace lamello
