/*
 * Starts an uncompressed 8-bit NRRD volume whose planes arrive in slabs. The library first writes
 * one plane to scratch files; startVolume takes that header, puts in the real depth and, for
 * .nhdr, the real data file's name. The SlabFile it returns holds no voxels yet, so the first
 * plane has to be written to it like the others.
 */
#include "NrrdImageIO.h"

#include "refusals.h"

#include <string>
#include <utility>
#include <vector>

namespace lamello {
namespace {

// Replaces the one `from` of a header with `to`.
void replaceLine(std::string& header, const std::string& from, const std::string& to,
                 const std::string& output) {
  const auto at = header.find(from);
  // A second match is refused as well as none, since replacing the wrong one would leave a header
  // that misdescribes the data.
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
  const bool detached = endsWith(output, ".nhdr");
  const std::uint64_t planeBytes = std::uint64_t{GetDimensions(0)} * GetDimensions(1);
  const auto library = itk::NrrdImageIO::New();
  FirstPlaneFiles files = writeFirstPlaneAlone(*library, *this, firstPlane,
                                               detached ? std::vector<std::string>{".nhdr", ".raw"}
                                                        : std::vector<std::string>{".nrrd"});
  std::string header = std::move(files.contents[0]);
  if (!detached) {
    // Checked first because the unsigned subtraction below would wrap.
    if (header.size() < planeBytes) {
      refuseOutput(output, "could not be written: teem wrote no data");
    }
    header.resize(header.size() - planeBytes);
  }
  const std::string inPlane =
      "sizes: " + std::to_string(GetDimensions(0)) + " " + std::to_string(GetDimensions(1)) + " ";
  // For 512 × 256 × 40, "sizes: 512 256 1" becomes "sizes: 512 256 40"; the newline in the pattern
  // keeps the 1 from matching the start of a longer number.
  replaceLine(header, inPlane + "1\n", inPlane + std::to_string(GetDimensions(2)) + "\n", output);
  std::string dataFile = output;
  if (detached) {
    dataFile = withSuffix(output, 5, ".raw");
    replaceLine(header, "data file: " + files.scratchBase + ".raw\n",
                "data file: " + dataFile.substr(dataFile.rfind('/') + 1) + "\n", output);
    SlabFile headerFile(output, false);
    headerFile.write(header.data(), header.size());
    headerFile.finish();
    // The header now has its own file, so the .raw file starts directly with voxels.
    header.clear();
  }
  auto data = std::make_unique<SlabFile>(dataFile, false);
  data->write(header.data(), header.size());
  return data;
}

} // namespace lamello
