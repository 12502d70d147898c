#pragma once

#include <cstddef>
#include <string>

namespace lamello {

// How many first bytes of a file the signatures below look at.
constexpr std::size_t signatureBytes = 512;

struct FormatSignature {
  // The class name of the format's handler.
  const char* handler;
  const char* format;
};

// The format whose signature `firstBytes` start with, or hold at a fixed
// place; null where they show none.
const FormatSignature* signatureOf(const std::string& firstBytes);

// Whether a file that starts with `firstBytes` is one that the library's
// DICOM handler refuses: it lacks the DICOM preamble's mark and starts as a
// file of another format does.
bool cannotBeDicom(const std::string& firstBytes);

// Whether a file that starts with `firstBytes` is one that the library's
// BMP, PNG or TIFF handler refuses: each reads its mark there first ("BM",
// PNG's eight signature bytes, "II" or "MM") and refuses a file without it.
bool cannotBeBmp(const std::string& firstBytes);
bool cannotBePng(const std::string& firstBytes);
bool cannotBeTiff(const std::string& firstBytes);

// The first bytes of a file, as many as it has up to `signatureBytes`.
std::string firstBytesOf(const std::string& fileName);

} // namespace lamello
