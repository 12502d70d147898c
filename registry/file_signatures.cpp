/*
 * Tells file formats apart by comparing a file's first bytes with marks at fixed offsets.
 * firstBytesOf() reads the bytes, signatureOf() looks them up in a table where the first match
 * wins, and the cannotBe functions use them to rule out one handler each.
 */
#include "registry/file_signatures.h"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace lamello {
namespace {

// Marks with a zero byte are built with an explicit length, since a plain literal would end at the
// zero and "II*\0" would match on three bytes.
struct Signature {
  FormatSignature format;
  std::size_t offset;
  std::string bytes;
};

// The first bytes that each format starts with, or holds at a fixed place.
const Signature signatures[] = {
    {{"JPEGImageIO", "JPEG"}, 0, "\xff\xd8\xff"},
    {{"GDCMImageIO", "DICOM"}, 128, "DICM"},
    {{"BMPImageIO", "BMP"}, 0, "BM"},
    {{"PNGImageIO", "PNG"}, 0, "\x89PNG\r\n\x1a\n"},
    {{"TIFFImageIO", "TIFF"}, 0, std::string("II*\0", 4)},
    {{"TIFFImageIO", "TIFF"}, 0, std::string("MM\0*", 4)},
    {{"VTKImageIO", "VTK"}, 0, "# vtk DataFile"},
    {{"MetaImageIO", "MetaImage"}, 0, "ObjectType"},
    {{"MetaImageIO", "MetaImage"}, 0, "NDims"},
    {{"NiftiImageIO", "NIfTI"}, 344, std::string("n+1\0", 4)},
    {{"NiftiImageIO", "NIfTI"}, 344, std::string("ni1\0", 4)},
    {{"NrrdImageIO", "NRRD"}, 0, "NRRD000"},
    {{"StimulateImageIO", "Stimulate"}, 0, "numDim:"},
    {{"GiplImageIO", "GIPL"}, 252, "\xef\xff\xe9\xb0"},
    {{"HDF5ImageIO", "HDF5"}, 0, "\x89HDF\r\n\x1a\n"},
};

bool holds(const std::string& bytes, const Signature& signature) {
  // compare() throws when the offset lies past the end, hence the first test. A file cut inside
  // the mark does not match: 130 bytes hold only two of the four at 128.
  return signature.offset <= bytes.size() &&
         bytes.compare(signature.offset, signature.bytes.size(), signature.bytes) == 0;
}

} // namespace

const FormatSignature* signatureOf(const std::string& firstBytes) {
  for (const Signature& signature : signatures) {
    if (holds(firstBytes, signature)) {
      return &signature.format;
    }
  }
  return nullptr;
}

bool cannotBeDicom(const std::string& firstBytes) {
  // Asked before the table, so that a DICOM file whose preamble begins like a TIFF is kept. The
  // minimum keeps the offset within short input: 40 bytes compare an empty string, which differs.
  if (firstBytes.compare(std::min<std::size_t>(128, firstBytes.size()), 4, "DICM") == 0) {
    return false;
  }
  const FormatSignature* signature = signatureOf(firstBytes);
  // Bytes that match no signature rule nothing out.
  return signature != nullptr && std::strcmp(signature->handler, "GDCMImageIO") != 0;
}

bool cannotBeBmp(const std::string& firstBytes) {
  return firstBytes.compare(0, 2, "BM") != 0;
}

bool cannotBePng(const std::string& firstBytes) {
  return firstBytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0;
}

bool cannotBeTiff(const std::string& firstBytes) {
  // Looser than the table, which wants four bytes.
  return firstBytes.compare(0, 2, "II") != 0 && firstBytes.compare(0, 2, "MM") != 0;
}

std::string firstBytesOf(const std::string& fileName) {
  std::string bytes(signatureBytes, '\0');
  std::ifstream in(fileName, std::ios::binary);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file that cannot be opened gives a count of 0, so an empty string.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

} // namespace lamello
