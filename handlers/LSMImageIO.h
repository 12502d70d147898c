#pragma once

#include "handlers/mended_handler.h"
#include "writing/tiff_pages.h"

#include "itkLSMImageIO.h"

#include <cstdint>
#include <string>

namespace lamello {

// ITK 5.2 writes LSM through its bundled libtiff 4.0.3, which walks the
// whole page chain for every page it appends (a volume of n pages takes
// time quadratic in n), and takes the volume whole. This one writes grey
// volumes through Debian's libtiff, which appends in constant time, page by
// page as slabs of whole planes arrive, with the tags of the library's
// writer and its LSM tag (CZ_LSMINFO) as the library writes it for the first
// plane alone, with the plane count set to the volume's. Its file is closed
// once its header is read and opened again to be read, as the TIFF
// handler's is. Everything else is the library's.
class LSMImageIO : public itk::LSMImageIO {
public:
  LAMELLO_MENDED_HANDLER(LSMImageIO, itk::LSMImageIO);

  void ReadImageInformation() override;
  void Read(void* buffer) override;
  bool CanStreamWrite() override;
  void Write(const void* buffer) override;

private:
  bool writesPages() const;
  // Takes the LSM tag from the library's writer and opens the file.
  struct tiff* openPages(const void* firstPlane);
  bool writePage(struct tiff* file, const std::uint8_t* plane, std::uint32_t page) const;

  TiffPages pages_;
  std::string lsmInfo_;
};

} // namespace lamello
