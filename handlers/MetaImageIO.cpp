/*
 * Checks that a MetaImage's pixel data is all there before MetaIO reads it, and writes raw grey
 * volumes in slabs. Read takes the data file's name, offset and compression from the header
 * already parsed, so that header must be read first. For writing, writesSlabs picks the outputs
 * and startVolume turns the header of a single plane into the volume's.
 */
#include "handlers/MetaImageIO.h"

#include "common/file_names.h"
#include "common/refusals.h"
#include "handlers/pixel_data_checks.h"
#include "writing/header_patching.h"

#include <fstream>
#include <string>

namespace lamello {
namespace {

// Where local data starts: after the line that names the data file, which
// MetaIO requires to end the header.
std::uintmax_t localDataStart(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 15, "ElementDataFile") == 0) {
      // The line's newline has been consumed, so the position is the first byte of data.
      return static_cast<std::uintmax_t>(in.tellg());
    }
  }
  refuseSlice(fileName, "has no ElementDataFile line");
}

// Replaces the one line of a header that starts with `key` by `key` and
// `value`.
void setLine(std::string& header, const std::string& key, const std::string& value,
             const std::string& output) {
  // The leading newline ties the key to the start of a line, so the same text inside another value
  // does not match.
  const std::string start = "\n" + key;
  const auto at = header.find(start);
  const auto end = at == std::string::npos ? at : header.find('\n', at + 1);
  // The second search starts at the newline that ends the found line, so a duplicate directly
  // below is caught too.
  if (end == std::string::npos || header.find(start, end) != std::string::npos) {
    refuseOutput(output,
                 "could not be written: MetaIO's header has no single \"" + key + "\" line");
  }
  header.replace(at + start.size(), end - at - start.size(), value);
}

} // namespace

void MetaImageIO::Read(void* buffer) {
  const std::string fileName = GetFileName();
  MetaImage& header = *GetMetaImagePointer();
  const std::string dataName = header.ElementDataFileName();
  // A list or a pattern of data files is left to MetaIO, as is text data.
  if (header.BinaryData() && !dataName.empty() && dataName != "LIST" &&
      dataName.find('%') == std::string::npos) {
    std::string dataFile = fileName;
    std::uintmax_t offset = 0;
    if (dataName == "LOCAL") {
      offset = localDataStart(fileName);
    } else {
      const auto slash = fileName.rfind('/');
      // A relative name is resolved against the header's folder: a.raw named in /data/a.mhd
      // becomes /data/a.raw.
      dataFile = dataName.front() == '/' || slash == std::string::npos
                     ? dataName
                     : fileName.substr(0, slash + 1) + dataName;
      // A header size of zero or less counts as no offset, so the whole data file is measured.
      offset = header.HeaderSize() > 0 ? static_cast<std::uintmax_t>(header.HeaderSize()) : 0;
    }
    const std::uintmax_t promised = GetImageSizeInBytes();
    if (header.CompressedData()) {
      requireInflatedData(dataFile, inflateFrom(dataFile, offset), promised);
    } else {
      requirePixelData(dataFile, bytesFrom(dataFile, offset), promised);
    }
  }
  itk::MetaImageIO::Read(buffer);
}

bool MetaImageIO::writesSlabs() const {
  const std::string name = GetFileName();
  return isGreyVolume(*this) && !GetUseCompression() &&
         (endsWith(name, ".mha") || endsWith(name, ".mhd"));
}

std::unique_ptr<SlabFile> MetaImageIO::startVolume(const void* firstPlane) {
  const std::string output = GetFileName();
  const auto library = itk::MetaImageIO::New();
  return startTextHeaderVolume(
      *library, *this, firstPlane, ".mha", ".mhd", "MetaIO",
      [&](std::string& header, const std::string&, const std::string& data) {
        setLine(header, "DimSize = ",
                std::to_string(GetDimensions(0)) + " " + std::to_string(GetDimensions(1)) + " " +
                    std::to_string(GetDimensions(2)),
                output);
        // With no separate data file named, the header keeps the ElementDataFile line MetaIO
        // wrote.
        if (!data.empty()) {
          setLine(header, "ElementDataFile = ", data, output);
        }
      });
}

} // namespace lamello
