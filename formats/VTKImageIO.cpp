/*
 * Lets the library read the file, then checks that it held what the header promised: bytes after
 * the header for binary data, whitespace-separated values for ASCII.
 */
#include "VTKImageIO.h"

#include "pixel_data_checks.h"
#include "refusals.h"

#include <fstream>
#include <string>

namespace lamello {

void VTKImageIO::Read(void* buffer) {
  itk::VTKImageIO::Read(buffer);
  // The header size is known once the handler has read the header.
  const std::string fileName = GetFileName();
  if (GetFileType() != itk::IOFileEnum::ASCII) {
    requirePixelData(fileName, bytesFrom(fileName, GetHeaderSize()), GetImageSizeInBytes());
    return;
  }
  std::ifstream in(fileName);
  in.seekg(static_cast<std::streamoff>(GetHeaderSize()));
  const std::uintmax_t promised = GetImageSizeInComponents();
  std::uintmax_t values = 0;
  // Counts words without parsing them and stops at the promised number, so whatever follows the
  // point data doesn't matter.
  for (std::string value; values < promised && in >> value;) {
    ++values;
  }
  if (values < promised) {
    refuseSlice(fileName, "holds " + std::to_string(values) +
                              " values of point data; its header "
                              "promises " +
                              std::to_string(promised));
  }
}

} // namespace lamello
