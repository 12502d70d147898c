#include "handlers/NrrdImageIO.h"

#include "common/file_names.h"
#include "common/refusals.h"
#include "writing/header_patching.h"

#include <string>

namespace lamello {
namespace {

// Replaces the one `from` of a header with `to`.
void replaceLine(std::string& header, const std::string& from, const std::string& to,
                 const std::string& output) {
  const auto at = header.find(from);
  if (at == std::string::npos || header.find(from, at + 1) != std::string::npos) {
    refuseOutput(output, "could not be written: teem's header has no single \"" +
                             from.substr(0, from.size() - 1) + "\" line");
  }
  header.replace(at, from.size(), to);
}

} // namespace

bool NrrdImageIO::writesSlabs() const {
  const std::string name = GetFileName();
  return isEightBitVolume(*this) && !GetUseCompression() &&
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
                    output);
        if (!data.empty()) {
          replaceLine(header, "data file: " + scratchData + "\n", "data file: " + data + "\n",
                      output);
        }
      });
}

} // namespace lamello
