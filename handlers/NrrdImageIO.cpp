#include "handlers/NrrdImageIO.h"

#include "common/file_names.h"
#include "common/refusals.h"
#include "common/voxel_size.h"
#include "writing/header_patching.h"

#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>

namespace lamello {
namespace {

// The run's spatial unit as the header's "space units", one per axis, after
// its space directions; teem's own writer writes none.
void addSpaceUnits(std::string& header) {
  const SpatialUnit unit = voxelSize().unit;
  const auto directions = header.find("\nspace directions:");
  if (unit == SpatialUnit::none || directions == std::string::npos) {
    return;
  }
  const char* const symbol = unit == SpatialUnit::nanometer    ? "nm"
                             : unit == SpatialUnit::micrometer ? "um"
                                                               : "mm";
  const std::string quoted = std::string("\"") + symbol + "\"";
  header.insert(header.find('\n', directions + 1) + 1,
                "space units: " + quoted + " " + quoted + " " + quoted + "\n");
}

// Where the raw data of a NRRD file with the header attached lies, as teem
// reads it: right after the empty line that ends the header, stored in the
// header's byte order. None for any other file, or a header that is not
// plainly such a file (line or byte skips, a data file, carriage returns).
std::optional<RawPixelData> attachedRawData(const std::string& fileName) {
  std::string header(1 << 16, '\0');
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t got = fd < 0 ? -1 : ::pread(fd, header.data(), header.size(), 0);
  if (fd >= 0) {
    ::close(fd);
  }
  header.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  const auto end = header.find("\n\n");
  if (header.compare(0, 7, "NRRD000") != 0 || end == std::string::npos || header.find('\r') < end) {
    return std::nullopt;
  }
  bool raw = false;
  bool bigEndian = false;
  for (std::size_t line = 0; line <= end;) {
    const std::size_t next = header.find('\n', line);
    const std::string field = header.substr(line, next - line);
    line = next + 1;
    const auto colon = field.find(": ");
    const std::string key = colon == std::string::npos ? "" : field.substr(0, colon);
    if (key == "data file" || key == "datafile" || key == "line skip" || key == "lineskip" ||
        key == "byte skip" || key == "byteskip") {
      return std::nullopt;
    }
    raw = raw || field == "encoding: raw";
    bigEndian = bigEndian || field == "endian: big";
  }
  if (!raw) {
    return std::nullopt;
  }
  return RawPixelData{fileName, end + 2, bigEndian};
}

} // namespace

void NrrdImageIO::ReadImageInformation() {
  raw_.reset();
  itk::NrrdImageIO::ReadImageInformation();
  // The handler copies one-component data as teem reads it.
  if (GetNumberOfComponents() == 1) {
    raw_ = attachedRawData(GetFileName());
  }
}

void NrrdImageIO::Read(void* buffer) {
  if (!readRawPixelData(*this, buffer)) {
    itk::NrrdImageIO::Read(buffer);
  }
}

bool NrrdImageIO::writesSlabs() const {
  const std::string name = GetFileName();
  return isGreyVolume(*this) && !GetUseCompression() &&
         (endsWith(name, ".nrrd") || endsWith(name, ".nhdr"));
}

std::unique_ptr<SlabFile> NrrdImageIO::startVolume(const void* firstPlane) {
  const std::string output = GetFileName();
  const auto library = itk::NrrdImageIO::New();
  return startTextHeaderVolume(
      *library, *this, firstPlane, ".nrrd", ".nhdr", "teem",
      [&](std::string& header, const std::string& scratchData, const std::string& data) {
        const std::string inPlane = "sizes: " + std::to_string(GetDimensions(0)) + " " +
                                    std::to_string(GetDimensions(1)) + " ";
        replaceLine(header, inPlane + "1\n", inPlane + std::to_string(GetDimensions(2)) + "\n",
                    output, "teem");
        if (!data.empty()) {
          replaceLine(header, "data file: " + scratchData + "\n", "data file: " + data + "\n",
                      output, "teem");
        }
        addSpaceUnits(header);
      });
}

} // namespace lamello
