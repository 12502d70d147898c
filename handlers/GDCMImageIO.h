#pragma once

#include "handlers/mended_handler.h"
#include "itkGDCMImageIO.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace gdcm {
class ImageRegionReader;
}

namespace lamello {

// ITK 5.2's handler has GDCM read each file whole, pixels included, when it
// checks a file and again when it reads its header: GDCM decodes an RLE
// image in full to learn that RLE is lossless. Both happen on the thread
// that reads the headers of a series. GDCM then decodes RLE and masks the
// unused bits of 16-bit values a byte or two at a time through streams.
//
// This one reads the header alone, through GDCM, wherever that gives what
// the library's full read gives: one frame, native little-endian, RLE,
// lossless JPEG or JPEG 2000 pixel data, with or without elements after it
// (scanners end their files with padding), grey or RGB pixels, no palette
// and no single-bit pixels. It fills the output information and the
// meta-data as the library's handler does, taking the elements after the
// pixel data as GDCM parses them. It decodes native and RLE pixels itself in
// one pass, and hands JPEG pixels to the library's read on the slice's
// worker. Every other file goes the library's way.
//
// GDCM also reads a DICOM file whose Pixel Data element is cut short, keeps
// what is there and only warns "Incomplete Pixel Data" through its trace
// stream; ITK 5.2 goes on with zeros where data is missing. Where the
// library decodes, this one watches that stream and refuses the slice on
// that warning, and on the one for pixel data shorter than the image the
// header describes. GDCM's other warnings are benign on intact files and
// pass through untouched. Where GDCM masks unused bits it does not warn of
// short pixel data at all: it copies from past the element's end (a crash,
// or whatever memory lies there, in the volume) or leaves zeros. And it
// decodes a JPEG 2000 codestream into a buffer of the header's size,
// whatever size the codestream has: a smaller header overruns the heap, a
// larger one leaves memory unwritten in the volume. So before the pixels
// are read, the Pixel Data element's length, as far as the file holds it,
// and a JPEG 2000 codestream's size are held to the header's image.
//
// ITK's writer stores two directions of a volume and takes the normal across
// them for the third, placing frame k at the origin plus k slice spacings
// along that normal: a volume whose planes run against the normal (a series
// listed from the top down) was written mirrored. Such a volume's planes are
// written from the last to the first, which then run along the normal.
class GDCMImageIO : public itk::GDCMImageIO {
public:
  LAMELLO_MENDED_HANDLER(GDCMImageIO, itk::GDCMImageIO);

  bool CanReadFile(const char* fileName) override;
  void ReadImageInformation() override;
  void Read(void* buffer) override;
  void Write(const void* buffer) override;

  // Where the pixel data of a file read by header lies.
  struct PixelData {
    enum class Coding { native, rle, library };
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    Coding coding = Coding::native;
    unsigned bitsStored = 0;
    bool isSigned = false;
  };

protected:
  GDCMImageIO();
  ~GDCMImageIO() override;

private:
  // With stored values asked for: the slice's rescale noted (refused where
  // it is not the first slice's) and left unapplied, the type the stored one.
  void keepStoredValuesWhereAsked();
  void libraryRead(void* buffer);
  // Fills the output information and the meta-data from a header read.
  void takeHeader(const gdcm::ImageRegionReader& header);

  // What CanReadFile read of a file it takes by its header; no reader for
  // one whose header is refused for its fault.
  struct CheckedHeader {
    std::string fileName;
    std::unique_ptr<gdcm::ImageRegionReader> reader;
    PixelData pixels;
    std::optional<std::string> fault;
  };
  std::unique_ptr<CheckedHeader> checked_;
  // Set by ReadImageInformation for a file read by header; Read decodes it.
  std::optional<PixelData> pixelData_;
  // Why Read refuses the file, found by ReadImageInformation's header read.
  std::optional<std::string> fault_;
  std::string pixelDataOf_;
};

} // namespace lamello
