#include "handlers/GDCMImageIO.h"

#include "common/refusals.h"
#include "common/volume_type.h"
#include "handlers/dicom_pixel_data.h"
#include "handlers/pixel_data_checks.h"
#include "handlers/plugin_replaced_functions.h"
#include "handlers/scoped_flag.h"
#include "process/warning_watch.h"

#include "itkMetaDataObject.h"
#include "itksys/Base64.h"

#include "gdcmAttribute.h"
#include "gdcmDataSetHelper.h"
#include "gdcmImageHelper.h"
#include "gdcmImageRegionReader.h"
#include "gdcmMediaStorage.h"
#include "gdcmReader.h"
#include "gdcmStringFilter.h"
#include "gdcmTrace.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include <dlfcn.h>
// Debian's OpenJPEG, which GDCM calls, not the copy bundled with ITK.
#include <openjpeg-2.5/openjpeg.h>

namespace lamello {
namespace {

std::string otherJpeg2000Size(unsigned width, unsigned height, unsigned headerWidth,
                              unsigned headerHeight) {
  return "holds a JPEG 2000 image of " + std::to_string(width) + " x " + std::to_string(height) +
         " pixels; its header describes " + std::to_string(headerWidth) + " x " +
         std::to_string(headerHeight);
}

template <typename Function> Function* libraryFunction(const char* name) {
  return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

} // namespace
} // namespace lamello

// GDCM asks OpenJPEG for a pool of one thread per CPU of the machine,
// ignoring the affinity mask, for every JPEG 2000 decode: dozens of thread
// starts per slice. The slices' workers are the parallelism here, so each
// decode runs on the worker that decodes its slice. These are defined in the
// plugin, which comes before OpenJPEG in the lookup of GDCM's calls.
LAMELLO_PLUGIN_REPLACES(opj_codec_set_threads);
extern "C" OPJ_BOOL opj_codec_set_threads(opj_codec_t* codec, int) {
  static const auto library =
      lamello::libraryFunction<decltype(opj_codec_set_threads)>("opj_codec_set_threads");
  return library != nullptr ? library(codec, 0) : OPJ_FALSE;
}

// GDCM decodes a codestream into a buffer of the header's size, whatever
// size the codestream gives, however GDCM found it among the fragments: a
// codestream of another size is stopped once its header is read.
LAMELLO_PLUGIN_REPLACES(opj_read_header);
extern "C" OPJ_BOOL opj_read_header(opj_stream_t* stream, opj_codec_t* codec, opj_image_t** image) {
  static const auto library =
      lamello::libraryFunction<decltype(opj_read_header)>("opj_read_header");
  if (library == nullptr || !library(stream, codec, image)) {
    return OPJ_FALSE;
  }
  lamello::Jpeg2000Watch& watch = lamello::jpeg2000Watch();
  if (!watch.watching || *image == nullptr) {
    return OPJ_TRUE;
  }
  const opj_image_t& coded = **image;
  const OPJ_UINT32 width = coded.x1 - coded.x0;
  const OPJ_UINT32 height = coded.y1 - coded.y0;
  if (width == watch.width && height == watch.height) {
    return OPJ_TRUE;
  }
  watch.fault = lamello::otherJpeg2000Size(width, height, watch.width, watch.height);
  opj_image_destroy(*image);
  *image = nullptr;
  return OPJ_FALSE;
}

namespace lamello {
namespace {

// Passes every warning on to standard error, where GDCM writes them by
// default, once a run, and keeps a copy of those of a watched read. GDCM
// writes a warning and then flushes.
class WarningTap : public std::streambuf {
protected:
  int overflow(int c) override {
    if (c != traits_type::eof()) {
      const char text = static_cast<char>(c);
      xsputn(&text, 1);
    }
    return c;
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    WarningWatch& watch = gdcmWarningWatch();
    if (watch.watching) {
      watch.warnings.append(text, static_cast<std::size_t>(count));
    }
    watch.pending.append(text, static_cast<std::size_t>(count));
    return count;
  }
  int sync() override {
    WarningWatch& watch = gdcmWarningWatch();
    if (!watch.pending.empty()) {
      printWarningOnce("GDCM", watch.pending);
      watch.pending.clear();
    }
    return 0;
  }
};

void tapWarnings() {
  static WarningTap tap;
  static std::ostream stream(&tap);
  static const bool tapped = (gdcm::Trace::SetWarningStream(stream), true);
  static_cast<void>(tapped);
}

constexpr bool littleEndianHost = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// What a header read says of a file.
enum class Verdict {
  // GDCM parsed nothing of it: the library's full read fails the same way.
  notDicom,
  // The header gives all the library's read would give.
  byHeader,
  // Only the library's own read can tell.
  library,
  // A header GDCM cannot take (it asserts on it) or that gives no pixels:
  // refused with the fault, before GDCM builds an image of it.
  refused,
};

bool readAt(std::istream& file, std::uint64_t offset, unsigned char* bytes, std::size_t count) {
  file.clear();
  file.seekg(static_cast<std::streamoff>(offset));
  file.read(reinterpret_cast<char*>(bytes), static_cast<std::streamsize>(count));
  return file.gcount() == static_cast<std::streamsize>(count);
}

// An item header of encapsulated pixel data: (FFFE,xxxx) and a length.
bool itemAt(std::istream& file, std::uint64_t offset, std::uint16_t element,
            std::uint32_t& length) {
  std::array<unsigned char, 8> item;
  if (!readAt(file, offset, item.data(), item.size()) || item[0] != 0xfe || item[1] != 0xff ||
      (item[2] | item[3] << 8) != element) {
    return false;
  }
  length = littleEndian32(item.data() + 4);
  return true;
}

// The Pixel Data element where the header read stopped, at the element or
// just after its header.
struct PixelDataElement {
  std::uint64_t at = 0;     // where its value starts
  std::uint32_t length = 0; // 0xffffffff for encapsulated pixel data
};

std::optional<PixelDataElement> findPixelDataElement(std::istream& file, std::uint64_t stop,
                                                     bool explicitVr) {
  std::array<unsigned char, 12> element;
  const std::size_t headerBytes = explicitVr ? 12 : 8;
  const auto isPixelData = [&](std::uint64_t offset) {
    return readAt(file, offset, element.data(), headerBytes) &&
           littleEndian32(element.data()) == 0x00107fe0u;
  };
  std::uint64_t offset = stop;
  if (!isPixelData(offset)) {
    offset = stop - std::min<std::uint64_t>(stop, headerBytes);
    if (!isPixelData(offset)) {
      return std::nullopt;
    }
  }
  return PixelDataElement{offset + headerBytes, littleEndian32(element.data() + headerBytes - 4)};
}

constexpr std::uint32_t undefinedLength = 0xffffffffu;

// The first fragment of encapsulated pixel data, after the offset table:
// where its bytes start, and how many.
std::optional<PixelDataElement> firstFragment(std::istream& file, const PixelDataElement& element) {
  std::uint32_t tableLength = 0;
  std::uint32_t fragmentLength = 0;
  if (element.length != undefinedLength || !itemAt(file, element.at, 0xe000, tableLength) ||
      !itemAt(file, element.at + 8 + tableLength, 0xe000, fragmentLength)) {
    return std::nullopt;
  }
  return PixelDataElement{element.at + 16 + tableLength, fragmentLength};
}

// What is wrong with encapsulated RLE pixel data, walked item by item to its
// sequence delimiter: an item cut short, or a frame whose RLE header gives
// no segments, more than 15, a first segment anywhere but just after the
// 64-byte header, or a segment outside its fragment. GDCM's own decoder
// asserts on each of these. None where every frame is whole.
std::optional<std::string> rleDamage(std::istream& file, const PixelDataElement& element,
                                     std::uint64_t fileSize) {
  const std::string cut = "is damaged: its pixel data ends before the image does";
  std::uint32_t length = 0;
  if (element.length != undefinedLength || !itemAt(file, element.at, 0xe000, length)) {
    return cut;
  }
  for (std::uint64_t at = element.at + 8 + length;; at += 8 + length) {
    if (at + 8 > fileSize) {
      return cut;
    }
    if (itemAt(file, at, 0xe0dd, length)) {
      return std::nullopt;
    }
    if (!itemAt(file, at, 0xe000, length)) {
      return "is damaged: its RLE pixel data holds no item where one must start";
    }
    if (at + 8 + length > fileSize) {
      return cut;
    }
    std::array<unsigned char, 64> header;
    const std::uint32_t segments =
        length >= header.size() && readAt(file, at + 8, header.data(), header.size())
            ? littleEndian32(header.data())
            : 0;
    bool inside = segments >= 1 && segments <= 15;
    for (std::uint32_t k = 0; inside && k < segments; ++k) {
      const std::uint32_t offset = littleEndian32(header.data() + 4 + 4 * k);
      inside = offset >= header.size() && offset < length;
    }
    if (!inside) {
      return "is damaged: an RLE frame's header gives " + std::to_string(segments) +
             " segments or a segment outside the frame";
    }
    if (const std::uint32_t first = littleEndian32(header.data() + 4); first != header.size()) {
      return "is damaged: an RLE frame's first segment starts at byte " + std::to_string(first) +
             ", not just after its 64-byte header";
    }
  }
}

// Where encapsulated pixel data ends: just after the sequence delimiter
// that follows its last item. None where an item is cut or none ends it.
std::optional<std::uint64_t> encapsulatedEnd(std::istream& file, const PixelDataElement& element,
                                             std::uint64_t fileSize) {
  if (element.length != undefinedLength) {
    return std::nullopt;
  }
  std::uint32_t length = 0;
  for (std::uint64_t at = element.at; at + 8 <= fileSize; at += 8 + std::uint64_t(length)) {
    if (itemAt(file, at, 0xe0dd, length)) {
      return length == 0 ? std::optional<std::uint64_t>(at + 8) : std::nullopt;
    }
    if (!itemAt(file, at, 0xe000, length)) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The pixel data that a header-read file decodes from: native pixels, RLE in
// one fragment, or fragments that the library decodes. Gives where the
// pixel data ends; none where it does not end within the file.
std::optional<std::uint64_t> findPixelData(std::istream& file, const PixelDataElement& element,
                                           std::uint64_t fileSize,
                                           GDCMImageIO::PixelData::Coding coding,
                                           GDCMImageIO::PixelData& pixels) {
  using Coding = GDCMImageIO::PixelData::Coding;
  if (coding == Coding::native) {
    pixels = {element.at, element.length, coding};
    const bool inside =
        element.length != undefinedLength && element.at + element.length <= fileSize;
    return inside ? std::optional<std::uint64_t>(element.at + element.length) : std::nullopt;
  }
  const std::optional<std::uint64_t> end = encapsulatedEnd(file, element, fileSize);
  const auto fragment = firstFragment(file, element);
  if (!end || !fragment) {
    return std::nullopt;
  }
  pixels = {fragment->at, fragment->length, coding};
  // One RLE frame in one fragment, as encoders write it.
  if (coding == Coding::rle && fragment->at + fragment->length + 8 != *end) {
    return std::nullopt;
  }
  return end;
}

// The elements after the pixel data, from `end` to the end of the file,
// added to `dataSet` as the library's full read parses them: GDCM reads them
// as a data set of their own, behind a meta header of the file's transfer
// syntax. False, adding none, where they do not parse whole, in ascending
// order after the pixel data.
bool readTrailingElements(std::istream& file, const gdcm::TransferSyntax& syntax, std::uint64_t end,
                          std::uint64_t fileSize, gdcm::DataSet& dataSet) {
  const auto explicitElement = [](std::uint16_t element, const char* vr, std::string value) {
    const auto bytes = static_cast<std::uint16_t>(value.size());
    return std::string{'\x02', '\0',  char(element & 0xff), char(element >> 8),
                       vr[0],  vr[1], char(bytes & 0xff),   char(bytes >> 8)} +
           value;
  };
  std::string uid = gdcm::TransferSyntax::GetTSString(syntax);
  uid.resize((uid.size() + 1) / 2 * 2, '\0');
  const std::string syntaxElement = explicitElement(0x0010, "UI", uid);
  const auto groupLength = static_cast<std::uint32_t>(syntaxElement.size());
  std::string bytes =
      std::string(128, '\0') + "DICM" +
      explicitElement(0x0000, "UL",
                      {char(groupLength & 0xff), char(groupLength >> 8), '\0', '\0'}) +
      syntaxElement;
  const std::size_t header = bytes.size();
  bytes.resize(header + (fileSize - end));
  if (!readAt(file, end, reinterpret_cast<unsigned char*>(&bytes[header]), fileSize - end)) {
    return false;
  }
  std::istringstream stream(bytes);
  gdcm::Reader reader;
  reader.SetStream(stream);
  if (!reader.Read()) {
    return false;
  }
  const gdcm::DataSet& trailing = reader.GetFile().GetDataSet();
  const std::uint64_t parsed = syntax.IsExplicit()
                                   ? trailing.GetLength<gdcm::ExplicitDataElement>()
                                   : trailing.GetLength<gdcm::ImplicitDataElement>();
  if (parsed != fileSize - end || trailing.IsEmpty() ||
      !(gdcm::Tag(0x7fe0, 0x0010) < trailing.Begin()->GetTag())) {
    return false;
  }
  for (const gdcm::DataElement& element : trailing.GetDES()) {
    dataSet.Insert(element);
  }
  return true;
}

bool knownPixels(const gdcm::Image& image, GDCMImageIO::PixelData::Coding coding) {
  const gdcm::PixelFormat& format = image.GetPixelFormat();
  const unsigned samples = format.GetSamplesPerPixel();
  const unsigned bits = format.GetBitsAllocated();
  const gdcm::PhotometricInterpretation::PIType photometric = image.GetPhotometricInterpretation();
  // The library inverts MONOCHROME1 pixels; those go its way.
  const bool grey = samples == 1 && photometric == gdcm::PhotometricInterpretation::MONOCHROME2;
  // GDCM decodes RLE pixels interleaved whatever the planar configuration
  // says, but 16-bit RGB ones in a byte order of its own.
  const bool rgb =
      samples == 3 && photometric == gdcm::PhotometricInterpretation::RGB &&
      (coding == GDCMImageIO::PixelData::Coding::rle ? bits == 8
                                                     : image.GetPlanarConfiguration() == 0);
  return image.GetNumberOfDimensions() == 2 && (grey || rgb) && (bits == 8 || bits == 16) &&
         format.GetBitsStored() >= 1 && format.GetBitsStored() <= bits &&
         (bits == 16 || format.GetBitsStored() == 8) &&
         format.GetHighBit() + 1 == format.GetBitsStored() && image.GetIntercept() == 0.0 &&
         image.GetSlope() == 1.0;
}

std::uint16_t bigEndian16(const unsigned char* bytes) {
  return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

std::uint32_t bigEndian32(const unsigned char* bytes) {
  return std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 |
         std::uint32_t(bytes[2]) << 8 | std::uint32_t(bytes[3]);
}

// Whether a codestream's precision needs the header's allocated bits and
// holds its stored ones: the library's read takes the codestream's word for
// the stored bits, and then gives the header's component type.
bool precisionFits(unsigned precision, const gdcm::PixelFormat& format) {
  return precision >= format.GetBitsStored() && precision <= format.GetBitsAllocated() &&
         (precision > 8) == (format.GetBitsAllocated() == 16);
}

// Whether the lossless JPEG frame of `pixels` codes the image the header
// describes: its SOF3 gives the header's sides and samples, and a precision
// that needs the header's allocated bits, so that the library's full read,
// which takes the frame's word for the pixel format, gives the header's
// component type. (Encoders often code 12 stored bits at a precision of 16.)
bool jpegFrameAgrees(std::istream& file, const GDCMImageIO::PixelData& pixels,
                     const gdcm::Image& image) {
  std::array<unsigned char, 4> marker;
  std::uint64_t at = pixels.offset;
  const std::uint64_t end = pixels.offset + pixels.length;
  if (!readAt(file, at, marker.data(), 2) || bigEndian16(marker.data()) != 0xffd8) {
    return false;
  }
  for (at += 2; at + 4 <= end;) {
    if (!readAt(file, at, marker.data(), marker.size()) || marker[0] != 0xff) {
      return false;
    }
    const unsigned code = marker[1];
    const std::uint16_t length = bigEndian16(marker.data() + 2);
    if (code == 0xc3) {
      // Lf, P, Y, X, Nf.
      std::array<unsigned char, 6> frame;
      const gdcm::PixelFormat& format = image.GetPixelFormat();
      const unsigned* size = image.GetDimensions();
      return length >= 8 && readAt(file, at + 4, frame.data(), frame.size()) &&
             precisionFits(frame[0], format) && bigEndian16(frame.data() + 1) == size[1] &&
             bigEndian16(frame.data() + 3) == size[0] && frame[5] == format.GetSamplesPerPixel();
    }
    // Another frame type, or the scan before any frame.
    if ((code >= 0xc0 && code <= 0xcf && code != 0xc4 && code != 0xc8 && code != 0xcc) ||
        code == 0xda || length < 2) {
      return false;
    }
    at += 2 + std::uint64_t(length);
  }
  return false;
}

// A JPEG 2000 codestream's SIZ marker segment: the image's sides, and the
// depth and sampling (Ssiz, XRsiz, YRsiz) of each component.
struct Jpeg2000Siz {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<unsigned char> components;
};

// The SIZ of the codestream in the `length` bytes at `at`; none where the
// codestream does not start with a well-formed one.
std::optional<Jpeg2000Siz> jpeg2000Siz(std::istream& file, std::uint64_t at, std::uint64_t length) {
  // SOC, SIZ, Lsiz, Rsiz, the image and tile grids, Csiz.
  std::array<unsigned char, 42> siz;
  if (length < siz.size() || !readAt(file, at, siz.data(), siz.size()) ||
      bigEndian32(siz.data()) != 0xff4fff51u) {
    return std::nullopt;
  }
  const unsigned count = bigEndian16(siz.data() + 40);
  const std::uint32_t x = bigEndian32(siz.data() + 8), y = bigEndian32(siz.data() + 12);
  const std::uint32_t x0 = bigEndian32(siz.data() + 16), y0 = bigEndian32(siz.data() + 20);
  Jpeg2000Siz read{x - x0, y - y0, std::vector<unsigned char>(3 * count)};
  if (count == 0 || bigEndian16(siz.data() + 4) != 38 + 3 * count || x0 >= x || y0 >= y ||
      length < siz.size() + read.components.size() ||
      !readAt(file, at + siz.size(), read.components.data(), read.components.size())) {
    return std::nullopt;
  }
  return read;
}

// Whether a codestream's SIZ gives the header's sides, samples and sign,
// every component at full resolution, and a precision that needs the
// header's allocated bits: the library's read, which takes the codestream's
// precision for the stored bits, then gives the header's component type.
bool jpeg2000SizAgrees(const Jpeg2000Siz& siz, const gdcm::Image& image) {
  const gdcm::PixelFormat& format = image.GetPixelFormat();
  const unsigned* size = image.GetDimensions();
  if (siz.width != size[0] || siz.height != size[1] ||
      siz.components.size() != 3u * format.GetSamplesPerPixel()) {
    return false;
  }
  for (std::size_t c = 0; c < siz.components.size(); c += 3) {
    if (!precisionFits((siz.components[c] & 0x7f) + 1u, format) ||
        (siz.components[c] >> 7) != format.GetPixelRepresentation() || siz.components[c + 1] != 1 ||
        siz.components[c + 2] != 1) {
      return false;
    }
  }
  return true;
}

bool isJpegLossless(const gdcm::TransferSyntax& syntax) {
  return syntax == gdcm::TransferSyntax::JPEGLosslessProcess14 ||
         syntax == gdcm::TransferSyntax::JPEGLosslessProcess14_1;
}

bool isJpeg2000(const gdcm::TransferSyntax& syntax) {
  return syntax == gdcm::TransferSyntax::JPEG2000Lossless ||
         syntax == gdcm::TransferSyntax::JPEG2000 ||
         syntax == gdcm::TransferSyntax::JPEG2000Part2Lossless ||
         syntax == gdcm::TransferSyntax::JPEG2000Part2;
}

// Whether the data set holds the element with a value.
bool holdsValue(const gdcm::DataSet& header, const gdcm::Tag& tag) {
  return header.FindDataElement(tag) && !header.GetDataElement(tag).IsEmpty();
}

// The value of a US element, where the data set holds it.
std::optional<unsigned> unsignedShort(const gdcm::DataSet& header, std::uint16_t group,
                                      std::uint16_t element) {
  const gdcm::Tag tag(group, element);
  if (!holdsValue(header, tag)) {
    return std::nullopt;
  }
  gdcm::Element<gdcm::VR::US, gdcm::VM::VM1> value;
  value.SetFromDataElement(header.GetDataElement(tag));
  return value.GetValue();
}

// The text of a string element without its padding, where the data set
// holds it; empty otherwise.
std::string stringValue(const gdcm::DataSet& header, std::uint16_t group, std::uint16_t element) {
  const gdcm::Tag tag(group, element);
  const gdcm::ByteValue* value =
      header.FindDataElement(tag) ? header.GetDataElement(tag).GetByteValue() : nullptr;
  std::string text = value != nullptr ? std::string(value->GetPointer(), value->GetLength()) : "";
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) {
    text.pop_back();
  }
  return text;
}

// What GDCM's own reads assert on, or what leaves no pixels to read, from
// the elements before the pixels: the image's description (group 0028),
// and RLE pixel data walked to its end, which GDCM's parse of the file
// asserts on where an item is cut.
std::optional<std::string> headerFault(std::istream& file, std::uint64_t fileSize) {
  gdcm::Reader reader;
  reader.SetStream(file);
  const gdcm::Tag pixelData(0x7fe0, 0x0010);
  const std::set<gdcm::Tag> skipped = {pixelData};
  if (!reader.ReadUpToTag(pixelData, skipped)) {
    return std::nullopt; // the header read that follows says what is wrong
  }
  const gdcm::TransferSyntax& syntax = reader.GetFile().GetHeader().GetDataSetTransferSyntax();
  if (syntax == gdcm::TransferSyntax::RLELossless) {
    const std::uint64_t stop = reader.GetStreamCurrentPosition();
    if (const auto element = findPixelDataElement(file, stop, syntax.IsExplicit())) {
      if (auto damage = rleDamage(file, *element, fileSize)) {
        return damage;
      }
    }
  }
  const gdcm::DataSet& header = reader.GetFile().GetDataSet();
  const auto rows = unsignedShort(header, 0x0028, 0x0010);
  const auto columns = unsignedShort(header, 0x0028, 0x0011);
  if ((rows && *rows == 0) || (columns && *columns == 0)) {
    return "describes no pixels: its header gives " + std::to_string(rows.value_or(0)) +
           " rows and " + std::to_string(columns.value_or(0)) + " columns";
  }
  const auto planar = unsignedShort(header, 0x0028, 0x0006);
  if (planar && *planar > 1) {
    return "gives planar configuration " + std::to_string(*planar) + ", where DICOM has 0 or 1";
  }
  const auto allocated = unsignedShort(header, 0x0028, 0x0100);
  const auto stored = unsignedShort(header, 0x0028, 0x0101);
  if (allocated && stored && *allocated == 8 && *stored != 8) {
    return "stores " + std::to_string(*stored) +
           " of its 8 bits a sample, which GDCM reads only whole";
  }
  // GDCM reads the frame count of a multi-frame class (RT Dose, say)
  // without looking for it, and asserts where there is none.
  const std::string sopClass = stringValue(header, 0x0008, 0x0016);
  if (!sopClass.empty() && !header.FindDataElement(gdcm::Tag(0x0028, 0x0008)) &&
      gdcm::MediaStorage(gdcm::MediaStorage::GetMSType(sopClass.c_str())).GetModalityDimension() >
          2) {
    return "is of the multi-frame class " + sopClass +
           " but gives no Number of Frames (0028,0008), which GDCM needs";
  }
  const auto holds = [&](std::uint16_t element) {
    return holdsValue(header, gdcm::Tag(0x0028, element));
  };
  const bool palette = holds(0x1101) && holds(0x1102) && holds(0x1103) &&
                       ((holds(0x1201) && holds(0x1202) && holds(0x1203)) ||
                        (holds(0x1221) && holds(0x1222) && holds(0x1223)));
  if (stringValue(header, 0x0028, 0x0004) == "PALETTE COLOR" && !palette) {
    return std::string("is PALETTE COLOR but holds no palette");
  }
  return std::nullopt;
}

// Also says why the pixels must not be read, where the header describes
// more than the pixel data holds: native pixel data shorter than the image,
// or a JPEG 2000 codestream of another size than the image; and why the file
// is refused, for a header that headerFault finds wrong.
Verdict readHeader(const char* fileName, std::ifstream& file, gdcm::ImageRegionReader& reader,
                   GDCMImageIO::PixelData& pixels, std::optional<std::string>& fault) {
  using Coding = GDCMImageIO::PixelData::Coding;
  file.open(fileName, std::ios::binary);
  std::array<unsigned char, 4> magic;
  // Files without the DICOM preamble are left to the library, whose full
  // read also takes older ACR-NEMA files.
  if (!file || !readAt(file, 128, magic.data(), magic.size()) ||
      std::string(magic.begin(), magic.end()) != "DICM") {
    return Verdict::library;
  }
  file.clear();
  file.seekg(0, std::ios::end);
  const auto fileSize = static_cast<std::uint64_t>(file.tellg());
  file.seekg(0);
  if (auto refusal = headerFault(file, fileSize)) {
    fault = std::move(refusal);
    return Verdict::refused;
  }
  file.clear();
  file.seekg(0);
  // As the library's header read does first; its pixel read asserts it.
  gdcm::ImageHelper::SetForceRescaleInterceptSlope(true);
  reader.SetStream(file);
  if (!reader.ReadInformation()) {
    return reader.GetFile().GetDataSet().IsEmpty() && reader.GetFile().GetHeader().IsEmpty()
               ? Verdict::notDicom
               : Verdict::library;
  }
  const gdcm::TransferSyntax& syntax = reader.GetFile().GetHeader().GetDataSetTransferSyntax();
  const bool native = syntax == gdcm::TransferSyntax::ImplicitVRLittleEndian ||
                      syntax == gdcm::TransferSyntax::ExplicitVRLittleEndian;
  const Coding coding = native                                        ? Coding::native
                        : syntax == gdcm::TransferSyntax::RLELossless ? Coding::rle
                                                                      : Coding::library;
  const std::uint64_t stop = reader.GetStreamCurrentPosition();
  const gdcm::Image& image = reader.GetImage();
  const std::optional<PixelDataElement> element =
      findPixelDataElement(file, stop, syntax.IsExplicit());
  if (!element) {
    return Verdict::library;
  }
  if (native && image.GetPixelFormat().GetBitsAllocated() % 8 == 0 &&
      element->length != undefinedLength) {
    const std::uint64_t held =
        std::min<std::uint64_t>(element->length, fileSize - std::min(fileSize, element->at));
    // 4:2:2 data stores two samples a pixel where GDCM's buffer holds three.
    const gdcm::PhotometricInterpretation::PIType colours = image.GetPhotometricInterpretation();
    const bool subsampled = colours == gdcm::PhotometricInterpretation::YBR_FULL_422 ||
                            colours == gdcm::PhotometricInterpretation::YBR_PARTIAL_422;
    const std::uint64_t stored =
        subsampled ? image.GetBufferLength() / 3 * 2 : image.GetBufferLength();
    if (held < stored) {
      fault = shortOfPixelData(held, stored);
    }
  }
  std::optional<Jpeg2000Siz> siz;
  if (isJpeg2000(syntax)) {
    if (const auto fragment = firstFragment(file, *element)) {
      siz = jpeg2000Siz(file, fragment->at, fragment->length);
    }
    const unsigned* size = image.GetDimensions();
    if (siz && (siz->width != size[0] || siz->height != size[1])) {
      fault = otherJpeg2000Size(siz->width, siz->height, size[0], size[1]);
    }
  }
  const bool jpeg = isJpegLossless(syntax) || isJpeg2000(syntax);
  // The library takes an ultrasound image's spacing from its Pixel Spacing,
  // which GDCM leaves out for that class: only its own read gives it.
  gdcm::MediaStorage storage;
  storage.SetFromFile(reader.GetFile());
  const bool ultrasound = storage == gdcm::MediaStorage::UltrasoundImageStorage ||
                          storage == gdcm::MediaStorage::UltrasoundImageStorageRetired ||
                          storage == gdcm::MediaStorage::UltrasoundMultiFrameImageStorage ||
                          storage == gdcm::MediaStorage::UltrasoundMultiFrameImageStorageRetired;
  if (ultrasound || !littleEndianHost || !(native || coding == Coding::rle || jpeg) ||
      !knownPixels(image, coding)) {
    return Verdict::library;
  }
  const std::optional<std::uint64_t> end = findPixelData(file, *element, fileSize, coding, pixels);
  if (!end || (isJpegLossless(syntax) && !jpegFrameAgrees(file, pixels, image)) ||
      (isJpeg2000(syntax) && !(siz && jpeg2000SizAgrees(*siz, image)))) {
    return Verdict::library;
  }
  gdcm::DataSet& dataSet = reader.GetFile().GetDataSet();
  // Past the padding and the few elements scanners write after the pixels,
  // what a file holds there is the library's to read.
  constexpr std::uint64_t mostTrailingBytes = 1 << 20;
  if (*end < fileSize && (fileSize - *end > mostTrailingBytes ||
                          !readTrailingElements(file, syntax, *end, fileSize, dataSet))) {
    return Verdict::library;
  }
  pixels.bitsStored = image.GetPixelFormat().GetBitsStored();
  pixels.isSigned = image.GetPixelFormat().GetPixelRepresentation() == 1;
  return Verdict::byHeader;
}

std::vector<double> cross(const double* a, const double* b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// "0008|0016", as gdcm::Tag::PrintAsPipeSeparatedString prints it, without
// the string stream it builds for every tag.
std::string keyOf(const gdcm::Tag& tag) {
  char key[10];
  std::snprintf(key, sizeof key, "%04x|%04x", tag.GetGroup(), tag.GetElement());
  return key;
}

itk::IOComponentEnum componentOf(const gdcm::PixelFormat& format) {
  switch (format.GetScalarType()) {
  case gdcm::PixelFormat::INT8:
    return itk::IOComponentEnum::CHAR;
  case gdcm::PixelFormat::UINT8:
    return itk::IOComponentEnum::UCHAR;
  case gdcm::PixelFormat::INT16:
    return itk::IOComponentEnum::SHORT;
  default:
    return itk::IOComponentEnum::USHORT;
  }
}

} // namespace

// Every GDCM warning goes through the tap, from the first handler made on:
// a decode on another thread may warn before this one reads.
GDCMImageIO::GDCMImageIO() {
  tapWarnings();
}
GDCMImageIO::~GDCMImageIO() = default;

bool GDCMImageIO::CanReadFile(const char* fileName) {
  checked_.reset();
  std::ifstream file;
  auto reader = std::make_unique<gdcm::ImageRegionReader>();
  PixelData pixels;
  std::optional<std::string> fault;
  switch (readHeader(fileName, file, *reader, pixels, fault)) {
  case Verdict::notDicom:
    return false;
  case Verdict::byHeader:
    // The lookup reads the header next: it need not be parsed twice.
    checked_.reset(new CheckedHeader{fileName, std::move(reader), pixels, fault});
    return true;
  case Verdict::refused:
    // Its header read refuses it, in lamello's words.
    checked_.reset(new CheckedHeader{fileName, nullptr, pixels, fault});
    return true;
  case Verdict::library:
    break;
  }
  return itk::GDCMImageIO::CanReadFile(fileName);
}

void GDCMImageIO::ReadImageInformation() {
  pixelData_.reset();
  fault_.reset();
  pixelDataOf_ = m_FileName;
  std::unique_ptr<CheckedHeader> checked = std::move(checked_);
  if (checked && checked->fileName == m_FileName && !checked->reader) {
    refuseSlice(m_FileName, *checked->fault);
  }
  if (!checked || checked->fileName != m_FileName) {
    std::ifstream file;
    checked.reset(
        new CheckedHeader{m_FileName, std::make_unique<gdcm::ImageRegionReader>(), {}, {}});
    const Verdict verdict =
        readHeader(m_FileName.c_str(), file, *checked->reader, checked->pixels, checked->fault);
    if (verdict == Verdict::refused) {
      refuseSlice(m_FileName, *checked->fault);
    }
    if (verdict != Verdict::byHeader) {
      fault_ = checked->fault;
      itk::GDCMImageIO::ReadImageInformation();
      keepStoredValuesWhereAsked();
      return;
    }
  }
  takeHeader(*checked->reader);
  pixelData_ = checked->pixels;
  fault_ = checked->fault;
  keepStoredValuesWhereAsked();
}

// The stored values, read as the library reads a slice without a rescale:
// its read applies the slope and intercept it holds.
void GDCMImageIO::keepStoredValuesWhereAsked() {
  if (!keepsStoredValues()) {
    return;
  }
  if (const auto other = noteStoredRescale({m_RescaleSlope, m_RescaleIntercept})) {
    std::ostringstream rescale;
    rescale << "has a rescale (slope " << m_RescaleSlope << ", intercept " << m_RescaleIntercept
            << ") other than another slice's (slope " << other->slope << ", intercept "
            << other->intercept << "): --type=float32 applies each slice's own";
    refuseSlice(m_FileName, rescale.str());
  }
  m_RescaleSlope = 1.0;
  m_RescaleIntercept = 0.0;
  SetComponentType(GetInternalComponentType());
}

// As the library's handler fills them from its full read.
void GDCMImageIO::takeHeader(const gdcm::ImageRegionReader& header) {
  const gdcm::Image& image = header.GetImage();
  const gdcm::PixelFormat& format = image.GetPixelFormat();
  const itk::IOComponentEnum component = componentOf(format);
  SetInternalComponentType(component);
  SetComponentType(component);
  m_RescaleIntercept = image.GetIntercept();
  m_RescaleSlope = image.GetSlope();
  SetNumberOfComponents(format.GetSamplesPerPixel());
  SetPixelType(format.GetSamplesPerPixel() == 1 ? itk::IOPixelEnum::SCALAR : itk::IOPixelEnum::RGB);
  SetNumberOfDimensions(3);
  const unsigned* size = image.GetDimensions();
  const double* spacing = image.GetSpacing();
  const double* origin = image.GetOrigin();
  for (unsigned d = 0; d < 3; ++d) {
    m_Dimensions[d] = d < 2 ? size[d] : 1;
    m_Spacing[d] = spacing[d];
    m_Origin[d] = origin[d];
  }
  // As the library makes the directions of the cosines, which written with
  // few digits are rarely of unit length or at right angles: the normal
  // across them, of unit length (each component times the reciprocal of the
  // length, as vnl does it), the row across the column and the normal, of
  // unit length, then the column across the two.
  const double* cosines = image.GetDirectionCosines();
  const auto unit = [](const std::vector<double>& v) {
    const double scale = 1.0 / std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return std::vector<double>{v[0] * scale, v[1] * scale, v[2] * scale};
  };
  const std::vector<double> normal = unit(cross(cosines, cosines + 3));
  const std::vector<double> row = unit(cross(cosines + 3, normal.data()));
  const std::vector<double> column = cross(normal.data(), row.data());
  SetDirection(0, row);
  SetDirection(1, column);
  SetDirection(2, normal);

  // The library's meta-data: every element of the data set but sequences
  // and the pixels, binary values in base64, the others as GDCM prints them.
  itk::MetaDataDictionary& dictionary = GetMetaDataDictionary();
  dictionary.Clear();
  const gdcm::File& file = header.GetFile();
  const gdcm::DataSet& dataSet = file.GetDataSet();
  gdcm::StringFilter strings;
  strings.SetFile(file);
  for (auto it = dataSet.Begin(); it != dataSet.End(); ++it) {
    const gdcm::DataElement& element = *it;
    const gdcm::Tag& tag = element.GetTag();
    if (!m_LoadPrivateTags && !tag.IsPublic()) {
      continue;
    }
    const gdcm::VR vr = gdcm::DataSetHelper::ComputeVR(file, dataSet, tag);
    if (vr & (gdcm::VR::OB | gdcm::VR::OF | gdcm::VR::OW | gdcm::VR::SQ | gdcm::VR::UN)) {
      const gdcm::ByteValue* value = element.GetByteValue();
      if (vr != gdcm::VR::SQ && tag != gdcm::Tag(0x7fe0, 0x0010) && value != nullptr) {
        std::vector<unsigned char> encoded((value->GetLength() / 3 + 1) * 4 + 4);
        const auto length =
            itksysBase64_Encode(reinterpret_cast<const unsigned char*>(value->GetPointer()),
                                value->GetLength(), encoded.data(), 0);
        itk::EncapsulateMetaData<std::string>(
            dictionary, keyOf(tag),
            std::string(reinterpret_cast<const char*>(encoded.data()), length));
      }
    } else {
      itk::EncapsulateMetaData<std::string>(dictionary, keyOf(tag), strings.ToString(tag));
    }
  }
}

void GDCMImageIO::Read(void* buffer) {
  using Coding = PixelData::Coding;
  const std::size_t values = GetImageSizeInComponents();
  if (fault_ && pixelDataOf_ == m_FileName) {
    refuseSlice(m_FileName, *fault_);
  }
  if (!pixelData_ || pixelDataOf_ != m_FileName || pixelData_->coding == Coding::library ||
      GetIORegion().GetNumberOfPixels() * GetNumberOfComponents() != values) {
    libraryRead(buffer);
    return;
  }
  const unsigned bytes = GetComponentSize();
  std::ifstream file(m_FileName, std::ios::binary);
  auto* const out = static_cast<std::uint8_t*>(buffer);
  if (pixelData_->coding == Coding::native) {
    if (!readAt(file, pixelData_->offset, out, values * bytes)) {
      refuseSlice(m_FileName, "is damaged: its pixel data ends before the image does");
    }
  } else {
    std::vector<std::uint8_t> frame(pixelData_->length);
    if (!readAt(file, pixelData_->offset, frame.data(), frame.size())) {
      refuseSlice(m_FileName, "is damaged: its pixel data ends before the image does");
    }
    if (!decodeRleFrame(frame.data(), frame.size(), GetImageSizeInPixels(), GetNumberOfComponents(),
                        bytes, out)) {
      libraryRead(buffer); // GDCM decides what an unusual or broken frame holds
      return;
    }
  }
  if (bytes == 2 && pixelData_->bitsStored < 16) {
    keepStoredBits(static_cast<std::uint16_t*>(buffer), values, pixelData_->bitsStored,
                   pixelData_->isSigned);
  }
}

void GDCMImageIO::Write(const void* buffer) {
  const std::size_t planes = GetNumberOfDimensions() == 3 ? GetDimensions(2) : 1;
  if (planes < 2) {
    itk::GDCMImageIO::Write(buffer);
    return;
  }
  const std::vector<double> row = GetDirection(0);
  const std::vector<double> column = GetDirection(1);
  const std::vector<double> stacking = GetDirection(2);
  const std::vector<double> normal = cross(row.data(), column.data());
  const double sense = normal[0] * stacking[0] + normal[1] * stacking[1] + normal[2] * stacking[2];
  if (sense >= 0) {
    itk::GDCMImageIO::Write(buffer);
    return;
  }
  // The volume is whole in memory for this writer: its planes are turned
  // round where they lie, and back once written, rather than copied.
  auto* const bytes = static_cast<char*>(const_cast<void*>(buffer));
  const std::size_t planeBytes = GetImageSizeInBytes() / planes;
  const auto turnPlanes = [&] {
    for (std::size_t k = 0; k < planes / 2; ++k) {
      std::swap_ranges(bytes + k * planeBytes, bytes + (k + 1) * planeBytes,
                       bytes + (planes - 1 - k) * planeBytes);
    }
  };
  const double origin[3] = {m_Origin[0], m_Origin[1], m_Origin[2]};
  const double length = m_Spacing[2] * static_cast<double>(planes - 1);
  std::vector<double> reversed(3);
  for (unsigned d = 0; d < 3; ++d) {
    m_Origin[d] = origin[d] + length * stacking[d];
    reversed[d] = -stacking[d];
  }
  SetDirection(2, reversed);
  turnPlanes();
  const auto restore = [&] {
    turnPlanes();
    SetDirection(2, stacking);
    for (unsigned d = 0; d < 3; ++d) {
      m_Origin[d] = origin[d];
    }
  };
  try {
    itk::GDCMImageIO::Write(buffer);
  } catch (...) {
    restore();
    throw;
  }
  restore();
}

void GDCMImageIO::libraryRead(void* buffer) {
  WarningWatch& watch = gdcmWarningWatch();
  Jpeg2000Watch& jpeg2000 = jpeg2000Watch();
  jpeg2000.fault.reset();
  jpeg2000.width = static_cast<unsigned>(GetDimensions(0));
  jpeg2000.height = static_cast<unsigned>(GetDimensions(1));
  {
    const ScopedFlag watching(watch.watching);
    const ScopedFlag watchingJpeg2000(jpeg2000.watching);
    watch.warnings.clear();
    try {
      itk::GDCMImageIO::Read(buffer);
    } catch (const itk::ExceptionObject&) {
      if (!jpeg2000.fault) {
        throw;
      }
    }
  }
  if (jpeg2000.fault) {
    refuseSlice(GetFileName(), *jpeg2000.fault);
  }
  // The two warnings that mean pixels are missing: the element itself was
  // cut short, or it holds less than the image that the header describes.
  for (const char* dataLoss : {"Incomplete Pixel Data", "Requesting too much data"}) {
    if (watch.warnings.find(dataLoss) != std::string::npos) {
      refuseSlice(GetFileName(), std::string("is damaged: GDCM: ") + dataLoss);
    }
  }
}

} // namespace lamello
