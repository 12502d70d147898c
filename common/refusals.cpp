/*
 * Builds the messages of refusals and throws them, as the library's reader or writer exception or
 * as a one-line refusal.
 */
#include "common/refusals.h"

#include "itkImageFileReaderException.h"
#include "itkImageFileWriter.h"

#include <cerrno>
#include <cstring>
#include <sys/resource.h>

namespace lamello {

void refuseSlice(const std::string& fileName, const std::string& why) {
  throw itk::ImageFileReaderException(__FILE__, __LINE__, ("\"" + fileName + "\" " + why).c_str(),
                                      ITK_LOCATION);
}

void refuseOutput(const std::string& fileName, const std::string& why) {
  throw itk::ImageFileWriterException(__FILE__, __LINE__, ("\"" + fileName + "\" " + why).c_str(),
                                      ITK_LOCATION);
}

// The words are taken from `error`, not from the current errno, so calls made since the failure do
// not matter.
std::string openFailure(int error) {
  std::string words = std::strerror(error);
  // EMFILE is this process's own limit; ENFILE, the system's, gets only its words.
  if (error == EMFILE) {
    struct rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    words += " (this process may open " + std::to_string(limit.rlim_cur) + ")";
  }
  return words;
}

void refuseChangedSlice(const std::string& fileName) {
  throw OneLineRefusal("\"" + fileName + "\" changed while it was read");
}

} // namespace lamello
