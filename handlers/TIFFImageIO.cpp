#include "handlers/TIFFImageIO.h"

#include "common/refusals.h"
#include "common/voxel_size.h"
#include "writing/slab_output.h"

#include "itkMetaDataObject.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>
#include <tiffio.h>

namespace lamello {

bool TIFFImageIO::needsBigTiff(std::uint64_t pages, std::uint64_t pageBytes, std::uint64_t strips) {
  // A directory of 17 entries with its values takes under 512 bytes, and
  // each strip adds an offset and a byte count.
  const std::uint64_t perPage = pageBytes + 512 + 8 * strips;
  // Classic TIFF stores 32-bit offsets, so it ends at 4 GiB; the margin of 1 MiB switches to
  // BigTIFF a little earlier.
  constexpr std::uint64_t classicLimit = std::uint64_t{1} << 32;
  constexpr std::uint64_t margin = std::uint64_t{1} << 20;
  // Divides rather than multiplies, so a huge page count cannot overflow. Pages of 512 x 512
  // 16-bit pixels in one strip take 524288 + 512 + 8 = 524808 bytes: 8181 of them stay classic,
  // 8182 need BigTIFF.
  return pages > (classicLimit - margin) / perPage;
}

namespace {

// Debian's libtiff on one file, its errors and warnings kept from standard
// error: where they matter, the library's read follows and says them.
TIFF* openQuietly(const std::string& name) {
  // A nonzero return tells libtiff that the message is dealt with, so it does not go on to the
  // global handler.
  const auto quiet = [](TIFF*, void*, const char*, const char*, va_list) { return 1; };
  TIFFOpenOptions* const options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, quiet, nullptr);
  TIFF* const file = TIFFOpenExt(name.c_str(), "r", options);
  // libtiff copies what it needs from the options while opening, so they can go at once. The file
  // may be null here; the caller tests for it.
  TIFFOpenOptionsFree(options);
  return file;
}

// The tags that say how a file's pixels lie; left as they start where a
// file has no such tag and libtiff gives no default.
struct PageLayout {
  // Zero matches no depth the readers accept, so a file without the tag is not taken by mistake.
  std::uint16_t bits = 0;
  std::uint16_t samples = 1;
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  // Zero is PHOTOMETRIC_MINISWHITE, so a file without the tag does not pass for MINISBLACK in
  // readStrips.
  std::uint16_t photometric = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // One page of rows of one sample, the top row first.
  bool oneGreyPage = false;
};

PageLayout layoutOf(TIFF* file) {
  PageLayout layout;
  TIFFGetField(file, TIFFTAG_BITSPERSAMPLE, &layout.bits);
  TIFFGetField(file, TIFFTAG_PHOTOMETRIC, &layout.photometric);
  TIFFGetField(file, TIFFTAG_IMAGEWIDTH, &layout.width);
  TIFFGetField(file, TIFFTAG_IMAGELENGTH, &layout.height);
  TIFFGetFieldDefaulted(file, TIFFTAG_SAMPLESPERPIXEL, &layout.samples);
  TIFFGetFieldDefaulted(file, TIFFTAG_PLANARCONFIG, &layout.planar);
  TIFFGetFieldDefaulted(file, TIFFTAG_ORIENTATION, &layout.orientation);
  // Counting the directories walks the file's page chain, so it comes last and is skipped once
  // another test has failed.
  layout.oneGreyPage = layout.samples == 1 && layout.planar == PLANARCONFIG_CONTIG &&
                       layout.orientation == ORIENTATION_TOPLEFT && !TIFFIsTiled(file) &&
                       TIFFNumberOfDirectories(file) == 1;
  return layout;
}

} // namespace

void TIFFImageIO::closeTheLibrarysFile(itk::TIFFImageIO& io) {
  io.itk::TIFFImageIO::CanReadFile("/dev/null");
}

void TIFFImageIO::readThroughTheLibrary(const std::function<void()>& read) {
  // The library opens the file again with its check, which swaps libtiff's
  // process-wide error handler: one such read at a time.
  static std::mutex reopening;
  const std::lock_guard<std::mutex> lock(reopening);
  read();
}

void TIFFImageIO::ReadImageInformation() {
  itk::TIFFImageIO::ReadImageInformation();
  closeTheLibrarysFile(*this);
  // The library takes a resolution in inches or centimeters alone; ImageJ
  // writes its calibration as pixels a unit, with no unit in the tag.
  std::string description;
  if (itk::ExposeMetaData(GetMetaDataDictionary(), "ImageDescription", description) &&
      imageJCalibration(description)) {
    const std::unique_ptr<TIFF, void (*)(TIFF*)> opened(openQuietly(GetFileName()), TIFFClose);
    std::uint16_t unit = RESUNIT_INCH;
    float across = 0;
    float down = 0;
    if (opened && TIFFGetFieldDefaulted(opened.get(), TIFFTAG_RESOLUTIONUNIT, &unit) == 1 &&
        unit == RESUNIT_NONE && TIFFGetField(opened.get(), TIFFTAG_XRESOLUTION, &across) == 1 &&
        TIFFGetField(opened.get(), TIFFTAG_YRESOLUTION, &down) == 1 && across > 0 && down > 0) {
      SetSpacing(0, 1.0 / across);
      SetSpacing(1, 1.0 / down);
    }
  }
}

void TIFFImageIO::Read(void* buffer) {
  const itk::IOComponentEnum component = GetComponentType();
  if (component == itk::IOComponentEnum::UINT || component == itk::IOComponentEnum::INT) {
    readIntegers32(buffer);
    return;
  }
  if (!readStrips(buffer)) {
    readThroughTheLibrary([&] { itk::TIFFImageIO::Read(buffer); });
  }
}

bool TIFFImageIO::readStrips(void* buffer) {
  const unsigned bytes = GetComponentSize();
  if (GetNumberOfComponents() != 1 || (bytes != 1 && bytes != 2) ||
      GetIORegion().GetNumberOfPixels() != GetDimensions(0) * GetDimensions(1)) {
    return false;
  }
  const std::unique_ptr<TIFF, void (*)(TIFF*)> opened(openQuietly(GetFileName()), TIFFClose);
  TIFF* const file = opened.get();
  // The library's read would say only that it cannot open the file.
  if (file == nullptr && (errno == EMFILE || errno == ENFILE)) {
    refuseSlice(GetFileName(), "cannot be opened: " + openFailure(errno));
  }
  if (file == nullptr) {
    return false;
  }
  const PageLayout layout = layoutOf(file);
  const std::uint32_t width = layout.width;
  const std::uint32_t height = layout.height;
  const std::uint64_t imageBytes = std::uint64_t{width} * height * bytes;
  if (!layout.oneGreyPage || layout.bits != 8 * bytes ||
      layout.photometric != PHOTOMETRIC_MINISBLACK || width != GetDimensions(0) ||
      height != GetDimensions(1)) {
    return false;
  }
  std::uint32_t rowsPerStrip = height;
  TIFFGetFieldDefaulted(file, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  rowsPerStrip = std::min(rowsPerStrip, height);
  if (rowsPerStrip == 0 || TIFFNumberOfStrips(file) != (height + rowsPerStrip - 1) / rowsPerStrip) {
    return false;
  }
  // Each strip decoded whole into its rows, in the host's byte order.
  const std::uint64_t stripBytes = std::uint64_t{rowsPerStrip} * width * bytes;
  auto* const out = static_cast<std::uint8_t*>(buffer);
  std::uint64_t done = 0;
  for (tstrip_t strip = 0; done < imageBytes; ++strip) {
    const std::uint64_t expected = std::min(stripBytes, imageBytes - done);
    const tmsize_t read =
        TIFFReadEncodedStrip(file, strip, out + done, static_cast<tmsize_t>(expected));
    if (read < 0 || static_cast<std::uint64_t>(read) != expected) {
      return false;
    }
    done += expected;
  }
  return done == imageBytes;
}

void TIFFImageIO::readIntegers32(void* buffer) {
  const std::string name = GetFileName();
  // Closed however the read ends: the refusals throw.
  const std::unique_ptr<TIFF, void (*)(TIFF*)> opened(TIFFOpen(name.c_str(), "r"), TIFFClose);
  TIFF* const file = opened.get();
  if (file == nullptr) {
    refuseSlice(name, "cannot be read as TIFF");
  }
  const PageLayout layout = layoutOf(file);
  const std::uint32_t width = layout.width;
  const std::uint32_t height = layout.height;
  const itk::ImageIORegion& region = GetIORegion();
  // Multiplied in 64 bits, as the product of two 32-bit sizes may not fit in 32.
  const bool whole = region.GetNumberOfPixels() == std::uint64_t{width} * height &&
                     GetNumberOfComponents() == 1 && width == GetDimensions(0) &&
                     height == GetDimensions(1);
  if (layout.bits != 32 || !layout.oneGreyPage || !whole) {
    refuseSlice(name, "holds 32-bit integer samples in a layout that is not read (one page of "
                      "grey rows only)");
  }
  auto* const rows = static_cast<std::uint8_t*>(buffer);
  // Four bytes per sample, which the test for 32 bits above guarantees. The size_t keeps the row
  // offsets below from wrapping at 32 bits.
  const std::size_t rowBytes = std::size_t{width} * 4;
  for (std::uint32_t y = 0; y < height; ++y) {
    // Rows are asked for in rising order, which compressed strips need. TIFFReadScanline returns 1
    // on success.
    if (TIFFReadScanline(file, rows + y * rowBytes, y, 0) != 1) {
      refuseSlice(name, "is damaged: libtiff cannot read row " + std::to_string(y));
    }
  }
}

bool TIFFImageIO::writesPages() const {
  return isGreyVolume(*this) && !GetUseCompression();
}

std::uint32_t TIFFImageIO::rowsPerStrip() const {
  constexpr std::uint64_t stripBytes = 1024 * 1024;
  // Rows of 512 16-bit pixels take 1024 bytes, so a strip has 1024 rows. A row longer than a
  // mebibyte would give 0, and max raises that to one row. The width must not be zero.
  return static_cast<std::uint32_t>(
      std::max<std::uint64_t>(1, stripBytes / (GetDimensions(0) * GetComponentSize())));
}

bool TIFFImageIO::CanStreamWrite() {
  return writesPages();
}

void TIFFImageIO::WriteImageInformation() {
  // For volumes written as pages there is nothing to do ahead of the pixels: writePage sets the
  // tags with each page.
  if (!writesPages()) {
    itk::TIFFImageIO::WriteImageInformation();
  }
}

void TIFFImageIO::Write(const void* buffer) {
  if (!writesPages()) {
    itk::TIFFImageIO::Write(buffer);
    return;
  }
  // The first callable opens the output, the second writes one plane as one page; both take the
  // sizes from this handler.
  pages_.write(
      *this, buffer,
      [this](const void*) {
        // Rounded up, so a last short strip counts: 3000 rows at 1024 per strip make 3.
        const std::uint64_t strips = (GetDimensions(1) + rowsPerStrip() - 1) / rowsPerStrip();
        const bool big = needsBigTiff(GetDimensions(2), planeBytesOf(*this), strips);
        return TIFFOpen(GetFileName(), big ? "w8" : "w");
      },
      [this](TIFF* file, const std::uint8_t* plane, std::uint32_t page) {
        return writePage(file, plane, page);
      });
}

bool TIFFImageIO::writePage(TIFF* file, const std::uint8_t* plane, std::uint32_t page) const {
  const auto width = static_cast<std::uint32_t>(GetDimensions(0));
  const auto height = static_cast<std::uint32_t>(GetDimensions(1));
  // The tags and values of the library's own writer.
  setGreyPageTags(file, *this);
  TIFFSetField(file, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(file, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(file, rowsPerStrip()));
  // The library's pixels an inch, its spacing taken as millimeters; pixels a
  // centimeter where the run names the spacing's unit.
  const SpatialUnit unit = voxelSize().unit;
  const double perCentimeter = unit == SpatialUnit::nanometer    ? 1e7
                               : unit == SpatialUnit::micrometer ? 1e4
                                                                 : 10;
  const double perUnit = unit == SpatialUnit::none ? 25.4 : perCentimeter;
  TIFFSetField(file, TIFFTAG_XRESOLUTION, static_cast<float>(perUnit / GetSpacing(0)));
  TIFFSetField(file, TIFFTAG_YRESOLUTION, static_cast<float>(perUnit / GetSpacing(1)));
  TIFFSetField(file, TIFFTAG_RESOLUTIONUNIT,
               unit == SpatialUnit::none ? RESUNIT_INCH : RESUNIT_CENTIMETER);
  TIFFSetField(file, TIFFTAG_PAGENUMBER, page, static_cast<std::uint32_t>(GetDimensions(2)));
  TIFFSetField(file, TIFFTAG_SOFTWARE, "InsightToolkit");
  const std::uint64_t stripSize = std::uint64_t{rowsPerStrip()} * width * GetComponentSize();
  const std::uint64_t pageBytes = std::uint64_t{width} * height * GetComponentSize();
  std::uint32_t strip = 0;
  for (std::uint64_t at = 0; at < pageBytes; at += stripSize, ++strip) {
    const auto bytes = static_cast<tmsize_t>(std::min(stripSize, pageBytes - at));
    if (TIFFWriteEncodedStrip(file, strip, const_cast<std::uint8_t*>(plane + at), bytes) != bytes) {
      return false;
    }
  }
  return true;
}

} // namespace lamello
