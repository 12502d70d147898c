#include "app/command_line.h"

#include "app/argument_checks.h"
#include "app/stack_slices.h"
#include "commit/safe_output.h"

#include "itkNumericSeriesFileNames.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace lamello {

int runCommandLine(int argc, char* argv[]) {
  if (argc < 5) {
    std::cerr << "Usage: " << std::endl;
    std::cerr << (argc > 0 ? argv[0] : "lamello")
              << " pattern firstSliceValue lastSliceValue outputImageFile" << std::endl;
    return EXIT_FAILURE;
  }

  const char* const pattern = argv[1];
  checkPattern(pattern);
  checkNotAFileName("firstSliceValue", argv[2]);
  checkNotAFileName("lastSliceValue", argv[3]);
  const std::uint32_t first = sliceNumber("firstSliceValue", argv[2]);
  const std::uint32_t last = sliceNumber("lastSliceValue", argv[3]);
  const char* const outputName = argv[4];

  const auto nameGenerator = itk::NumericSeriesFileNames::New();
  nameGenerator->SetSeriesFormat(pattern);
  nameGenerator->SetStartIndex(first);
  nameGenerator->SetEndIndex(last);
  nameGenerator->SetIncrementIndex(1);
  const std::vector<std::string> fileNames = nameGenerator->GetFileNames();

  for (const std::string& name : fileNames) {
    std::cout << "File: " << name << std::endl;
    if (!std::cout) {
      // SIGPIPE is blocked, so a reader that went away shows as EPIPE.
      if (errno == EPIPE) {
        throw StoppedBySignal(SIGPIPE, false);
      }
      throw std::runtime_error(std::string("cannot write the listing: ") + std::strerror(errno));
    }
  }
  checkOutputIsNoSlice(fileNames, outputName);
  stackSlices(fileNames, outputName);
  return EXIT_SUCCESS;
}

} // namespace lamello
