#include "app/command_line.h"

#include "app/argument_checks.h"
#include "app/options.h"
#include "app/slice_list.h"
#include "app/stack_slices.h"
#include "commit/safe_output.h"

#include "itkMultiThreaderBase.h"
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

namespace {

void printUsage(const char* program) {
  std::cerr << "Usage: " << std::endl;
  std::cerr << program << " pattern firstSliceValue lastSliceValue outputImageFile" << std::endl;
}

// Writes to standard output and flushes; a reader that went away shows as
// EPIPE, SIGPIPE being blocked.
void printOut(const std::string& text, const char* what) {
  std::cout << text << std::flush;
  if (!std::cout) {
    if (errno == EPIPE) {
      throw StoppedBySignal(SIGPIPE, false);
    }
    throw std::runtime_error(std::string("cannot write ") + what + ": " + std::strerror(errno));
  }
}

std::vector<std::string> numberedNames(const std::vector<std::string>& operands) {
  const char* const pattern = operands[0].c_str();
  checkPattern(pattern);
  checkNotAFileName("firstSliceValue", operands[1].c_str());
  checkNotAFileName("lastSliceValue", operands[2].c_str());
  const std::uint32_t first = sliceNumber("firstSliceValue", operands[1].c_str());
  const std::uint32_t last = sliceNumber("lastSliceValue", operands[2].c_str());

  const auto nameGenerator = itk::NumericSeriesFileNames::New();
  nameGenerator->SetSeriesFormat(pattern);
  nameGenerator->SetStartIndex(first);
  nameGenerator->SetEndIndex(last);
  nameGenerator->SetIncrementIndex(1);
  return nameGenerator->GetFileNames();
}

} // namespace

int runCommandLine(int argc, char* argv[]) {
  const CommandLine line = parseCommandLine(argc, argv);
  const Options& options = line.options;
  if (options.help) {
    printOut(helpText(), "the help");
    return EXIT_SUCCESS;
  }
  if (options.version) {
    printOut("lamello " LAMELLO_VERSION "\n", "the version");
    return EXIT_SUCCESS;
  }
  // The output follows the list, or the pattern and its two numbers.
  const std::size_t outputAt = options.files ? 0 : 3;
  if (line.operands.size() <= outputAt) {
    printUsage(argc > 0 ? argv[0] : "lamello");
    return EXIT_FAILURE;
  }
  if (options.threads) {
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(*options.threads);
  }
  const std::vector<std::string> fileNames =
      options.files ? readSliceList(*options.files) : numberedNames(line.operands);
  const std::string& outputName = line.operands[outputAt];

  if (!options.quiet) {
    for (const std::string& name : fileNames) {
      printOut("File: " + name + "\n", "the listing");
    }
  }
  checkOutputIsNoSlice(fileNames, outputName);
  stackSlices(fileNames, outputName, options.type, options.map);
  return EXIT_SUCCESS;
}

} // namespace lamello
