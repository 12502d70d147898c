#pragma once

#include "handlers/mended_handler.h"
#include "handlers/raw_pixel_data.h"
#include "writing/slab_output.h"

#include "itkNiftiImageIO.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace lamello {

// Three faults of ITK 5.2's NIfTI handler:
// - it does not notice when the NIfTI library reads less data than the
//   header promises (.nii, .hdr/.img, gzipped or not): the rest reads as
//   zeros. This one asks the NIfTI library for the data file, its offset and
//   the volume size, and refuses a data file that holds (or inflates to)
//   less;
// - it reads the header again, through the library's process-wide state,
//   to read the pixels. This one reads uncompressed one-component data that
//   the handler would not scale itself, straight from where it lies;
// - it writes the volume whole, and deflates .gz outputs on one thread. This
//   one writes grey volumes to .nii, .hdr/.img and their .gz forms in slabs
//   of whole planes, the .gz forms deflated on every thread into one gzip
//   member. The header is the one the library's writer writes for the
//   volume's first plane alone, with its plane count set to the volume's:
//   the same bytes as a whole-volume write. A volume that NIfTI-1's 16-bit
//   sizes cannot hold, which ITK 5.2 cannot write, is written as NIfTI-2,
//   its header made of the fields of the library's NIfTI-1 header.
class NiftiImageIO : public SlabbedWriter<itk::NiftiImageIO>, public RawPixelReader {
public:
  LAMELLO_MENDED_HANDLER(NiftiImageIO, itk::NiftiImageIO);

  void ReadImageInformation() override;
  void Read(void* buffer) override;

  // Whether the volume `io` describes is written as NIfTI-2: a side or a
  // plane count past NIfTI-1's 32767.
  static bool needsNifti2(const itk::ImageIOBase& io);

private:
  // Where the NIfTI library found the pixel data, by the header read last.
  struct DataFile {
    std::string file;
    std::uintmax_t offset = 0;
    std::uintmax_t bytes = 0;
    bool gzipped = false;
  };

  bool writesSlabs() const override;
  std::unique_ptr<SlabFile> startVolume(const void* firstPlane) override;

  std::optional<DataFile> data_;
};

} // namespace lamello
