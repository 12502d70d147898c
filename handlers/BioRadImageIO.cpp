/*
 * Wraps the library's BioRad handler at both ends: a length check ahead of its header parsing, and
 * a volume header made by patching the one it writes for a single plane.
 */
#include "handlers/BioRadImageIO.h"

#include "common/file_names.h"
#include "common/refusals.h"
#include "handlers/pixel_data_checks.h"
#include "writing/header_patching.h"

#include <algorithm>
#include <string>

namespace lamello {

void BioRadImageIO::ReadImageInformation() {
  constexpr std::uint64_t headerBytes = 76;
  // A file of exactly 76 bytes passes, since only the header's presence is tested here.
  if (bytesFrom(m_FileName, 0) < headerBytes) {
    refuseSlice(m_FileName, "is cut short: it ends inside its 76-byte header");
  }
  itk::BioRadImageIO::ReadImageInformation();
}

bool BioRadImageIO::writesSlabs() const {
  return isGreyVolume(*this) && endsWith(GetFileName(), ".pic");
}

std::unique_ptr<SlabFile> BioRadImageIO::startVolume(const void* firstPlane) {
  const std::string fileName = GetFileName();
  const auto library = itk::BioRadImageIO::New();
  return startMendedVolume(
      *library, *this, firstPlane, {".pic"}, {fileName, fileName}, [&](FirstPlaneFiles& written) {
        constexpr std::size_t nameAt = 18;
        constexpr std::size_t nameBytes = 32;
        // The plane count comes from this object, which describes the whole volume: 300 planes,
        // 0x012c, become bytes 2c 01 at offsets 4 and 5.
        std::string header =
            leadingBytes(written.contents[0], 76, fileName, "the library wrote no BioRad header");
        // The plane count, a little-endian 16-bit number.
        putUint16(header, 4, planeCountUpTo(*this, 0xffff), false);
        // The file's own name, as the library puts it: at most 31 bytes, the
        // rest zeros.
        const std::string name = fileName.substr(fileName.rfind('/') + 1);
        // Without a slash, npos + 1 wraps to 0 and the whole name is kept. Clearing the field
        // first leaves no tail of a longer name.
        std::fill_n(header.begin() + nameAt, nameBytes, '\0');
        // A 40-byte name fills offsets 18 to 48, so offset 49 stays zero.
        std::copy_n(name.begin(), std::min(name.size(), nameBytes - 1), header.begin() + nameAt);
        return header;
      });
}

} // namespace lamello
