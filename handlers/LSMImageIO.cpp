/*
 * Writes uncompressed grey volumes to .lsm files page by page, and hands other output to the
 * library's writer. Write gives pages_ two callbacks: openPages, which prepares the tag bytes in
 * lsmInfo_ and opens the file, and writePage, which stores one plane as one page. openPages has to
 * run before page 0 is written, because that page carries lsmInfo_. Reading stays with the
 * library, wrapped in the TIFF handler's helpers.
 */
#include "handlers/LSMImageIO.h"

#include "common/file_names.h"
#include "common/refusals.h"
#include "handlers/TIFFImageIO.h"
#include "writing/header_patching.h"
#include "writing/slab_output.h"

#include <cstring>
#include <string>
#include <tiffio.h>

namespace lamello {
namespace {

// The LSM tag, and where its plane count sits.
constexpr ttag_t lsmInfoTag = 34412;
constexpr std::size_t dimensionZAt = 16;

// The LSM tag as the library's writer reads the first page of its own file:
// the bytes of the tag's value.
std::string lsmInfoOf(const std::string& file) {
  std::string info;
  if (file.size() < 8) {
    return info;
  }
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(file[at])) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(file[at + 1])) << 8;
  };
  const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  // The length 4 is given because the literal holds a NUL, at which a plain C string would end.
  // Big-endian files and BigTIFF fail this test and give an empty result.
  if (file.compare(0, 4, std::string("II*\0", 4)) != 0) {
    return info;
  }
  const std::size_t directory = u32(4);
  if (directory + 2 > file.size()) {
    return info;
  }
  const std::uint32_t entries = u16(directory);
  // Entry e ends at directory + 14 + 12 * e, so a directory cut short ends the loop before a read
  // past the file: with the directory at 8, entry 0 needs 22 bytes.
  for (std::uint32_t e = 0; e < entries && directory + 14 + 12 * e <= file.size(); ++e) {
    const std::size_t entry = directory + 2 + 12 * e;
    if (u16(entry) == lsmInfoTag && u16(entry + 2) == TIFF_BYTE) {
      const std::uint32_t count = u32(entry + 4);
      // TIFF keeps a value of up to 4 bytes in the entry itself; for a longer one the same field
      // holds its offset in the file.
      const std::size_t at = count <= 4 ? entry + 8 : u32(entry + 8);
      if (at + count <= file.size()) {
        info = file.substr(at, count);
      }
    }
  }
  return info;
}

} // namespace

void LSMImageIO::ReadImageInformation() {
  itk::LSMImageIO::ReadImageInformation();
  lamello::TIFFImageIO::closeTheLibrarysFile(*this);
}

void LSMImageIO::Read(void* buffer) {
  lamello::TIFFImageIO::readThroughTheLibrary([&] { itk::LSMImageIO::Read(buffer); });
}

// CanStreamWrite and Write both ask this, so slabs are offered only where Write goes page by page.
bool LSMImageIO::writesPages() const {
  return isGreyVolume(*this) && !GetUseCompression() && endsWith(GetFileName(), ".lsm");
}

bool LSMImageIO::CanStreamWrite() {
  return writesPages();
}

void LSMImageIO::Write(const void* buffer) {
  if (!writesPages()) {
    itk::LSMImageIO::Write(buffer);
    return;
  }
  pages_.write(
      *this, buffer, [this](const void* firstPlane) { return openPages(firstPlane); },
      [this](TIFF* file, const std::uint8_t* plane, std::uint32_t page) {
        return writePage(file, plane, page);
      });
}

TIFF* LSMImageIO::openPages(const void* firstPlane) {
  const std::uint64_t pageBytes = planeBytesOf(*this);
  // LSM readers take classic TIFF only, whose offsets end at 4 GiB.
  if (lamello::TIFFImageIO::needsBigTiff(GetDimensions(2), pageBytes, 1)) {
    refuseOutput(GetFileName(), "cannot be written: an LSM file holds at most 4 GiB");
  }
  const auto library = itk::LSMImageIO::New();
  lsmInfo_ = lsmInfoOf(writeFirstPlaneAlone(*library, *this, firstPlane, {".lsm"}).contents[0]);
  // The plane count overwrites bytes 16 to 19, so the tag must hold at least 20 bytes; the empty
  // string that lsmInfoOf returns on failure falls short too.
  leadingBytes(lsmInfo_, dimensionZAt + 4, GetFileName(), "the library wrote no LSM tag");
  const auto planes = static_cast<std::uint32_t>(GetDimensions(2));
  std::memcpy(lsmInfo_.data() + dimensionZAt, &planes, sizeof planes);
  TIFF* const file = TIFFOpen(GetFileName(), "w");
  static const TIFFFieldInfo lsmInfoField = {lsmInfoTag,
                                             TIFF_VARIABLE2,
                                             TIFF_VARIABLE2,
                                             TIFF_BYTE,
                                             FIELD_CUSTOM,
                                             1,
                                             1,
                                             const_cast<char*>("CZ_LSMINFO")};
  // libtiff sets only tags it knows, so the field is registered on this handle before writePage
  // sets it. A failed open is returned as null.
  if (file != nullptr) {
    TIFFMergeFieldInfo(file, &lsmInfoField, 1);
  }
  return file;
}

bool LSMImageIO::writePage(TIFF* file, const std::uint8_t* plane, std::uint32_t page) const {
  const auto width = static_cast<std::uint32_t>(GetDimensions(0));
  const auto height = static_cast<std::uint32_t>(GetDimensions(1));
  // The tags and values of the library's own LSM writer: one strip a page.
  setGreyPageTags(file, *this);
  // The tag belongs to the first page alone, which is also where lsmInfoOf looks for it. Its count
  // is passed as 32 bits, as TIFF_VARIABLE2 demands.
  if (page == 0) {
    TIFFSetField(file, lsmInfoTag, static_cast<std::uint32_t>(lsmInfo_.size()), lsmInfo_.data());
  }
  const auto bytes = static_cast<tmsize_t>(std::uint64_t{width} * height * GetComponentSize());
  // Strip numbers start again at 0 on each page. libtiff returns the bytes written or -1, so a
  // failed write gives false.
  return TIFFWriteEncodedStrip(file, 0, const_cast<std::uint8_t*>(plane), bytes) == bytes;
}

} // namespace lamello
