#include "GDCMImageIO.h"

#include "refusals.h"
#include "scoped_flag.h"

#include "gdcmTrace.h"

#include <iostream>
#include <streambuf>
#include <string>

namespace lamello {
namespace {

// GDCM's warnings of the read running on this thread.
thread_local bool watching = false;
thread_local std::string warnings;

// Passes every warning on to standard error, where GDCM writes them by
// default, and keeps a copy of those of a watched read.
class WarningTap : public std::streambuf {
protected:
  int overflow(int c) override {
    if (c != traits_type::eof()) {
      const char text = static_cast<char>(c);
      xsputn(&text, 1);
    }
    return c;
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    if (watching) {
      warnings.append(text, static_cast<std::size_t>(count));
    }
    std::cerr.write(text, count);
    return count;
  }
};

void tapWarnings() {
  static WarningTap tap;
  static std::ostream stream(&tap);
  static const bool tapped = (gdcm::Trace::SetWarningStream(stream), true);
  static_cast<void>(tapped);
}

} // namespace

void GDCMImageIO::Read(void* buffer) {
  tapWarnings();
  {
    const ScopedFlag watch(watching);
    warnings.clear();
    itk::GDCMImageIO::Read(buffer);
  }
  // The two warnings that mean pixels are missing: the element itself was
  // cut short, or it holds less than the image that the header describes.
  for (const char* dataLoss : {"Incomplete Pixel Data", "Requesting too much data"}) {
    if (warnings.find(dataLoss) != std::string::npos) {
      refuseSlice(GetFileName(), std::string("is damaged: GDCM: ") + dataLoss);
    }
  }
}

} // namespace lamello
