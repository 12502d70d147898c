#pragma once

#include "itkHDF5ImageIO.h"

namespace lamello {

// ITK 5.2's HDF5 handler keeps the file open after Write and leaves cached
// chunks to be written when it is destroyed, where a failed write (a full
// disk) can only end the process; its C++ layer's exceptions are not
// std::exceptions either. This one flushes the file at the end of Write and
// refuses the output, in the library's exception, when HDF5 cannot write it.
// Likewise a slice that HDF5 cannot read (a damaged chunk, a checksum that
// does not match) is refused in the library's exception, naming it.
class HDF5ImageIO : public itk::HDF5ImageIO {
public:
  itkTypeMacro(HDF5ImageIO, itk::HDF5ImageIO);
  void ReadImageInformation() override;
  void Read(void* buffer) override;
  void Write(const void* buffer) override;
};

} // namespace lamello
