#include "format_registration.h"

#include "BMPImageIO.h"
#include "GDCMImageIO.h"
#include "GiplImageIO.h"
#include "HDF5ImageIO.h"
#include "JPEGImageIO.h"
#include "MetaImageIO.h"
#include "NiftiImageIO.h"
#include "StimulateImageIO.h"
#include "TIFFImageIO.h"
#include "VTKImageIO.h"
#include "handler_factory.h"
#include "reporting_handler.h"

#include "itkBioRadImageIO.h"
#include "itkLSMImageIO.h"
#include "itkNrrdImageIO.h"
#include "itkPNGImageIO.h"

namespace lamello {
namespace {

// One instantiation per handler, so each routine has its own flag.
template <typename Handler> void registerFactory() {
  using Factory = HandlerFactory<ReportingHandler<Handler>>;
  static bool registered = false;
  if (registered) {
    return;
  }
  registered = true;
  // The registry takes its own reference; ours goes with the smart pointer.
  const typename Factory::Pointer factory = Factory::New();
  itk::ObjectFactoryBase::RegisterFactoryInternal(factory);
}

} // namespace

// The order decides which handler wins when several accept a file. The
// handlers in lamello's namespace are the library's, mended where ITK 5.2
// loses an error; each keeps the library's class name.
const RegistrationRoutine formatRegistrationTable[] = {
    registerFactory<JPEGImageIO>,
    registerFactory<GDCMImageIO>,
    registerFactory<BMPImageIO>,
    registerFactory<itk::LSMImageIO>,
    registerFactory<itk::PNGImageIO>,
    registerFactory<TIFFImageIO>,
    registerFactory<VTKImageIO>,
    registerFactory<StimulateImageIO>,
    registerFactory<itk::BioRadImageIO>,
    registerFactory<MetaImageIO>,
    registerFactory<NiftiImageIO>,
    registerFactory<itk::NrrdImageIO>,
    registerFactory<GiplImageIO>,
    registerFactory<HDF5ImageIO>,
    nullptr,
};

void registerFormats() {
  for (const RegistrationRoutine* routine = formatRegistrationTable; *routine != nullptr;
       ++routine) {
    (*routine)();
  }
}

} // namespace lamello
