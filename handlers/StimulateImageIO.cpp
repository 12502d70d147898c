/*
 * Reads Stimulate volumes through ITK's handler after a check of the header, and writes them
 * either whole or in slabs of planes. A read of the image information runs checkHeader first, then
 * the library's parser inside besideHeader, which may change the file name for the length of that
 * call. Write takes the slab path where writesSlabs agrees; otherwise the library writes the
 * volume and its header is read back and rewritten. Both paths mend the header through
 * mendedHeader, and the slab path also sets the plane count and depth with setLastValue.
 */
#include "handlers/StimulateImageIO.h"

#include "common/file_names.h"
#include "common/refusals.h"
#include "writing/header_patching.h"
#include "writing/slab_output.h"

#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace lamello {
namespace {

// The refusal in checkHeader spells this limit out as "1 to 4", so the two change together.
constexpr int mostDimensions = 4;

// The value of the "key:" line, if the header has one.
bool headerField(const std::vector<std::string>& lines, const std::string& key,
                 std::string& value) {
  for (const std::string& line : lines) {
    // The colon is part of the match, so a longer key that starts with the same letters does not
    // pass. The first matching line wins, and its value keeps the blank after the colon.
    if (line.compare(0, key.size() + 1, key + ":") == 0) {
      value = line.substr(key.size() + 1);
      return true;
    }
  }
  return false;
}

// A file that cannot be opened gives no lines and is refused for its missing "numDim:".
void checkHeader(const std::string& fileName) {
  std::vector<std::string> lines;
  std::ifstream in(fileName);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  std::string value;
  if (!headerField(lines, "numDim", value)) {
    refuseSlice(fileName, "has no \"numDim:\" line");
  }
  std::istringstream numDimText(value);
  int numDim = 0;
  // Text that is no number fails the extraction, and a count outside the range is refused before
  // it can drive the loop over the sizes.
  if (!(numDimText >> numDim) || numDim < 1 || numDim > mostDimensions) {
    refuseSlice(fileName, "has \"numDim:" + value + "\"; Stimulate files have 1 to 4 dimensions");
  }
  if (!headerField(lines, "dim", value)) {
    refuseSlice(fileName, "has no \"dim:\" line");
  }
  std::istringstream dimText(value);
  for (int i = 0; i < numDim; ++i) {
    long long size = 0;
    // Read as long long so that a size too large for int still parses and is refused by the
    // comparison: 3000000000 is above 2147483647. Only the first numDim sizes are looked at.
    if (!(dimText >> size) || size < 1 || size > std::numeric_limits<int>::max()) {
      refuseSlice(fileName, "has \"dim:" + value + "\"; it needs " + std::to_string(numDim) +
                                " positive sizes");
    }
  }
  if (!headerField(lines, "dataType", value)) {
    refuseSlice(fileName, "has no \"dataType:\" line");
  }
  std::istringstream typeText(value);
  std::string type;
  // Extraction skips the blank after the colon. An empty value leaves the type empty, which
  // matches none of the names below and is refused.
  typeText >> type;
  if (type != "BYTE" && type != "WORD" && type != "LWORD" && type != "REAL" && type != "COMPLEX") {
    refuseSlice(fileName, "has \"dataType:" + value +
                              "\"; Stimulate's types are BYTE, WORD, LWORD, REAL and COMPLEX");
  }
}

} // namespace

void StimulateImageIO::ReadImageInformation() {
  // Has to come before the library's parser, which relies on the fields checked here.
  checkHeader(GetFileName());
  besideHeader([this] { itk::StimulateImageIO::ReadImageInformation(); });
  byteIsUnsigned();
}

void StimulateImageIO::Read(void* buffer) {
  besideHeader([this, buffer] { itk::StimulateImageIO::Read(buffer); });
  // The handler reads the header again here.
  byteIsUnsigned();
}

void StimulateImageIO::byteIsUnsigned() {
  // Stimulate's BYTE is unsigned; the handler reads it as signed. The bytes
  // are the same, and the cast to 8 bits gave them back unchanged, but as
  // signed values they would count as changed by the cast.
  if (GetComponentType() == itk::IOComponentEnum::CHAR) {
    SetComponentType(itk::IOComponentEnum::UCHAR);
  }
}

template <typename Call> void StimulateImageIO::besideHeader(Call&& call) {
  const std::string fileName = GetFileName();
  // A name with a folder already leads the handler to the right place, so the call runs with the
  // name as it is.
  if (fileName.find('/') != std::string::npos) {
    call();
    return;
  }
  // The handler puts a data file named without a folder in the header's
  // folder plus "/": the root, for a header named without one.
  SetFileName("./" + fileName);
  try {
    call();
  } catch (...) {
    // The caller's name comes back on failure too, so later messages and calls see the name that
    // was set.
    SetFileName(fileName);
    throw;
  }
  SetFileName(fileName);
}

bool StimulateImageIO::writesSlabs() const {
  return isGreyVolume(*this) && endsWith(GetFileName(), ".spr");
}

std::unique_ptr<SlabFile> StimulateImageIO::startVolume(const void* firstPlane) {
  const std::string fileName = GetFileName();
  // The 4 is the length of ".spr", the ending writesSlabs asks for.
  const std::string dataFile = withSuffix(fileName, 4, ".sdt");
  const auto library = itk::StimulateImageIO::New();
  return startMendedVolume(*library, *this, firstPlane, {".spr", ".sdt"}, {fileName, dataFile},
                           [&](FirstPlaneFiles& written) {
                             std::string header = mendedHeader(written.contents[0], dataFile);
                             // The plane count, and the field of view it spans, as the library
                             // prints them.
                             std::ostringstream planes;
                             // Streams print the shortest form up to six digits, where
                             // std::to_string would give a spacing of 2.5 as "2.500000" and miss
                             // the library's text. With 40 planes of 2.5 the depth becomes "100".
                             planes << GetDimensions(2);
                             std::ostringstream depth;
                             depth << GetDimensions(2) * GetSpacing(2);
                             std::ostringstream onePlane;
                             onePlane << GetSpacing(2);
                             // The library saw a single plane, so its "dim:" line ends in 1 and
                             // its "fov:" line in one plane's spacing. setLastValue refuses if
                             // either differs.
                             setLastValue(header, "dim: ", "1", planes.str());
                             setLastValue(header, "fov: ", onePlane.str(), depth.str());
                             return header;
                           });
}

void StimulateImageIO::Write(const void* buffer) {
  if (writesSlabs()) {
    SlabbedWriter::Write(buffer);
    return;
  }
  itk::StimulateImageIO::Write(buffer);
  const std::string fileName = GetFileName();
  std::string header;
  {
    // The inner block closes this stream before the same file is opened again and truncated.
    std::ifstream in(fileName, std::ios::binary);
    header.assign(std::istreambuf_iterator<char>(in), {});
    // Stream buffer iterators do not set the stream's flags, so the failure seen here is that of
    // opening the file.
    if (!in.eof() && in.fail()) {
      refuseOutput(fileName, "cannot be read back to mend its header");
    }
  }
  const std::string dataKey = "stimFileName: ";
  const auto data = header.find(dataKey);
  std::string dataFile;
  if (data != std::string::npos) {
    const auto start = data + dataKey.size();
    // Without a newline after the key, the count is huge and substr takes the rest of the header.
    dataFile = header.substr(start, header.find('\n', data) - start);
  }
  header = mendedHeader(header, dataFile);
  std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
  out << header;
  // Closed before the test so that a failure to flush the last bytes shows in the stream's state.
  out.close();
  if (!out) {
    refuseOutput(fileName, "could not be written");
  }
}

std::string StimulateImageIO::mendedHeader(std::string header, const std::string& dataFile) const {
  const std::string emptyType = "dataType: \n";
  const auto type = header.find(emptyType);
  // The empty type is filled in for unsigned 8-bit data alone; for another component type the line
  // stays as the library wrote it.
  if (type != std::string::npos && GetComponentType() == itk::IOComponentEnum::UCHAR) {
    header.replace(type, emptyType.size(), "dataType: BYTE\n");
  }
  const std::string dataKey = "stimFileName: ";
  const auto data = header.find(dataKey);
  if (data != std::string::npos) {
    const auto start = data + dataKey.size();
    // "/scans/a.sdt" becomes "a.sdt". Without a slash, rfind gives npos, npos + 1 wraps to 0, and
    // the whole name is kept.
    header.replace(start, header.find('\n', data) - start,
                   dataFile.substr(dataFile.rfind('/') + 1));
  }
  return header;
}

void StimulateImageIO::setLastValue(std::string& header, const std::string& key,
                                    const std::string& from, const std::string& to) const {
  // The newline ties the key to the start of a line; a key on the header's very first line is not
  // found.
  const auto line = header.find("\n" + key);
  const auto end = line == std::string::npos ? line : header.find('\n', line + 1);
  // A miss in either search carries npos on to the test below. The keys passed in end in a blank,
  // so the search back from the line's end stops within the line.
  const auto last = end == std::string::npos ? end : header.rfind(' ', end);
  if (last == std::string::npos || header.compare(last + 1, end - last - 1, from) != 0) {
    refuseOutput(GetFileName(), "could not be written: the library's header has no \"" + key +
                                    "\" line ending in " + from);
  }
  // "dim: 64 64 1" with planes "40" becomes "dim: 64 64 40"; the rest of the line and its newline
  // stay.
  header.replace(last + 1, end - last - 1, to);
}

} // namespace lamello
