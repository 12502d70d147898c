#pragma once

#include "handlers/mended_handler.h"
#include "writing/slab_output.h"

#include "itkStimulateImageIO.h"

#include <memory>
#include <string>

namespace lamello {

// Four faults of ITK 5.2's Stimulate handler:
// - its header parser uses numDim, dim and dataType without checking that
//   they were there: a header cut short loops until memory runs out. This one
//   refuses such a header before the handler sizes anything;
// - it writes an empty "dataType:" for unsigned 8-bit data, so the volume
//   cannot be read back. This one writes Stimulate's 8-bit type, BYTE, and
//   names the data file by its base name, which the reader looks up beside
//   the header, instead of the path the handler was given;
// - it looks for a data file named without a folder in the header's folder
//   plus "/", which is the root for a header named without a folder. This
//   one reads such a header as "./" and its name, so the data file is found
//   beside it;
// - it reads Stimulate's BYTE, which is unsigned, as signed 8-bit data. This
//   one reads it as unsigned: the same bytes, which no longer look changed by
//   the cast to 8 bits.
// It also writes the volume whole. This one writes grey volumes in slabs
// of whole planes, after the header the library writes for the first plane
// alone, mended as above, with the plane count and the field of view set to
// the volume's: the same bytes as a whole-volume write.
class StimulateImageIO : public SlabbedWriter<itk::StimulateImageIO> {
public:
  LAMELLO_MENDED_HANDLER(StimulateImageIO, itk::StimulateImageIO);
  void ReadImageInformation() override;
  void Read(void* buffer) override;
  void Write(const void* buffer) override;

private:
  bool writesSlabs() const override;
  std::unique_ptr<SlabFile> startVolume(const void* firstPlane) override;
  bool storesBigEndian() const override { return true; }
  // The library's header with Stimulate's 8-bit type and the data file
  // named by its base name, which readers look up beside the header.
  std::string mendedHeader(std::string header, const std::string& dataFile) const;
  // Replaces the last value `from` of the line that starts with `key`.
  void setLastValue(std::string& header, const std::string& key, const std::string& from,
                    const std::string& to) const;
  // Runs a read of the header (both reads parse it) as "./" and the name
  // where the name has no folder.
  template <typename Call> void besideHeader(Call&& call);
  void byteIsUnsigned();
};

} // namespace lamello
