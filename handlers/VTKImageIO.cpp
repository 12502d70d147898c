/*
 * Reads VTK volumes with a check that the point data is complete, and writes binary grey volumes
 * in slabs. ReadImageInformation notes in raw_ where binary scalar and colour data lie, and Read
 * tries that direct way first. What it does not take goes through ITK's handler, after which the
 * file is measured against its header: binary data by bytes, ASCII data value by value. For slabs,
 * startVolume has the library write the first plane and then corrects the two header lines that
 * depend on the plane count.
 */
#include "handlers/VTKImageIO.h"

#include "common/component_types.h"
#include "common/file_names.h"
#include "common/refusals.h"
#include "handlers/pixel_data_checks.h"
#include "writing/header_patching.h"

#include <charconv>
#include <fstream>
#include <string>

namespace lamello {
namespace {

// Whether `token` is, as a whole, a number of type T that T can hold.
template <typename T> bool holds(const std::string& token) {
  T value{};
  const char* const end = token.data() + token.size();
  // from_chars takes no '+'; the library's stream reading does.
  const char* start = token.data() + (token.size() > 1 && token[0] == '+' ? 1 : 0);
  // Parses 8-bit types as numbers too, where a stream would take a single character. For
  // unsigned_char, "999" is out of range and "-5" is no number.
  const auto [stop, error] = std::from_chars(start, end, value);
  // The whole token must be used up: "1OO" parses as 1 but stops at the first O.
  return error == std::errc() && stop == end;
}

// Types without a C++ type are left to the handler.
bool holdsComponent(itk::IOComponentEnum type, const std::string& token) {
  return visitComponentType(type, [&](auto component) { return holds<decltype(component)>(token); })
      .value_or(true);
}

} // namespace

void VTKImageIO::ReadImageInformation() {
  // Cleared before the library parses, so a header that fails or holds another kind of data leaves
  // no place from an earlier file.
  raw_.reset();
  itk::VTKImageIO::ReadImageInformation();
  // Binary point data is stored big-endian after the header; the handler
  // reads one-component, RGB and RGBA data as it is stored.
  const auto pixel = GetPixelType();
  if (GetFileType() != itk::IOFileEnum::ASCII &&
      (pixel == itk::IOPixelEnum::SCALAR || pixel == itk::IOPixelEnum::RGB ||
       pixel == itk::IOPixelEnum::RGBA)) {
    raw_ = RawPixelData{GetFileName(), static_cast<std::uintmax_t>(GetHeaderSize()), true};
  }
}

void VTKImageIO::Read(void* buffer) {
  if (readRawPixelData(*this, buffer)) {
    return;
  }
  // The library fills the buffer first; the checks below then decide whether what it read may
  // stand.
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
  // The count is tested before the extraction, so whatever follows the promised values, such as
  // another section, is not judged as point data.
  for (std::string value; values < promised && in >> value; ++values) {
    if (!holdsComponent(GetComponentType(), value)) {
      // Cut to 40 characters to keep the message short when a token runs on. The position is
      // counted from one.
      refuseSlice(fileName, "holds \"" + value.substr(0, 40) + "\" as value " +
                                std::to_string(values + 1) + " of its point data, which is not " +
                                itk::ImageIOBase::GetComponentTypeAsString(GetComponentType()) +
                                " data");
    }
  }
  if (values < promised) {
    refuseSlice(fileName, "holds " + std::to_string(values) +
                              " values of point data; its header "
                              "promises " +
                              std::to_string(promised));
  }
}

bool VTKImageIO::writesSlabs() const {
  // ASCII volumes and names with another ending stay with the library's own writer.
  return isGreyVolume(*this) && GetFileType() != itk::IOFileEnum::ASCII &&
         endsWith(GetFileName(), ".vtk");
}

std::unique_ptr<SlabFile> VTKImageIO::startVolume(const void* firstPlane) {
  const std::string output = GetFileName();
  const auto library = itk::VTKImageIO::New();
  return startTextHeaderVolume(
      *library, *this, firstPlane, ".vtk", "", "ITK's VTK writer",
      [&](std::string& header, const std::string&, const std::string&) {
        // The blank before the newline belongs to the line being matched. For 40 planes of 64 x
        // 64, "DIMENSIONS 64 64 1 " becomes "DIMENSIONS 64 64 40 ".
        const std::string inPlane = "DIMENSIONS " + std::to_string(GetDimensions(0)) + " " +
                                    std::to_string(GetDimensions(1)) + " ";
        // Held in 64 bits for the product with the plane count. In the same volume, "POINT_DATA
        // 4096" becomes "POINT_DATA 163840".
        const std::uint64_t planeVoxels = std::uint64_t{GetDimensions(0)} * GetDimensions(1);
        replaceLine(header, inPlane + "1 \n", inPlane + std::to_string(GetDimensions(2)) + " \n",
                    output, "ITK's VTK writer");
        replaceLine(header, "POINT_DATA " + std::to_string(planeVoxels) + "\n",
                    "POINT_DATA " + std::to_string(planeVoxels * GetDimensions(2)) + "\n", output,
                    "ITK's VTK writer");
      });
}

} // namespace lamello
