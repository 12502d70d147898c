#pragma once

#include "itkCreateObjectFunction.h"
#include "itkObjectFactoryBase.h"
#include "itkVersion.h"

#include <string>

namespace lamello {

// The override name the library's own factories give a handler class.
inline std::string overrideNameOf(const std::string& handlerClass) {
  return "itk" + handlerClass;
}

// Offers exactly one handler class for "itkImageIOBase", under the library's
// override name, made by `create`.
class OneHandlerFactory : public itk::ObjectFactoryBase {
public:
  const char* GetITKSourceVersion() const override { return ITK_SOURCE_VERSION; }
  const char* GetDescription() const override { return description_.c_str(); }

protected:
  void offer(const std::string& handlerClass, itk::CreateObjectFunctionBase* create) {
    description_ = handlerClass + " as lamello registers it";
    RegisterOverride("itkImageIOBase", overrideNameOf(handlerClass).c_str(), description_.c_str(),
                     true, create);
  }

private:
  std::string description_;
};

template <typename Handler> class HandlerFactory : public OneHandlerFactory {
public:
  using Self = HandlerFactory;
  using Pointer = itk::SmartPointer<Self>;
  itkFactorylessNewMacro(Self);
  itkTypeMacro(HandlerFactory, itk::ObjectFactoryBase);

protected:
  HandlerFactory() {
    offer(Handler::New()->GetNameOfClass(), itk::CreateObjectFunction<Handler>::New());
  }
};

} // namespace lamello
