#pragma once

#include "handlers/mended_handler.h"
#include "writing/slab_output.h"

#include "itkGiplImageIO.h"

#include <memory>

namespace lamello {

// ITK 5.2 drops the result of its GIPL data read: a file cut short reads as
// zeros where data is missing. This one refuses a file whose data, after the
// 256-byte header (inflated, for .gz), is shorter than the header promises.
// Its writer copies the volume and deflates .gipl.gz on one thread. This one
// writes grey volumes in slabs of whole planes, .gipl.gz deflated on every
// thread into one gzip member, after the header that the library's writer
// writes for the first plane alone, with the plane count set to the
// volume's, the voxels big-endian as the library stores them: the same
// bytes as a whole-volume write.
class GiplImageIO : public SlabbedWriter<itk::GiplImageIO> {
public:
  LAMELLO_MENDED_HANDLER(GiplImageIO, itk::GiplImageIO);
  void Read(void* buffer) override;

private:
  bool writesSlabs() const override;
  std::unique_ptr<SlabFile> startVolume(const void* firstPlane) override;
  bool storesBigEndian() const override { return true; }
};

} // namespace lamello
