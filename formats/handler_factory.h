#pragma once

#include "itkObjectFactoryBase.h"
#include "itkVersion.h"

#include <string>

namespace lamello {

// Offers exactly one handler class for "itkImageIOBase", under the override
// name the library's own factory uses ("itk" and the handler's class name).
template <typename Handler> class HandlerFactory : public itk::ObjectFactoryBase {
public:
  using Self = HandlerFactory;
  using Pointer = itk::SmartPointer<Self>;
  itkFactorylessNewMacro(Self);
  itkTypeMacro(HandlerFactory, itk::ObjectFactoryBase);

  const char* GetITKSourceVersion() const override { return ITK_SOURCE_VERSION; }
  const char* GetDescription() const override { return description_.c_str(); }

protected:
  HandlerFactory() {
    const std::string handler = Handler::New()->GetNameOfClass();
    description_ = handler + " as lamello registers it";
    this->RegisterOverride("itkImageIOBase", ("itk" + handler).c_str(), description_.c_str(), true,
                           itk::CreateObjectFunction<Handler>::New());
  }

private:
  std::string description_;
};

} // namespace lamello
