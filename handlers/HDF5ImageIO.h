#pragma once

#include "itkHDF5ImageIO.h"

#include <cstdint>

namespace lamello {

// ITK 5.2's HDF5 handler keeps the file open after Write and leaves cached
// chunks to be written when it is destroyed, where a failed write (a full
// disk) can only end the process; its C++ layer's exceptions are not
// std::exceptions either. This one flushes the file at the end of Write and
// refuses the output, in the library's exception, when HDF5 cannot write it.
// Likewise a slice that HDF5 cannot read (a damaged chunk, a checksum that
// does not match) is refused in the library's exception, naming it.
// Its writer deflates the planes of a volume, one chunk each, on one thread
// inside HDF5. This one deflates the planes of 8-bit volumes on every thread
// into the zlib streams that HDF5's deflate filter stores, and writes them
// as stored with H5Dwrite_chunk, into the dataset the library creates.
class HDF5ImageIO : public itk::HDF5ImageIO {
public:
  itkTypeMacro(HDF5ImageIO, itk::HDF5ImageIO);
  ~HDF5ImageIO() override;
  void ReadImageInformation() override;
  void Read(void* buffer) override;
  void Write(const void* buffer) override;

private:
  void writeChunks(const void* slab);

  std::int64_t voxels_ = -1; // the voxel dataset, while planes are written
  bool deflated_ = false;    // or stored raw
  std::uint64_t nextPlane_ = 0;
};

} // namespace lamello
