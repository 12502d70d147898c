#pragma once

#include "common/slice_names.h"
#include "common/value_range.h"
#include "process/worker_pool.h"
#include "reading/progress_line.h"
#include "reading/series_record.h"
#include "reading/slice_files.h"

#include "itkImage.h"
#include "itkImageFileReader.h"
#include "itkImageSeriesReader.h"

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lamello {

// The library's series reader, with every slice read by the handler that
// lamello's lookup picks and the pixels of 2D slices decoded on a pool of
// threads straight into their planes. What it gives is what the library's
// reader gives: the output information (size, spacing, origin, direction,
// the slice spacing it derives from DICOM positions), the pixel conversion,
// the meta-data of every slice and the messages. The slices are taken in
// list order, each by lamello's pick: the reversed order and a handler set
// on the reader are not used (lamello sets neither), nor are the library's
// file names: the reader takes SliceNames. Slice headers are read in list
// order on the calling thread, each piece its own (the whole list with the
// first piece where the slices' meta-data is kept), and where the handler
// allows it the workers decode the slices whose headers are read meanwhile.
// The failure reported is that of the first failing slice in list order, as
// the library's reader, which reads slice after slice, reports it, whatever
// the thread count and scheduling.
template <typename TPixel>
class ParallelSeriesReader : public itk::ImageSeriesReader<itk::Image<TPixel, 3>> {
public:
  using Self = ParallelSeriesReader;
  using Volume = itk::Image<TPixel, 3>;
  using Superclass = itk::ImageSeriesReader<Volume>;
  using Pointer = itk::SmartPointer<Self>;
  using DictionaryArrayType = typename Superclass::DictionaryArrayType;
  itkFactorylessNewMacro(Self);

  // Reports speak of the library's class.
  const char* GetNameOfClass() const override { return "ImageSeriesReader"; }

  // The library's output information, from the headers of the first and
  // the last slice, with the third direction turned to where the slice
  // positions run, so that every plane sits where its slice says; the
  // planes stay in list order.
  void GenerateOutputInformation() override;

  void SetSliceNames(const SliceNames& names) {
    names_ = names;
    this->Modified();
  }
  const SliceNames& sliceNames() const { return names_; }

  // The meta-data of every slice, once the first piece is read. In place of
  // the library's, which warns that its own reading did not fill it.
  const DictionaryArrayType* GetMetaDataDictionaryArray() const {
    return &m_MetaDataDictionaryArray;
  }
  // Whether that meta-data is kept (by default, as the library keeps it): a
  // run that writes only the volume's keeps its memory flat in the slice
  // count without it, and reads each header once.
  void SetKeepsSliceMetaData(bool keeps) { keepsSliceMetaData_ = keeps; }

  // For a volume that several processes read a part of each: each piece
  // reads the headers of its own slices alone (not every header with the
  // first), and the warnings of the whole volume are left to endWarnings.
  void SetReadsAPart(bool part) { readsAPart_ = part; }
  // The values and positions of the slices read so far.
  const SeriesRecord& record() const { return record_; }
  // Prints the warnings of a whole volume, from the record of every part.
  void endWarnings(const SeriesRecord& whole);

  // Reads `next` (whole planes) on a worker, into planes of its own, while
  // the caller writes the piece read last; a piece asked for that is not the
  // one read ahead, or one whose read ahead failed, waits for it to end,
  // drops it and is read on the calling thread.
  void ReadAhead(const typename Volume::RegionType& next);

  // The slice, by its place in the list, that the failure of the last
  // piece read came from; none where it came from no one slice.
  std::optional<std::size_t> failedSlice() const { return failedSlice_; }

protected:
  ParallelSeriesReader();
  ~ParallelSeriesReader() override;
  void GenerateData() override;

private:
  using SliceReader = itk::ImageFileReader<Volume>;
  using Point = itk::Point<double, 3>;
  using DictionaryType = typename Superclass::DictionaryType;
  using DictionaryRawPointer = typename Superclass::DictionaryRawPointer;
  using Superclass::m_ForceOrthogonalDirection;
  using Superclass::m_MetaDataDictionaryArray;
  using Superclass::m_NumberOfDimensionsInImage;
  using Superclass::m_SpacingDefined;
  using Superclass::m_SpacingWarningRelThreshold;
  // Reads the header of a slice, `identity` what the slice is now.
  // `beforeHeader` is called with its handler, once found, before the
  // handler reads anything but what it needs to say that it reads the file.
  typename SliceReader::Pointer
  readHeader(std::size_t index, const std::function<void(const itk::ImageIOBase*)>& beforeHeader,
             std::optional<SliceIdentity>& identity);
  // Where the identity of a slice whose header is read more than once is
  // kept: the first and the last slice's, and every slice's where headers
  // are read with every piece or with the meta-data; none otherwise.
  std::optional<SliceIdentity>* earlierLook(std::size_t index);
  // Decodes a slice into its plane: straight into it where its pixels need
  // no conversion, through the library's file reader (its pipeline)
  // otherwise or when asked.
  static void decodeInto(SliceReader& reader, TPixel* plane, std::size_t planePixels,
                         bool throughPipeline);
  // Slices with a side of 1, stacked along a dimension before the third, or
  // pieces narrower than whole planes: slice after slice, on this thread.
  void readSliceBySlice();
  // Reads the whole planes of `requested` into `planes`; a failure is
  // thrown, the slice it came from, if one, kept in `failed`.
  void readPlanes(const typename Volume::RegionType& requested, TPixel* planes,
                  std::optional<std::size_t>& failed);
  void discardPrefetch();
  // Refuses a slice whose size is not the first slice's.
  void checkSize(SliceReader& reader, std::size_t index);
  // Allocates the planes asked for, naming the volume when that fails.
  void allocate();
  // What the library's reader does with the slice positions: the deviation
  // from the volume's slice spacing in the meta-data of each slice that
  // deviates (as each is noted) and of the volume, and a warning.
  void notePosition(std::size_t index, SliceReader& reader);
  void checkSampling(const SeriesRecord& whole);
  // The meta-data of every slice, kept as the first piece reads each header:
  // none kept yet; one more.
  void startSliceHeaders();
  void keepSliceHeader(SliceReader& reader);
  // The warnings of a whole volume, once its last piece is read.
  void endVolume();
  // The range of the values of slice `index`, as its handler read them.
  static std::optional<ValueRange> rangeRead(const itk::ImageIOBase& io);
  void noteRange(std::size_t index, const ValueRange& range);
  // One line for the first slice whose values the cast to an integer type
  // changes.
  void warnOfValuesBeyondTheType(const SeriesRecord& whole) const;

  SliceNames names_;
  SeriesRecord record_;
  bool volumeWarned_ = false;
  // What the first and the last slice were when their headers were first
  // read, and every slice where headers are read more than once.
  std::array<std::optional<SliceIdentity>, 2> ends_;
  std::vector<std::optional<SliceIdentity>> identities_;

  std::optional<std::size_t> failedSlice_;
  struct Prefetch {
    typename Volume::RegionType region;
    typename Volume::PixelContainer::Pointer planes;
    bool failed = false;
    WorkerJobs jobs;
  };
  std::unique_ptr<Prefetch> prefetch_;
  bool readsAPart_ = false;
  bool keepsSliceMetaData_ = true;
  bool sliceHeadersRead_ = false;
  bool firstDecodeDone_ = false;
  std::unique_ptr<ProgressLine> progress_;
};

} // namespace lamello
