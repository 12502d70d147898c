#include "stack_slices.h"

#include "safe_output.h"

#include "itkImage.h"
#include "itkImageFileWriter.h"
#include "itkImageSeriesReader.h"

#include <cstdint>

namespace lamello {

void stackSlices(const std::vector<std::string>& fileNames, const std::string& outputName) {
  using VolumeImage = itk::Image<std::uint8_t, 3>;
  SafeOutput output(outputName);
  try {
    {
      // Released before the commit: some handlers write the last of their
      // data only when they are destroyed.
      const auto reader = itk::ImageSeriesReader<VolumeImage>::New();
      const auto writer = itk::ImageFileWriter<VolumeImage>::New();
      reader->SetFileNames(fileNames);
      writer->SetFileName(output.stagedName());
      writer->SetInput(reader->GetOutput());
      writer->Update();
    }
    output.commit();
  } catch (itk::ExceptionObject& error) {
    output.showFinalNames(error);
    throw;
  }
}

} // namespace lamello
