#include "stack_slices.h"

#include "safe_output.h"

#include "itkImage.h"
#include "itkImageFileWriter.h"
#include "itkImageSeriesReader.h"

#include <cstdint>

namespace lamello {

void stackSlices(const std::vector<std::string>& fileNames, const std::string& outputName) {
  using VolumeImage = itk::Image<std::uint8_t, 3>;
  // Declared in creation order, so they are released in the reverse order.
  const auto reader = itk::ImageSeriesReader<VolumeImage>::New();
  const auto writer = itk::ImageFileWriter<VolumeImage>::New();
  reader->SetFileNames(fileNames);

  SafeOutput output(outputName);
  writer->SetFileName(output.stagedName());
  writer->SetInput(reader->GetOutput());
  try {
    writer->Update();
    output.commit();
  } catch (itk::ExceptionObject& error) {
    output.showFinalNames(error);
    throw;
  }
}

} // namespace lamello
