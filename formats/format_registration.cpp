#include "format_registration.h"

#include "itkBMPImageIOFactory.h"
#include "itkBioRadImageIOFactory.h"
#include "itkGDCMImageIOFactory.h"
#include "itkGiplImageIOFactory.h"
#include "itkHDF5ImageIOFactory.h"
#include "itkJPEGImageIOFactory.h"
#include "itkLSMImageIOFactory.h"
#include "itkMetaImageIOFactory.h"
#include "itkNiftiImageIOFactory.h"
#include "itkNrrdImageIOFactory.h"
#include "itkPNGImageIOFactory.h"
#include "itkStimulateImageIOFactory.h"
#include "itkTIFFImageIOFactory.h"
#include "itkVTKImageIOFactory.h"

namespace lamello {
namespace {

// One instantiation per factory class, so each routine has its own flag.
template <typename Factory> void registerFactory() {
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

// The order decides which handler wins when several accept a file.
const RegistrationRoutine formatRegistrationTable[] = {
    registerFactory<itk::JPEGImageIOFactory>,
    registerFactory<itk::GDCMImageIOFactory>,
    registerFactory<itk::BMPImageIOFactory>,
    registerFactory<itk::LSMImageIOFactory>,
    registerFactory<itk::PNGImageIOFactory>,
    registerFactory<itk::TIFFImageIOFactory>,
    registerFactory<itk::VTKImageIOFactory>,
    registerFactory<itk::StimulateImageIOFactory>,
    registerFactory<itk::BioRadImageIOFactory>,
    registerFactory<itk::MetaImageIOFactory>,
    registerFactory<itk::NiftiImageIOFactory>,
    registerFactory<itk::NrrdImageIOFactory>,
    registerFactory<itk::GiplImageIOFactory>,
    registerFactory<itk::HDF5ImageIOFactory>,
    nullptr,
};

void registerFormats() {
  for (const RegistrationRoutine* routine = formatRegistrationTable; *routine != nullptr;
       ++routine) {
    (*routine)();
  }
}

} // namespace lamello
