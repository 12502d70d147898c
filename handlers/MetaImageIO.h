#pragma once

#include "handlers/mended_handler.h"
#include "writing/slab_output.h"

#include "itkMetaImageIO.h"

#include <memory>

namespace lamello {

// MetaIO only warns "data not read completely" when element data runs
// short, and ITK 5.2 goes on with zeros where data is missing. This one
// refuses local, detached and compressed data that holds (or inflates to)
// less than the header promises. For compressed data MetaIO prints
// "Uncompress failed" at most and keeps what it inflated: this one refuses
// data that zlib finds damaged, its checksum included.
//
// ITK 5.2 writes a later slab of a streamed .mhd into the data file named by
// the header's base name alone, which the working folder resolves: into
// any ./<name>.raw, in place. This one writes raw grey volumes to .mha, and
// to .mhd with its .raw, slab by slab itself, after the header that MetaIO
// writes for the first plane alone with the plane count set to the volume's
// (and, for .mhd, the data file named as the output's): the same bytes as a
// whole-volume write.
class MetaImageIO : public SlabbedWriter<itk::MetaImageIO> {
public:
  LAMELLO_MENDED_HANDLER(MetaImageIO, itk::MetaImageIO);
  void Read(void* buffer) override;

private:
  bool writesSlabs() const override;
  std::unique_ptr<SlabFile> startVolume(const void* firstPlane) override;
};

} // namespace lamello
