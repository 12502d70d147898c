#pragma once

#include "itkStimulateImageIO.h"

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
class StimulateImageIO : public itk::StimulateImageIO {
public:
  itkTypeMacro(StimulateImageIO, itk::StimulateImageIO);
  void ReadImageInformation() override;
  void Read(void* buffer) override;
  void Write(const void* buffer) override;

private:
  // Runs a read of the header (both reads parse it) as "./" and the name
  // where the name has no folder.
  template <typename Call> void besideHeader(Call&& call);
  void byteIsUnsigned();
};

} // namespace lamello
