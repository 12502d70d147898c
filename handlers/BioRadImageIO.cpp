#include "handlers/BioRadImageIO.h"

#include "common/refusals.h"

#include <algorithm>
#include <string>

namespace lamello {

bool BioRadImageIO::writesSlabs() const {
  return isEightBitVolume(*this) && endsWith(GetFileName(), ".pic");
}

std::unique_ptr<SlabFile> BioRadImageIO::startVolume(const void* firstPlane) {
  constexpr std::size_t headerBytes = 76;
  constexpr std::size_t nameAt = 18;
  constexpr std::size_t nameBytes = 32;
  const auto library = itk::BioRadImageIO::New();
  std::string header = writeFirstPlaneAlone(*library, *this, firstPlane, {".pic"}).contents[0];
  if (header.size() < headerBytes) {
    refuseOutput(GetFileName(), "could not be written: the library wrote no BioRad header");
  }
  header.resize(headerBytes);
  // The plane count, a little-endian 16-bit number.
  putUint16(header, 4, planeCountUpTo(*this, 0xffff), false);
  // The file's own name, as the library puts it: at most 31 bytes, the rest
  // zeros.
  const std::string fileName = GetFileName();
  const std::string name = fileName.substr(fileName.rfind('/') + 1);
  std::fill_n(header.begin() + nameAt, nameBytes, '\0');
  std::copy_n(name.begin(), std::min(name.size(), nameBytes - 1), header.begin() + nameAt);
  auto data = std::make_unique<SlabFile>(fileName, false);
  data->write(header.data(), header.size());
  return data;
}

} // namespace lamello
