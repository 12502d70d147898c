/*
 * Checks that a GIPL file holds all its voxel data before the library reads it, and gives the slab
 * writer a header taken from the library's own one-plane output.
 */
#include "handlers/GiplImageIO.h"

#include "common/file_names.h"
#include "common/refusals.h"
#include "handlers/pixel_data_checks.h"
#include "writing/header_patching.h"

#include <string>

namespace lamello {

void GiplImageIO::Read(void* buffer) {
  constexpr std::uintmax_t headerSize = 256;
  const std::string fileName = GetFileName();
  // The same rule the handler uses to decide that a file is compressed.
  const bool gzipped = fileName.size() > 3 && fileName.compare(fileName.size() - 3, 3, ".gz") == 0;
  // The image size comes from the parsed header, so ReadImageInformation must have run first.
  requireDataAfter(fileName, headerSize, GetImageSizeInBytes(), gzipped);
  itk::GiplImageIO::Read(buffer);
}

bool GiplImageIO::writesSlabs() const {
  const std::string name = GetFileName();
  // Stricter than Read, which takes any name ending in .gz as compressed.
  return isGreyVolume(*this) && (endsWith(name, ".gipl") || endsWith(name, ".gipl.gz"));
}

std::unique_ptr<SlabFile> GiplImageIO::startVolume(const void* firstPlane) {
  const std::string fileName = GetFileName();
  const auto library = itk::GiplImageIO::New();
  // The library's plane goes to a plain .gipl even for gzipped output, so its header bytes can be
  // patched directly.
  return startMendedVolume(*library, *this, firstPlane, {".gipl"},
                           {fileName, fileName, endsWith(fileName, ".gz")},
                           [&](FirstPlaneFiles& written) {
                             // The sizes start at byte 0, two bytes each, putting the plane count
                             // at byte 4: 300 planes become 01 2C, and 65535 is the most that
                             // fits.
                             std::string header = leadingBytes(written.contents[0], 256, fileName,
                                                               "the library wrote no GIPL header");
                             // The third of the four big-endian 16-bit sizes.
                             putUint16(header, 4, planeCountUpTo(*this, 0xffff), true);
                             return header;
                           });
}

} // namespace lamello
