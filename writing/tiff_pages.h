#pragma once

#include "itkImageIOBase.h"

#include <cstdint>
#include <functional>

// libtiff's handle, declared as tiffio.h declares it.
struct tiff;

namespace lamello {

// The pages of a grey TIFF volume written through Debian's libtiff, which
// appends a page in constant time, as slabs of whole planes arrive in order.
// Failures are the writer's exception, naming the file.
class TiffPages {
public:
  TiffPages() = default;
  ~TiffPages();
  TiffPages(const TiffPages&) = delete;
  TiffPages& operator=(const TiffPages&) = delete;

  // Opens the file before the first plane; given that plane.
  using Open = std::function<struct tiff*(const void* firstPlane)>;
  // Sets the tags of a page and writes its strips; false when libtiff fails.
  using Page =
      std::function<bool(struct tiff* file, const std::uint8_t* plane, std::uint32_t page)>;

  // Writes the planes of `io`'s region as pages, the first opening the file
  // and the last closing it.
  void write(const itk::ImageIOBase& io, const void* slab, const Open& open, const Page& page);

private:
  void close(const itk::ImageIOBase& io);

  struct tiff* file_ = nullptr;
  std::uint32_t nextPage_ = 0;
};

// Sets the tags that every page of a grey volume has, as the library's
// TIFF and LSM writers set them: one plane of `io`'s size, uncompressed.
void setGreyPageTags(struct tiff* file, const itk::ImageIOBase& io);

} // namespace lamello
