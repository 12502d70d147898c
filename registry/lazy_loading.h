#pragma once

#include "registry/handler_factory.h"
#include "registry/lazy_handlers.h"

#include "itkImageIOBase.h"

#include <string>
#include <utility>
#include <vector>

namespace lamello {

// A new handler of the plugin, which is loaded on the first call. Where it
// cannot be loaded, one line on standard error says why, and the handler
// given in its place takes no file.
itk::ImageIOBase::Pointer createLazyHandler(LazyHandler handler);

// Whether `io` is an instance the plugin made; false while it is not loaded.
bool isLazyHandler(LazyHandler handler, const itk::ImageIOBase& io);

// Offers the handler for "itkImageIOBase" under the library's override name,
// as HandlerFactory does, and loads its plugin only when asked for one.
class LazyHandlerFactory : public OneHandlerFactory {
public:
  using Self = LazyHandlerFactory;
  using Pointer = itk::SmartPointer<Self>;
  itkTypeMacro(LazyHandlerFactory, itk::ObjectFactoryBase);
  static Pointer New(LazyHandler handler);

  LazyHandler handler() const { return handler_; }

private:
  explicit LazyHandlerFactory(LazyHandler handler);
  LazyHandler handler_;
};

} // namespace lamello
