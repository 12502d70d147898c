#pragma once

#include "common/refusals.h"
#include "common/value_range.h"
#include "process/file_in_progress.h"

#include "itkImageFileReaderException.h"
#include "itkMacro.h"

#include <exception>
#include <string>

namespace lamello {

// A handler as lamello registers it: it keeps the handler's class name, marks
// the slice file while a codec works on it, and names that file in a failure
// where the library left it out (libtiff's "Problem reading the row", say).
// It keeps the range of the values it read, for the warning about values
// that the cast to 8 bits changes.
template <typename Handler> class ReportingHandler : public Handler, public KeepsValueRange {
public:
  using Self = ReportingHandler;
  using Pointer = itk::SmartPointer<Self>;
  itkFactorylessNewMacro(Self);

  bool CanReadFile(const char* fileName) override {
    return reporting(fileName, [&] { return Handler::CanReadFile(fileName); });
  }
  void ReadImageInformation() override {
    reporting(this->GetFileName(), [&] { Handler::ReadImageInformation(); });
  }
  void Read(void* buffer) override {
    lastRange_.reset();
    reporting(this->GetFileName(), [&] { Handler::Read(buffer); });
    lastRange_ = rangeOf(buffer, this->GetComponentType(),
                         this->GetIORegion().GetNumberOfPixels() * this->GetNumberOfComponents());
  }

protected:
  ReportingHandler() = default;

private:
  template <typename Call> static auto reporting(const std::string& fileName, Call&& call) {
    const FileInProgress mark(fileName);
    try {
      return call();
    } catch (itk::ExceptionObject& error) {
      if (error.GetDescription() == nullptr ||
          std::string(error.GetDescription()).find(fileName) == std::string::npos) {
        error.SetDescription(std::string(error.GetDescription() ? error.GetDescription() : "") +
                             " (file \"" + fileName + "\")");
      }
      throw;
    } catch (const OneLineRefusal&) {
      throw;
    } catch (const std::bad_alloc&) {
      throw itk::ImageFileReaderException(
          __FILE__, __LINE__, ("out of memory reading \"" + fileName + "\"").c_str(), ITK_LOCATION);
    } catch (const std::exception& error) {
      throw itk::ImageFileReaderException(
          __FILE__, __LINE__, (std::string(error.what()) + " (file \"" + fileName + "\")").c_str(),
          ITK_LOCATION);
    }
  }
};

} // namespace lamello
