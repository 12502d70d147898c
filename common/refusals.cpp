#include "common/refusals.h"

#include "itkImageFileReaderException.h"
#include "itkImageFileWriter.h"

namespace lamello {

void refuseSlice(const std::string& fileName, const std::string& why) {
  throw itk::ImageFileReaderException(__FILE__, __LINE__, ("\"" + fileName + "\" " + why).c_str(),
                                      ITK_LOCATION);
}

void refuseOutput(const std::string& fileName, const std::string& why) {
  throw itk::ImageFileWriterException(__FILE__, __LINE__, ("\"" + fileName + "\" " + why).c_str(),
                                      ITK_LOCATION);
}

void refuseChangedSlice(const std::string& fileName) {
  throw OneLineRefusal("\"" + fileName + "\" changed while it was read");
}

} // namespace lamello
