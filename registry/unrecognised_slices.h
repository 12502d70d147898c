#pragma once

#include "itkImageFileReaderException.h"

#include <string>

namespace lamello {

// The library's report for a slice that no handler accepts, unchanged, with
// one line more that says which format the slice looks like and what that
// format's handler said of it.
class UnrecognisedSlice : public itk::ImageFileReaderException {
public:
  UnrecognisedSlice(const itk::ExceptionObject& error, std::string diagnosis);
  const std::string& diagnosis() const { return diagnosis_; }

private:
  std::string diagnosis_;
};

// Throws `error` as an UnrecognisedSlice when it is the library's failure to
// find a handler for `fileName` and the file's first bytes or its suffix
// name a format; returns otherwise.
void explainLookupFailure(const itk::ExceptionObject& error, const std::string& fileName);

} // namespace lamello
