#include "handlers/GiplImageIO.h"

#include "common/refusals.h"
#include "handlers/pixel_data_checks.h"

#include <string>

namespace lamello {

void GiplImageIO::Read(void* buffer) {
  constexpr std::uintmax_t headerSize = 256;
  const std::string fileName = GetFileName();
  // The same rule the handler uses to decide that a file is compressed.
  const bool gzipped = fileName.size() > 3 && fileName.compare(fileName.size() - 3, 3, ".gz") == 0;
  requireDataAfter(fileName, headerSize, GetImageSizeInBytes(), gzipped);
  itk::GiplImageIO::Read(buffer);
}

bool GiplImageIO::writesSlabs() const {
  const std::string name = GetFileName();
  return isEightBitVolume(*this) && (endsWith(name, ".gipl") || endsWith(name, ".gipl.gz"));
}

std::unique_ptr<SlabFile> GiplImageIO::startVolume(const void* firstPlane) {
  constexpr std::size_t headerBytes = 256;
  const auto library = itk::GiplImageIO::New();
  std::string header = writeFirstPlaneAlone(*library, *this, firstPlane, {".gipl"}).contents[0];
  if (header.size() < headerBytes) {
    refuseOutput(GetFileName(), "could not be written: the library wrote no GIPL header");
  }
  header.resize(headerBytes);
  // The third of the four big-endian 16-bit sizes.
  putUint16(header, 4, planeCountUpTo(*this, 0xffff), true);
  auto data = std::make_unique<SlabFile>(GetFileName(), endsWith(GetFileName(), ".gz"));
  data->write(header.data(), header.size());
  return data;
}

} // namespace lamello
