#include "registry/format_registration.h"

#include "common/file_names.h"
#include "common/refusals.h"
#include "common/volume_type.h"
#include "handlers/BMPImageIO.h"
#include "handlers/BioRadImageIO.h"
#include "handlers/GiplImageIO.h"
#include "handlers/JPEGImageIO.h"
#include "handlers/LSMImageIO.h"
#include "handlers/MetaImageIO.h"
#include "handlers/NiftiImageIO.h"
#include "handlers/NrrdImageIO.h"
#include "handlers/OmeZarrImageIO.h"
#include "handlers/PNGImageIO.h"
#include "handlers/StimulateImageIO.h"
#include "handlers/TIFFImageIO.h"
#include "handlers/VTKImageIO.h"
#include "handlers/raw_pixel_data.h"
#include "handlers/reporting_handler.h"
#include "registry/file_signatures.h"
#include "registry/handler_factory.h"
#include "registry/lazy_loading.h"

#include <algorithm>
#include <initializer_list>
#include <typeinfo>

namespace lamello {
namespace {

// Registers the factory that `make` gives, unless `registered` says it was.
template <typename Make> void registerOnce(bool& registered, const Make& make) {
  if (registered) {
    return;
  }
  registered = true;
  // The registry takes its own reference; ours goes with the smart pointer.
  const auto factory = make();
  itk::ObjectFactoryBase::RegisterFactoryInternal(factory);
}

// One instantiation per handler, so each routine has its own flag.
template <typename Handler> void registerFactory() {
  static bool registered = false;
  registerOnce(registered, [] { return HandlerFactory<ReportingHandler<Handler>>::New(); });
}

template <typename Handler> bool registers(const itk::ImageIOBase& io) {
  return typeid(io) == typeid(ReportingHandler<Handler>);
}

template <typename Handler> bool registered(const itk::ObjectFactoryBase& factory) {
  return typeid(factory) == typeid(HandlerFactory<ReportingHandler<Handler>>);
}

template <typename Handler> itk::ImageIOBase::Pointer create() {
  return ReportingHandler<Handler>::New().GetPointer();
}

template <typename Handler>
constexpr FormatRegistration entry(Decoding decoding = Decoding::alone,
                                   Check check = Check::content,
                                   bool (*refusesByFirstBytes)(const std::string&) = nullptr) {
  return {registerFactory<Handler>, registers<Handler>, registered<Handler>,
          create<Handler>,          decoding,           check,
          refusesByFirstBytes};
}

// lamello's own writers: lamello's lookup knows them, the library's does not.
void registerNothing() {}

template <typename Handler> bool registersOwn(const itk::ImageIOBase& io) {
  return typeid(io) == typeid(Handler);
}

template <typename Handler> itk::ImageIOBase::Pointer createOwn() {
  return Handler::New().GetPointer();
}

template <typename Handler> constexpr FormatRegistration ownEntry() {
  return {registerNothing,    registersOwn<Handler>, nullptr,
          createOwn<Handler>, Decoding::alone,       Check::name};
}

// An entry whose handler takes over what a stopped run staged.
constexpr FormatRegistration resuming(FormatRegistration entry) {
  entry.resumes = true;
  return entry;
}

// The lazily loaded handlers: registered without their libraries, which
// load when the lookup first makes one.
template <LazyHandler Handler> void registerLazyFactory() {
  static bool registered = false;
  registerOnce(registered, [] { return LazyHandlerFactory::New(Handler); });
}

template <LazyHandler Handler> bool registersLazy(const itk::ImageIOBase& io) {
  return isLazyHandler(Handler, io);
}

template <LazyHandler Handler> bool registeredLazy(const itk::ObjectFactoryBase& factory) {
  const auto* lazy = dynamic_cast<const LazyHandlerFactory*>(&factory);
  return lazy != nullptr && lazy->handler() == Handler;
}

template <LazyHandler Handler> itk::ImageIOBase::Pointer createLazy() {
  return createLazyHandler(Handler);
}

template <LazyHandler Handler>
constexpr FormatRegistration lazyEntry(Decoding decoding, Check check,
                                       bool (*refusesByFirstBytes)(const std::string&),
                                       bool (*refusesOutputName)(const std::string&)) {
  return {registerLazyFactory<Handler>,
          registersLazy<Handler>,
          registeredLazy<Handler>,
          createLazy<Handler>,
          decoding,
          check,
          refusesByFirstBytes,
          refusesOutputName};
}

// An entry whose header stores sides and plane count in so many bits.
constexpr FormatRegistration holding(FormatRegistration entry, std::uint64_t largestSide,
                                     std::uint64_t mostPlanes) {
  entry.largestSide = largestSide;
  entry.mostPlanes = mostPlanes;
  return entry;
}

// An entry whose handler writes `form` past the sizes its header holds.
constexpr FormatRegistration widening(FormatRegistration entry, const char* form) {
  entry.widerForm = form;
  return entry;
}

// An entry whose handler writes volumes of these component types only.
constexpr FormatRegistration writing(FormatRegistration entry, std::uint8_t types) {
  entry.writesTypes = types;
  return entry;
}

// An entry whose volumes lamello-mpi's ranks write together, so.
constexpr FormatRegistration onRanks(FormatRegistration entry, RankWriting ranks) {
  entry.ranks = ranks;
  return entry;
}

bool endsInNoneOf(const std::string& name, std::initializer_list<const char*> suffixes) {
  const std::string lowerName = lowerCase(name);
  return std::none_of(suffixes.begin(), suffixes.end(),
                      [&](const char* suffix) { return endsWith(lowerName, suffix); });
}

// The names the library's DICOM and HDF5 handlers write, in any case.
bool cannotBeDicomOutput(const std::string& name) {
  return endsInNoneOf(name, {".dcm", ".dicom"});
}

bool cannotBeHdf5Output(const std::string& name) {
  return endsInNoneOf(name, {".hdf", ".h4", ".hdf4", ".h5", ".hdf5", ".he4", ".he5", ".hd5"});
}

} // namespace

// The order decides which handler wins when several accept a file. The
// handlers in lamello's namespace are the library's, mended where ITK 5.2
// loses an error; each keeps the library's class name.
//
// The decoding column: GDCM's header read sets a global of its library that
// its decoding reads, and the TIFF handler (which LSM's is) swaps the TIFF
// library's error handler while it looks at a file, so neither decodes while
// headers are read. NIfTI (a static string in its header read), VTK and
// Stimulate (they switch the locale) and NRRD (a global floating-point flag)
// read the header again to decode: they decode alone, but for the raw data
// that NIfTI, VTK and NRRD read without their libraries. HDF5's library
// takes one lock for every call, from any thread; its uncompressed slices
// are read without it.
//
// The check column: how each handler of ITK 5.2 decides. GDCM, BMP, PNG,
// TIFF and HDF5 read a file of theirs under any name, and NIfTI one whose
// name holds its suffix anywhere ("v.nii.old"); GIPL's lists no suffix.
//
// The first-bytes column: the DICOM handler is not asked of a file that
// shows another format's signature and no DICOM preamble, which GDCM cannot
// parse as DICOM, nor the BMP, PNG and TIFF handlers of one without their
// marks. The output-name column: the DICOM and HDF5 handlers write only
// names that end in their suffixes. With these two, their libraries load
// only for a file or an output that may be theirs.
//
// The types column: what each library's writer writes and its reader reads
// back as written. ITK 5.2's Stimulate writer labels no unsigned 16- or
// 32-bit type, reads LWORD back as 16 bits and calls doubles COMPLEX; GIPL's
// knows no 32-bit integers; BioRad, LSM and PNG hold 8 and 16 unsigned bits;
// ITK's DICOM writer takes no floating point, and no signed volume of
// several planes (its secondary capture refuses the dimensions).
//
// The ranks column: the slab writers write their planes at known offsets,
// or as parts of one gzip member; TIFF's pages (libtiff lays them out) and
// HDF5's chunks (its library keeps their index) are written by rank 0.
//
// The resumes column: lamello's store writer keeps the chunks a stopped run
// staged that hold what the run computes.
//
// The limits: GIPL's and BioRad's headers store every size in 16 unsigned
// bits, NIfTI-1's in 16 signed bits, DICOM's rows and columns in 16 unsigned
// bits; their writers would cut a larger size to its low bits.
const FormatRegistration formatRegistrationTable[] = {
    writing(entry<JPEGImageIO>(Decoding::whileHeadersAreRead, Check::name), written::uint8),
    writing(holding(lazyEntry<LazyHandler::GDCMImageIO>(Decoding::afterHeaders, Check::content,
                                                        cannotBeDicom, cannotBeDicomOutput),
                    0xffff, 0),
            written::uint8 | written::uint16),
    writing(entry<BMPImageIO>(Decoding::whileHeadersAreRead, Check::content, cannotBeBmp),
            written::uint8),
    writing(entry<LSMImageIO>(Decoding::afterHeaders, Check::name),
            written::uint8 | written::uint16),
    writing(entry<PNGImageIO>(Decoding::whileHeadersAreRead, Check::content, cannotBePng),
            written::uint8 | written::uint16),
    onRanks(writing(entry<TIFFImageIO>(Decoding::afterHeaders, Check::content, cannotBeTiff),
                    written::uint8 | written::int8 | written::uint16 | written::int16 |
                        written::float32),
            RankWriting::throughLead),
    onRanks(entry<VTKImageIO>(Decoding::rawWhileHeadersAreRead, Check::name), RankWriting::inParts),
    onRanks(writing(entry<StimulateImageIO>(Decoding::alone, Check::name),
                    written::uint8 | written::int16 | written::float32),
            RankWriting::inParts),
    onRanks(writing(holding(entry<BioRadImageIO>(Decoding::whileHeadersAreRead, Check::name),
                            0xffff, 0xffff),
                    written::uint8 | written::uint16),
            RankWriting::inParts),
    onRanks(entry<MetaImageIO>(Decoding::whileHeadersAreRead, Check::name), RankWriting::inParts),
    onRanks(widening(holding(entry<NiftiImageIO>(Decoding::rawWhileHeadersAreRead), 0x7fff, 0x7fff),
                     "NIfTI-2"),
            RankWriting::inParts),
    onRanks(entry<NrrdImageIO>(Decoding::rawWhileHeadersAreRead, Check::name),
            RankWriting::inParts),
    onRanks(writing(holding(entry<GiplImageIO>(Decoding::whileHeadersAreRead), 0xffff, 0xffff),
                    written::uint8 | written::int8 | written::uint16 | written::int16 |
                        written::float32 | written::float64),
            RankWriting::inParts),
    onRanks(lazyEntry<LazyHandler::HDF5ImageIO>(Decoding::whileHeadersAreRead, Check::content,
                                                nullptr, cannotBeHdf5Output),
            RankWriting::throughLead),
    onRanks(resuming(ownEntry<OmeZarrImageIO>()), RankWriting::inStoreParts),
    {},
};

void registerFormats() {
  for (const FormatRegistration* format = formatRegistrationTable; format->registerHandler;
       ++format) {
    format->registerHandler();
  }
}

Decoding decodingOf(const itk::ImageIOBase& io) {
  for (const FormatRegistration* format = formatRegistrationTable; format->registerHandler;
       ++format) {
    if (format->registers(io)) {
      if (format->decoding != Decoding::rawWhileHeadersAreRead) {
        return format->decoding;
      }
      const auto* const raw = dynamic_cast<const RawPixelReader*>(&io);
      return raw != nullptr && raw->readsRawPixelData() ? Decoding::whileHeadersAreRead
                                                        : Decoding::alone;
    }
  }
  return Decoding::alone;
}

RankWriting rankWritingOf(const itk::ImageIOBase& io) {
  for (const FormatRegistration* format = formatRegistrationTable; format->registerHandler;
       ++format) {
    if (format->registers(io)) {
      return format->ranks;
    }
  }
  return RankWriting::refused;
}

bool resumesStagedOutput(const itk::ImageIOBase& io) {
  for (const FormatRegistration* format = formatRegistrationTable; format->registerHandler;
       ++format) {
    if (format->registers(io)) {
      return format->resumes;
    }
  }
  return false;
}

void checkWritesType(const itk::ImageIOBase& io, itk::IOComponentEnum component,
                     const std::string& outputName) {
  const FormatRegistration* format = formatRegistrationTable;
  while (format->registerHandler && !format->registers(io)) {
    ++format;
  }
  if (!format->registerHandler) {
    return;
  }
  std::string writes;
  bool writesIt = false;
  for (unsigned bit = 0; bit < 8; ++bit) {
    if ((format->writesTypes & (1u << bit)) != 0) {
      writes += (writes.empty() ? "" : ", ") + *nameOfComponent(volumeComponents[bit]);
      writesIt = writesIt || volumeComponents[bit] == component;
    }
  }
  const std::string type = nameOfComponent(component).value_or("?");
  if (!writesIt) {
    throw OneLineRefusal("\"" + outputName + "\": " + io.GetNameOfClass() + " writes no " + type +
                         " volume; it writes " + writes);
  }
}

std::optional<std::string> checkHeaderHolds(const itk::ImageIOBase& io,
                                            const std::uint64_t (&size)[3],
                                            const std::string& outputName) {
  for (const FormatRegistration* format = formatRegistrationTable; format->registerHandler;
       ++format) {
    if (!format->registers(io)) {
      continue;
    }
    const std::uint64_t side = std::max(size[0], size[1]);
    const bool wide = format->largestSide != 0 && side > format->largestSide;
    const bool deep = format->mostPlanes != 0 && size[2] > format->mostPlanes;
    const std::string planes =
        "planes " + std::to_string(size[0]) + " by " + std::to_string(size[1]);
    if ((wide || deep) && format->widerForm != nullptr) {
      return "\"" + outputName + "\" holds " +
             (wide ? planes : std::to_string(size[2]) + " planes") + ", past " +
             std::to_string(wide ? format->largestSide : format->mostPlanes) +
             ": it is written as " + format->widerForm + ", which ITK 5.2 does not read";
    }
    if (wide) {
      refuseOutput(outputName, "cannot hold " + planes + ": its header holds sides up to " +
                                   std::to_string(format->largestSide));
    }
    if (deep) {
      refuseOutput(outputName, "cannot hold " + std::to_string(size[2]) +
                                   " planes: its header holds up to " +
                                   std::to_string(format->mostPlanes));
    }
    return std::nullopt;
  }
  return std::nullopt;
}

} // namespace lamello
