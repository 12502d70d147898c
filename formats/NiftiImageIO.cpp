#include "NiftiImageIO.h"

#include "pixel_data_checks.h"

#include "nifti1_io.h"

#include <memory>
#include <string>

namespace lamello {

void NiftiImageIO::Read(void* buffer) {
  const std::unique_ptr<nifti_image, void (*)(nifti_image*)> header(
      nifti_image_read(GetFileName(), 0), nifti_image_free);
  // A header the library cannot read, or NIfTI's text form, is left to the
  // handler, which refuses both.
  if (header && header->iname != nullptr && header->nifti_type != NIFTI_FTYPE_ASCII) {
    const std::string dataFile = header->iname;
    const std::uintmax_t offset = header->iname_offset > 0 ? header->iname_offset : 0;
    requireDataAfter(dataFile, offset, nifti_get_volsize(header.get()),
                     nifti_is_gzfile(dataFile.c_str()) != 0);
  }
  itk::NiftiImageIO::Read(buffer);
}

} // namespace lamello
