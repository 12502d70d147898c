/*
 * Writes a volume to a TIFF file slab by slab, one page per plane. The caller's callbacks open the
 * file and fill each page, while the handle and the next expected page number persist between
 * calls. Slabs must therefore arrive in order from plane 0, and the volume's last plane triggers
 * the flush and close.
 */
#include "writing/tiff_pages.h"

#include "common/refusals.h"
#include "writing/slab_output.h"

#include <string>
#include <tiffio.h>

namespace lamello {

TiffPages::~TiffPages() {
  if (file_ != nullptr) {
    TIFFClose(file_);
  }
}

void TiffPages::write(const itk::ImageIOBase& io, const void* slab, const Open& open,
                      const Page& page) {
  const itk::ImageIORegion& region = io.GetIORegion();
  const std::uint64_t planeBytes = planeBytesOf(io);
  const auto first = static_cast<std::uint32_t>(firstPlaneOfSlab(io));
  // Plane 0 always starts a new file, so one left open by an unfinished volume is closed first.
  if (first == 0) {
    if (file_ != nullptr) {
      TIFFClose(file_);
    }
    file_ = open(slab);
    nextPage_ = 0;
    if (file_ == nullptr) {
      refuseOutput(io.GetFileName(), "cannot be opened for writing");
    }
  }
  // After planes 0 to 3, nextPage_ is 4 and only a slab starting at 4 continues the file.
  if (file_ == nullptr || first != nextPage_) {
    refuseOutput(io.GetFileName(), "can be written in TIFF pages in order only");
  }
  const auto* plane = static_cast<const std::uint8_t*>(slab);
  for (std::uint32_t p = first; p < first + region.GetSize(2); ++p) {
    if (!page(file_, plane, p)) {
      refuseOutput(io.GetFileName(),
                   "could not be written: libtiff failed on page " + std::to_string(p));
    }
    if (TIFFWriteDirectory(file_) == 0) {
      refuseOutput(io.GetFileName(),
                   "could not be written: libtiff failed on the directory of page " +
                       std::to_string(p));
    }
    plane += planeBytes;
    // Counted per page, so a failure on page 6 of slab 4 to 7 leaves 6 here, and resending from 4
    // is refused.
    nextPage_ = p + 1;
  }
  if (nextPage_ == io.GetDimensions(2)) {
    close(io);
  }
}

void TiffPages::close(const itk::ImageIOBase& io) {
  TIFF* const file = file_;
  // Cleared before anything can throw, so the destructor does not close the handle again.
  file_ = nullptr;
  // TIFFClose returns nothing, so only a separate flush can report a failed last write.
  const bool flushed = TIFFFlush(file) != 0;
  TIFFClose(file);
  if (!flushed) {
    refuseOutput(io.GetFileName(), "could not be finished by libtiff");
  }
}

void setGreyPageTags(TIFF* file, const itk::ImageIOBase& io) {
  TIFFSetField(file, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
  TIFFSetField(file, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(io.GetDimensions(0)));
  TIFFSetField(file, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(io.GetDimensions(1)));
  // Two-byte components, for example, give 16 bits.
  TIFFSetField(file, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(8 * io.GetComponentSize()));
  TIFFSetField(file, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(file, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(file, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(file, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // Unsigned samples, TIFF's default, have no tag.
  using Type = itk::IOComponentEnum;
  const Type type = io.GetComponentType();
  if (type == Type::CHAR || type == Type::SHORT || type == Type::INT) {
    TIFFSetField(file, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_INT);
  } else if (type == Type::FLOAT || type == Type::DOUBLE) {
    TIFFSetField(file, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
  }
}

} // namespace lamello
