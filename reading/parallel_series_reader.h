#pragma once

#include "common/value_range.h"
#include "process/worker_pool.h"
#include "reading/progress_line.h"
#include "reading/slice_files.h"

#include "itkImage.h"
#include "itkImageFileReader.h"
#include "itkImageSeriesReader.h"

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
// on the reader are not used (lamello sets neither). Slice headers are read
// in list order on the calling thread, the whole list when the first piece
// is read, and where the handler allows it the workers decode the slices
// whose headers are read meanwhile. The failure reported is that of the
// first failing slice in list order, as the library's reader, which reads
// slice after slice, reports it, whatever the thread count and scheduling.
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

  // The meta-data of every slice, once the first piece is read. In place of
  // the library's, which warns that its own reading did not fill it.
  const DictionaryArrayType* GetMetaDataDictionaryArray() const {
    return &m_MetaDataDictionaryArray;
  }
  // Whether that meta-data is kept (by default, as the library keeps it): a
  // run that writes only the volume's keeps its memory flat in the slice
  // count without it.
  void SetKeepsSliceMetaData(bool keeps) { keepsSliceMetaData_ = keeps; }

  // For a volume that several processes read a part of each: each piece
  // reads the headers of its own slices alone (not every header with the
  // first), and the warnings of the whole volume are left to endWarnings.
  void SetReadsAPart(bool part) { readsAPart_ = part; }
  // The range of the values of each slice read so far, none for the others.
  const std::vector<std::optional<ValueRange>>& valueRanges() const { return ranges_; }
  // The position of each slice whose header a part read, none for the others.
  using Point = itk::Point<double, 3>;
  const std::vector<std::optional<Point>>& slicePositions() const { return positions_; }
  // Prints the warnings of a whole volume, with the range and the position
  // of every slice.
  void endWarnings(std::vector<std::optional<ValueRange>> ranges,
                   const std::vector<Point>& positions);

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
  using DictionaryType = typename Superclass::DictionaryType;
  using DictionaryRawPointer = typename Superclass::DictionaryRawPointer;
  using Superclass::m_FileNames;
  using Superclass::m_ForceOrthogonalDirection;
  using Superclass::m_MetaDataDictionaryArray;
  using Superclass::m_NumberOfDimensionsInImage;
  using Superclass::m_SpacingDefined;
  using Superclass::m_SpacingWarningRelThreshold;
  // Reads the header of a slice. `beforeHeader` is called with its handler,
  // once found, before the handler reads anything but what it needs to say
  // that it reads the file.
  typename SliceReader::Pointer
  readHeader(std::size_t index, const std::function<void(const itk::ImageIOBase*)>& beforeHeader);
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
  // deviates and of the volume, and a warning.
  void checkSampling(const std::vector<Point>& origins);
  // The meta-data of every slice, kept as the first piece reads each header:
  // none kept yet; one more; all kept, with the sampling checked.
  void startSliceHeaders();
  void keepSliceHeader(SliceReader& reader, std::vector<Point>& origins);
  void endSliceHeaders(const std::vector<Point>& origins);
  // The warnings of a whole volume, once its last piece is read.
  void endVolume();
  // Keeps the range of the values of slice `index`, as its handler read them.
  void noteRange(std::size_t index, const itk::ImageIOBase& io);
  // One line for the first slice whose values the cast to an integer type
  // changes.
  void warnOfValuesBeyondTheType() const;

  std::vector<std::optional<ValueRange>> ranges_;
  // What each slice was when its header was first read.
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
  std::vector<std::optional<Point>> positions_;
  bool sliceHeadersRead_ = false;
  bool firstDecodeDone_ = false;
  std::unique_ptr<ProgressLine> progress_;
};

} // namespace lamello
