#include "stack_slices.h"

#include "argument_checks.h"

#include "itkImage.h"
#include "itkImageFileWriter.h"
#include "itkImageSeriesReader.h"
#include "itkNumericSeriesFileNames.h"

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace lamello {

int stackSlices(int argc, char* argv[]) {
  if (argc < 5) {
    std::cerr << "Usage: " << std::endl;
    std::cerr << (argc > 0 ? argv[0] : "lamello")
              << " pattern firstSliceValue lastSliceValue outputImageFile" << std::endl;
    return EXIT_FAILURE;
  }

  using VolumeImage = itk::Image<std::uint8_t, 3>;
  // Declared in creation order, so they are released in the reverse order:
  // names, generator, writer, reader.
  const auto reader = itk::ImageSeriesReader<VolumeImage>::New();
  const auto writer = itk::ImageFileWriter<VolumeImage>::New();

  const char* const pattern = argv[1];
  checkPattern(pattern);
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
  }

  reader->SetFileNames(fileNames);
  writer->SetFileName(outputName);
  writer->SetInput(reader->GetOutput());
  writer->Update();
  return EXIT_SUCCESS;
}

} // namespace lamello
