#include "reading/parallel_series_reader.h"

#include "common/refusals.h"
#include "common/volume_type.h"
#include "common/voxel_size.h"
#include "process/warning_watch.h"
#include "process/worker_pool.h"
#include "reading/slice_decoders.h"
#include "reading/slice_files.h"
#include "registry/format_registration.h"
#include "registry/handler_lookup.h"
#include "registry/unrecognised_slices.h"

#include "itkImageAlgorithm.h"
#include "itkMetaDataObject.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace lamello {
namespace {

// The slice position the library's reader uses: the origin, or the
// "ITK_ImageOrigin" a handler puts in the meta-data.
template <typename Reader> itk::Vector<double, 3> positionOf(Reader& reader) {
  itk::Array<double> position(3);
  for (unsigned j = 0; j < 3; ++j) {
    position[j] = reader.GetOutput()->GetOrigin()[j];
  }
  itk::ExposeMetaData<itk::Array<double>>(reader.GetImageIO()->GetMetaDataDictionary(),
                                          "ITK_ImageOrigin", position);
  itk::Vector<double, 3> result;
  for (unsigned j = 0; j < 3; ++j) {
    result[j] = position[j];
  }
  return result;
}

// Adds the slice's name to a failure of the library's that leaves it out: the
// library checks what a handler read (a spacing of 0 from a header cut
// short, a component type it does not know) outside the handler's calls.
void nameSlice(itk::ExceptionObject& error, const std::string& fileName) {
  const std::string description = error.GetDescription() ? error.GetDescription() : "";
  if (description.find(fileName) == std::string::npos) {
    error.SetDescription(description + " (file \"" + fileName + "\")");
  }
}

// Runs `call`, naming the slice in a failure of the library's.
template <typename Call> void namingSlice(const std::string& fileName, Call&& call) {
  try {
    call();
  } catch (itk::ExceptionObject& error) {
    nameSlice(error, fileName);
    throw;
  }
}

// The dimension the slices are stacked along, as the library's reader finds
// it: after the slices' own dimensions, less those of size 1 at their end.
template <typename Reader> unsigned stackingDimension(Reader& reader) {
  unsigned dimension = std::min(reader.GetImageIO()->GetNumberOfDimensions(), 2u);
  const auto size = reader.GetOutput()->GetLargestPossibleRegion().GetSize();
  while (dimension > 0 && size[dimension - 1] == 1) {
    --dimension;
  }
  return dimension;
}

} // namespace

template <typename TPixel> ParallelSeriesReader<TPixel>::ParallelSeriesReader() = default;
template <typename TPixel> ParallelSeriesReader<TPixel>::~ParallelSeriesReader() {
  discardPrefetch();
}

template <typename TPixel> void ParallelSeriesReader<TPixel>::GenerateOutputInformation() {
  // The library's reader does this with its own handler lookup; here each
  // slice gets the handler lamello's lookup picks.
  discardPrefetch();
  startSliceHeaders();
  const std::size_t files = names_.size();
  record_ = SeriesRecord(files);
  volumeWarned_ = false;
  if (files == 0) {
    itkExceptionMacro(<< "At least one filename is required.");
  }
  ends_ = {};
  // Only where a slice's header is read more than once: with the meta-data,
  // or after a listing read it, whose look each slice must still match.
  if (names_.firstLooks().size() == files) {
    identities_ = names_.firstLooks();
  } else {
    identities_.assign(keepsSliceMetaData_ ? files : 0, std::nullopt);
  }
  // Both ends are refused before either is read, as the library's reader
  // opens the first and the last slice here.
  refuseUnlessRegular(names_.front());
  refuseUnlessRegular(names_.back());
  const auto none = [](const itk::ImageIOBase*) {};
  std::optional<SliceIdentity> identity;
  const typename SliceReader::Pointer firstReader = readHeader(0, none, identity);
  const Volume* const first = firstReader->GetOutput();
  typename Volume::SpacingType spacing = first->GetSpacing();
  // Slices that carry no position, but an ImageJ calibration: its step
  // between planes, and its unit.
  std::string description;
  const auto calibration = itk::ExposeMetaData(firstReader->GetImageIO()->GetMetaDataDictionary(),
                                               "ImageDescription", description)
                               ? imageJCalibration(description)
                               : std::nullopt;
  if (calibration) {
    useSlicesUnit(calibration->unit);
  }
  typename Volume::DirectionType direction = first->GetDirection();
  typename Volume::RegionType largest = first->GetLargestPossibleRegion();
  if (files == 1) {
    m_NumberOfDimensionsInImage = std::min(firstReader->GetImageIO()->GetNumberOfDimensions(), 3u);
  } else {
    const unsigned along = stackingDimension(*firstReader);
    m_NumberOfDimensionsInImage = along;
    typename Volume::SizeType size = largest.GetSize();
    size[along] = files;
    largest.SetSize(size);
    largest.SetIndex(typename Volume::IndexType{});
    const itk::Vector<double, 3> run =
        positionOf(*readHeader(files - 1, none, identity)) - positionOf(*firstReader);
    const double length = run.GetNorm();
    m_SpacingDefined = !itk::Math::AlmostEquals(length, 0.0);
    spacing[along] = m_SpacingDefined ? length / static_cast<double>(files - 1)
                     : calibration && calibration->planeStep ? *calibration->planeStep
                                                             : 1.0;
    if (m_SpacingDefined && !m_ForceOrthogonalDirection) {
      for (unsigned j = 0; j < 3; ++j) {
        direction[j][along] = run[j] / length;
      }
    }
    // The library keeps the first slice's normal as the third direction,
    // even where the positions run the other way (a series listed from the
    // top down): the planes would sit mirrored about the first.
    double sense = 0;
    for (unsigned j = 0; j < 3; ++j) {
      sense += run[j] * direction[j][2];
    }
    if (along == 2 && m_SpacingDefined && sense < 0) {
      for (unsigned j = 0; j < 3; ++j) {
        direction[j][2] = -direction[j][2];
      }
    }
  }
  Volume* const output = this->GetOutput();
  output->SetOrigin(first->GetOrigin());
  output->SetSpacing(spacing);
  output->SetDirection(direction);
  output->SetLargestPossibleRegion(largest);
}

template <typename TPixel> void ParallelSeriesReader<TPixel>::allocate() {
  Volume* const output = this->GetOutput();
  std::string why;
  try {
    output->Allocate();
    return;
  } catch (const itk::ExceptionObject& error) {
    why = error.GetDescription();
  } catch (const std::bad_alloc& error) {
    why = error.what();
  }
  const auto size = output->GetLargestPossibleRegion().GetSize();
  itkExceptionMacro(<< "cannot allocate "
                    << output->GetBufferedRegion().GetNumberOfPixels() * sizeof(TPixel)
                    << " bytes for " << output->GetBufferedRegion().GetSize(2) << " of the "
                    << size[2] << " planes of the " << size[0] << " x " << size[1] << " x "
                    << size[2] << " volume read from " << names_.front() << ": " << why);
}

template <typename TPixel>
void ParallelSeriesReader<TPixel>::notePosition(std::size_t index, SliceReader& reader) {
  if (!m_SpacingDefined) {
    return;
  }
  const double spacing = this->GetOutput()->GetSpacing()[m_NumberOfDimensionsInImage % 3];
  const std::optional<double> deviation =
      record_.notePosition(index, reader.GetOutput()->GetOrigin(), spacing);
  if (deviation && *deviation > 0.0 && index < m_MetaDataDictionaryArray.size()) {
    itk::EncapsulateMetaData<double>(*m_MetaDataDictionaryArray[index],
                                     "ITK_non_uniform_sampling_deviation", *deviation);
  }
}

template <typename TPixel>
void ParallelSeriesReader<TPixel>::checkSampling(const SeriesRecord& whole) {
  const double spacing = this->GetOutput()->GetSpacing()[m_NumberOfDimensionsInImage % 3];
  const double most = m_SpacingDefined ? whole.mostDeviation(spacing) : 0.0;
  // The library's warning from the library's place (its header's line in
  // ITK 5.2), not from this file, which a build tree holds.
  if (most > m_SpacingWarningRelThreshold * spacing && itk::Object::GetGlobalWarningDisplay()) {
    std::ostringstream text;
    text << "WARNING: In " LAMELLO_ITK_SERIES_READER ", line 479\n"
         << GetNameOfClass() << " (" << this
         << "): Non uniform sampling or missing slices detected,  maximum nonuniformity:" << most
         << "\n\n";
    itk::OutputWindowDisplayWarningText(text.str().c_str());
  }
  if (most > 0.0) {
    itk::EncapsulateMetaData<double>(this->GetOutput()->GetMetaDataDictionary(),
                                     "ITK_non_uniform_sampling_deviation", most);
  }
}

template <typename TPixel> void ParallelSeriesReader<TPixel>::startSliceHeaders() {
  for (DictionaryRawPointer dictionary : m_MetaDataDictionaryArray) {
    delete dictionary;
  }
  m_MetaDataDictionaryArray.clear();
  sliceHeadersRead_ = false;
}

template <typename TPixel> void ParallelSeriesReader<TPixel>::keepSliceHeader(SliceReader& reader) {
  m_MetaDataDictionaryArray.push_back(
      new DictionaryType(reader.GetImageIO()->GetMetaDataDictionary()));
}

template <typename TPixel> void ParallelSeriesReader<TPixel>::endVolume() {
  // A volume read twice (for its window, then to be written) warns once.
  if (!readsAPart_ && !volumeWarned_) {
    volumeWarned_ = true;
    checkSampling(record_);
    reportRepeatedWarnings();
    warnOfValuesBeyondTheType(record_);
  }
}

template <typename TPixel>
void ParallelSeriesReader<TPixel>::endWarnings(const SeriesRecord& whole) {
  checkSampling(whole);
  reportRepeatedWarnings();
  warnOfValuesBeyondTheType(whole);
}

template <typename TPixel>
std::optional<ValueRange> ParallelSeriesReader<TPixel>::rangeRead(const itk::ImageIOBase& io) {
  const auto* values = dynamic_cast<const KeepsValueRange*>(&io);
  return values != nullptr ? values->lastRange() : std::nullopt;
}

template <typename TPixel>
void ParallelSeriesReader<TPixel>::noteRange(std::size_t index, const ValueRange& range) {
  // Every value fits a floating-point volume.
  bool fits = true;
  if constexpr (std::numeric_limits<TPixel>::is_integer) {
    fits = range.fitsIn(std::numeric_limits<TPixel>::lowest(), std::numeric_limits<TPixel>::max());
  }
  record_.noteValues(index, range, fits);
}

template <typename TPixel>
void ParallelSeriesReader<TPixel>::warnOfValuesBeyondTheType(const SeriesRecord& whole) const {
  if constexpr (std::numeric_limits<TPixel>::is_integer) {
    const double low = std::numeric_limits<TPixel>::lowest();
    const double high = std::numeric_limits<TPixel>::max();
    const std::optional<std::size_t> first = whole.firstBeyond();
    if (first) {
      const std::string type =
          std::is_same_v<TPixel, std::uint8_t>
              ? "8 bits"
              : *nameOfComponent(itk::ImageIOBase::MapPixelType<TPixel>::CType);
      std::cerr << "lamello: warning: " << whole.slicesBeyond() << " of " << names_.size()
                << " slices hold values outside " << low << " to " << high << ", the first "
                << names_[*first] << " (values seen " << whole.seen()->seen()
                << "); the library's cast to " << type
                << " changes them: --type=native keeps them, --map maps them" << std::endl;
    }
  }
}

template <typename TPixel>
void ParallelSeriesReader<TPixel>::checkSize(SliceReader& reader, std::size_t index) {
  const auto size = reader.GetOutput()->GetLargestPossibleRegion().GetSize();
  typename Volume::SizeType expected = this->GetOutput()->GetLargestPossibleRegion().GetSize();
  if (m_NumberOfDimensionsInImage < 3) {
    expected[m_NumberOfDimensionsInImage] = 1;
  }
  if (size != expected) {
    // In the words of the library's own series reader.
    itkExceptionMacro(<< "Size mismatch! The size of  " << names_[index] << " is " << size
                      << " and does not match the required size " << expected << " from file "
                      << names_.front());
  }
}

template <typename TPixel>
void ParallelSeriesReader<TPixel>::decodeInto(SliceReader& reader, TPixel* plane,
                                              std::size_t planePixels, bool throughPipeline) {
  itk::ImageIOBase& io = *reader.GetImageIO();
  const itk::IOComponentEnum stored = io.GetComponentType();
  const bool same = stored == itk::ImageIOBase::MapPixelType<TPixel>::CType;
  // What the file reader itself does for grey slices: the handler reads the
  // whole slice into the plane, or into a buffer whose values are cast into
  // it. Casts of floating-point values to integers, undefined in C++ where a
  // value is out of range, are left to the library's own code.
  const bool castable =
      stored != itk::IOComponentEnum::FLOAT && stored != itk::IOComponentEnum::DOUBLE;
  if (!throughPipeline && io.GetNumberOfComponents() == 1 &&
      io.GetPixelType() == itk::IOPixelEnum::SCALAR && nameOfComponent(stored) &&
      (same || castable || !std::numeric_limits<TPixel>::is_integer)) {
    itk::ImageIORegion region(io.GetNumberOfDimensions());
    for (unsigned d = 0; d < io.GetNumberOfDimensions(); ++d) {
      region.SetIndex(d, 0);
      region.SetSize(d, io.GetDimensions(d));
    }
    io.SetFileName(reader.GetFileName());
    io.SetIORegion(region);
    if (same) {
      io.Read(plane);
      return;
    }
    thread_local std::vector<char> buffer;
    buffer.resize(io.GetImageSizeInBytes());
    io.Read(buffer.data());
    visitVolumeComponent(stored, [&](auto component) {
      const auto* const values = reinterpret_cast<const decltype(component)*>(buffer.data());
      for (std::size_t i = 0; i < planePixels; ++i) {
        plane[i] = static_cast<TPixel>(values[i]);
      }
    });
    return;
  }
  reader.Update();
  std::memcpy(plane, reader.GetOutput()->GetBufferPointer(), planePixels * sizeof(TPixel));
}

template <typename TPixel>
std::optional<SliceIdentity>* ParallelSeriesReader<TPixel>::earlierLook(std::size_t index) {
  if (index < identities_.size()) {
    return &identities_[index];
  }
  if (index == 0) {
    return &ends_[0];
  }
  return index + 1 == names_.size() ? &ends_[1] : nullptr;
}

template <typename TPixel>
typename ParallelSeriesReader<TPixel>::SliceReader::Pointer
ParallelSeriesReader<TPixel>::readHeader(
    std::size_t index, const std::function<void(const itk::ImageIOBase*)>& beforeHeader,
    std::optional<SliceIdentity>& identity) {
  const std::string name = names_[index];
  const auto reader = SliceReader::New();
  reader->SetFileName(name);
  // A slice is known by what it was when it was first looked at; a slice
  // that changed since is refused, before a handler mixes two versions.
  identity = refuseUnlessRegular(name);
  if (std::optional<SliceIdentity>* const before = earlierLook(index)) {
    if (*before) {
      refuseUnlessSame(name, *before, identity);
    } else {
      *before = identity;
    }
  }
  // The handler is looked up here, as the file reader looks it up, to be
  // known before it reads the header. Where none is found the file reader
  // looks again, and fails in the library's words.
  const auto io = handlerForReading(name);
  if (!io) {
    refuseIfOutOfDescriptors(name);
  }
  beforeHeader(io.GetPointer());
  if (io) {
    reader->SetImageIO(io);
  }
  try {
    reader->UpdateOutputInformation();
  } catch (itk::ExceptionObject& error) {
    refuseIfOutOfDescriptors(name);
    explainLookupFailure(error, name);
    nameSlice(error, name);
    throw;
  }
  return reader;
}

template <typename TPixel> void ParallelSeriesReader<TPixel>::readSliceBySlice() {
  Volume* const output = this->GetOutput();
  const typename Volume::RegionType requested = output->GetRequestedRegion();
  const unsigned along = m_NumberOfDimensionsInImage;
  // What each slice gives: its part of the piece asked for, in its own
  // coordinates (a slice file that holds a volume gives the piece itself).
  typename Volume::RegionType sliceRegion = requested;
  if (along < 3) {
    sliceRegion.SetIndex(along, 0);
    sliceRegion.SetSize(along, 1);
  }
  output->SetBufferedRegion(requested);
  allocate();
  const std::size_t files = names_.size();
  // Every piece reads the headers of its slices: each slice is known by
  // what it was at the first.
  if (identities_.size() != files) {
    identities_.assign(files, std::nullopt);
  }
  const bool everySlice = keepsSliceMetaData_ && !readsAPart_ && !sliceHeadersRead_;
  if (everySlice) {
    startSliceHeaders();
  }
  failedSlice_.reset();
  for (std::size_t i = 0; i < files; ++i) {
    typename Volume::RegionType planes = requested;
    if (along < 3) {
      planes.SetIndex(along, static_cast<itk::IndexValueType>(i));
      planes.SetSize(along, 1);
    }
    const bool inside = requested.IsInside(planes.GetIndex());
    if (!inside && !everySlice) {
      continue;
    }
    // The slice a failure came from, for the agreement of several readers.
    failedSlice_ = i;
    std::optional<SliceIdentity> identity;
    const typename SliceReader::Pointer reader = readHeader(
        i, [](const itk::ImageIOBase*) {}, identity);
    if (everySlice) {
      keepSliceHeader(*reader);
    }
    notePosition(i, *reader);
    if (inside) {
      checkSize(*reader, i);
      reader->GetOutput()->SetRequestedRegion(sliceRegion);
      namingSlice(names_[i], [&] { reader->Update(); });
      itk::ImageAlgorithm::Copy(reader->GetOutput(), output, sliceRegion, planes);
      refuseIfChanged(names_[i], identity);
      if (const auto range = rangeRead(*reader->GetImageIO())) {
        noteRange(i, *range);
      }
    }
  }
  failedSlice_.reset();
  sliceHeadersRead_ = sliceHeadersRead_ || everySlice;
  if (requested.GetUpperIndex() == output->GetLargestPossibleRegion().GetUpperIndex()) {
    endVolume();
  }
}

template <typename TPixel> void ParallelSeriesReader<TPixel>::GenerateData() {
  failedSlice_.reset();
  Volume* const output = this->GetOutput();
  const typename Volume::RegionType requested = output->GetRequestedRegion();
  const typename Volume::RegionType largest = output->GetLargestPossibleRegion();
  if (m_NumberOfDimensionsInImage != 2 || requested.GetSize(0) != largest.GetSize(0) ||
      requested.GetSize(1) != largest.GetSize(1)) {
    discardPrefetch();
    readSliceBySlice();
    return;
  }
  const std::unique_ptr<Prefetch> ahead = std::move(prefetch_);
  if (ahead) {
    ahead->jobs.wait();
  }
  output->SetBufferedRegion(requested);
  if (ahead && ahead->region == requested && !ahead->failed) {
    // Read while the slab before it was written.
    output->SetPixelContainer(ahead->planes);
  } else {
    // A piece that failed read ahead is read again here, so that its
    // failure is found, worded and reported as on this thread.
    allocate();
    readPlanes(requested, output->GetBufferPointer(), failedSlice_);
  }
  const auto end = static_cast<std::size_t>(requested.GetIndex(2) + requested.GetSize(2));
  if (end == names_.size()) {
    progress_.reset();
    endVolume();
  }
}

template <typename TPixel>
void ParallelSeriesReader<TPixel>::ReadAhead(const typename Volume::RegionType& next) {
  discardPrefetch();
  // One thread reads alone; a part reads none ahead. A series whose pass
  // over every header (for the meta-data) failed fails at the piece of that
  // header: the pieces before it are not read twice, ahead and again.
  const auto& largest = this->GetOutput()->GetLargestPossibleRegion();
  const bool headersPending = keepsSliceMetaData_ ? !sliceHeadersRead_ : !firstDecodeDone_;
  if (readsAPart_ || headersPending || workerThreads() < 2 || m_NumberOfDimensionsInImage != 2 ||
      next.GetSize(0) != largest.GetSize(0) || next.GetSize(1) != largest.GetSize(1) ||
      !largest.IsInside(next)) {
    return;
  }
  auto prefetch = std::make_unique<Prefetch>();
  prefetch->region = next;
  prefetch->planes = Volume::PixelContainer::New();
  try {
    prefetch->planes->Reserve(next.GetNumberOfPixels());
  } catch (...) {
    // ITK's container words a failed allocation as its own exception. The
    // slab is read when asked for, in the memory the slab before it leaves.
    return;
  }
  Prefetch& job = *prefetch;
  job.jobs.add([this, &job] {
    try {
      std::optional<std::size_t> failedSlice;
      readPlanes(job.region, job.planes->GetBufferPointer(), failedSlice);
    } catch (...) {
      job.failed = true;
    }
  });
  prefetch_ = std::move(prefetch);
}

template <typename TPixel> void ParallelSeriesReader<TPixel>::discardPrefetch() {
  if (prefetch_) {
    prefetch_->jobs.wait();
    prefetch_.reset();
  }
}

template <typename TPixel>
void ParallelSeriesReader<TPixel>::readPlanes(const typename Volume::RegionType& requested,
                                              TPixel* const planes,
                                              std::optional<std::size_t>& failed) {
  const typename Volume::RegionType largest = this->GetOutput()->GetLargestPossibleRegion();
  const auto first = static_cast<std::size_t>(requested.GetIndex(2));
  const std::size_t count = requested.GetSize(2);
  const std::size_t planePixels = largest.GetSize(0) * largest.GetSize(1);
  if (!progress_) {
    progress_ = std::make_unique<ProgressLine>(names_.size(), planePixels * sizeof(TPixel));
  }
  // What each slice of the piece was at its header, and the values read:
  // noted once the whole piece is read, as a piece read ahead that failed
  // is read again.
  std::vector<typename SliceReader::Pointer> readers(count);
  std::vector<std::optional<SliceIdentity>> identities(count);
  std::vector<std::optional<ValueRange>> ranges(count);
  std::vector<std::exception_ptr> failures(count);
  std::atomic<std::size_t> firstFailure{count};
  std::atomic<std::size_t> decoded{0};
  SliceDecoders decoders([&](std::size_t k) {
    // After a failure later slices are skipped, but every earlier one is
    // decoded, so that the first failure in list order is the one reported.
    if (k < firstFailure.load()) {
      try {
        const std::string name = names_[first + k];
        namingSlice(name, [&] {
          decodeInto(*readers[k], planes + k * planePixels, planePixels, !firstDecodeDone_);
        });
        refuseIfChanged(name, identities[k]);
        ranges[k] = rangeRead(*readers[k]->GetImageIO());
      } catch (...) {
        failures[k] = std::current_exception();
        try {
          refuseIfOutOfDescriptors(names_[first + k]);
        } catch (...) {
          failures[k] = std::current_exception();
        }
        std::size_t seen = firstFailure.load();
        while (k < seen && !firstFailure.compare_exchange_weak(seen, k)) {
        }
      }
    }
    readers[k] = nullptr;
    decoded.fetch_add(1);
  });
  const auto showProgress = [&] { progress_->show(first + decoded.load()); };
  const unsigned threads = workerThreads();
  // Decodes every slice whose header is read: on the workers where each of
  // them allows it, on this thread alone otherwise.
  std::size_t headersRead = 0;
  const auto decodeHeaded = [&] {
    const bool alone =
        threads == 1 ||
        std::any_of(readers.begin() + static_cast<std::ptrdiff_t>(decoders.published()),
                    readers.begin() + static_cast<std::ptrdiff_t>(headersRead),
                    [](const typename SliceReader::Pointer& reader) {
                      return decodingOf(*reader->GetImageIO()) == Decoding::alone;
                    });
    if (alone) {
      decoders.finish(showProgress);
    } else {
      decoders.start(std::min<std::size_t>(threads - 1, headersRead - decoders.published()));
    }
    decoders.publish(headersRead);
    decoders.finish(showProgress);
  };
  // A slice read up to its header holds its handler, and some handlers its
  // file too, until it is decoded: so many at most, whatever the slab holds.
  const std::size_t mostHeaded = 2 * std::size_t{threads} + 8;

  // Where the meta-data of every slice is kept, the first piece reads every
  // header, as the library's reader does, and so does a later one where a
  // header failed on the way; otherwise each piece reads its own.
  const bool everySlice = keepsSliceMetaData_ && !readsAPart_ && !sliceHeadersRead_;
  if (everySlice) {
    startSliceHeaders();
  }
  const std::size_t end = everySlice ? names_.size() : first + count;
  std::exception_ptr headerFailure;
  std::size_t headerFailureAt = 0;
  // The handler of the slices that the workers decode while headers are read.
  std::string overlapped;
  for (std::size_t i = everySlice ? 0 : first; i < end; ++i) {
    const bool inPiece = i >= first && i < first + count;
    typename SliceReader::Pointer reader;
    std::optional<SliceIdentity> identity;
    try {
      reader = readHeader(
          i,
          [&](const itk::ImageIOBase* io) {
            // Another handler reads a header only while no worker decodes.
            if (decoders.running() && (io == nullptr || overlapped != io->GetNameOfClass())) {
              decoders.finish(showProgress);
            }
          },
          identity);
      if (inPiece) {
        checkSize(*reader, i);
      }
      if (everySlice) {
        keepSliceHeader(*reader);
      }
      notePosition(i, *reader);
    } catch (...) {
      // Reported once the slices before it are decoded: the library's
      // reader reads each slice whole before the next header.
      headerFailure = std::current_exception();
      headerFailureAt = i;
      break;
    }
    if (inPiece) {
      const std::size_t k = headersRead++;
      const bool overlaps = decodingOf(*reader->GetImageIO()) == Decoding::whileHeadersAreRead;
      // Whoever decodes the slice drops the last reference to its reader.
      readers[k] = std::move(reader);
      identities[k] = identity;
      if (!firstDecodeDone_) {
        // The library creates some of its globals on the first pipeline
        // update, unguarded: the first slice goes through the pipeline here,
        // before any worker starts.
        decoders.publish(k + 1);
        decoders.finish(showProgress);
        firstDecodeDone_ = true;
        if (failures[k]) {
          failed = first + k;
          std::rethrow_exception(failures[k]);
        }
      } else if (decoders.running() && overlaps) {
        decoders.publish(k + 1);
      } else if (decoders.running()) {
        // A slice of the same handler that must be decoded alone: it and
        // every later one wait for the end of the headers.
        decoders.finish(showProgress);
      } else if (threads > 1 && overlaps && decoders.published() == k) {
        overlapped = readers[k]->GetImageIO()->GetNameOfClass();
        decoders.publish(k + 1);
        decoders.start(std::min<std::size_t>(threads - 1, count - k));
      }
      // Held until decoded, whether or not published to the workers: a
      // header pass that runs ahead of slow workers decodes with them.
      while (headersRead - decoded.load() >= mostHeaded) {
        if (!decoders.decodeOne()) {
          decodeHeaded();
          break;
        }
        showProgress();
      }
    }
    showProgress();
  }

  if (everySlice && !headerFailure) {
    sliceHeadersRead_ = true;
  }

  decodeHeaded();
  if (firstFailure.load() < count) {
    failed = first + firstFailure.load();
    std::rethrow_exception(failures[firstFailure.load()]);
  }
  // A header past this piece fails with the piece that holds it, where a
  // slice before it, of that piece, may fail first.
  if (headerFailure && headerFailureAt < first + count) {
    failed = headerFailureAt;
    std::rethrow_exception(headerFailure);
  }
  for (std::size_t k = 0; k < count; ++k) {
    if (ranges[k]) {
      noteRange(first + k, *ranges[k]);
    }
  }
}

template class ParallelSeriesReader<std::uint8_t>;
template class ParallelSeriesReader<std::int8_t>;
template class ParallelSeriesReader<std::uint16_t>;
template class ParallelSeriesReader<std::int16_t>;
template class ParallelSeriesReader<std::uint32_t>;
template class ParallelSeriesReader<std::int32_t>;
template class ParallelSeriesReader<float>;
template class ParallelSeriesReader<double>;

} // namespace lamello
