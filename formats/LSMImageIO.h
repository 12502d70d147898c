#pragma once

#include "itkLSMImageIO.h"

#include <cstdint>
#include <string>

// libtiff's handle, declared as tiffio.h declares it.
struct tiff;

namespace lamello {

// ITK 5.2 writes LSM through its bundled libtiff 4.0.3, which walks the
// whole page chain for every page it appends (a volume of n pages takes
// time quadratic in n), and takes the volume whole. This one writes 8-bit
// volumes through Debian's libtiff, which appends in constant time, page by
// page as slabs of whole planes arrive, with the tags of the library's
// writer and its LSM tag (CZ_LSMINFO) as the library writes it for the first
// plane alone, with the plane count set to the volume's. Everything else is
// the library's.
class LSMImageIO : public itk::LSMImageIO {
public:
  itkTypeMacro(LSMImageIO, itk::LSMImageIO);
  ~LSMImageIO() override;

  bool CanStreamWrite() override;
  void Write(const void* buffer) override;

private:
  bool writesPages() const;
  void openPages(const void* firstPlane);
  void writePage(const std::uint8_t* plane, std::uint32_t page);
  void closePages();

  struct tiff* file_ = nullptr;
  std::string lsmInfo_;
  std::uint32_t nextPage_ = 0;
};

} // namespace lamello
