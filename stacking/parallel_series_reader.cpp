#include "parallel_series_reader.h"

#include "itkMultiThreaderBase.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace lamello {
namespace {

// Handlers whose decoding touches process-wide state: NIfTI (a static
// string in its header read), VTK and Stimulate (they switch the locale),
// NRRD (a global floating-point flag) and HDF5 (locked inside). A series
// read by any of them is decoded on one thread.
bool decodesAlone(const char* handler) {
  static const std::set<std::string> alone = {"NiftiImageIO", "VTKImageIO", "StimulateImageIO",
                                              "NrrdImageIO", "HDF5ImageIO"};
  return alone.count(handler) != 0;
}

} // namespace

// One self-overwriting line on standard error, when it is a terminal.
class ParallelSeriesReader::Progress {
public:
  Progress(std::size_t total, std::size_t sliceBytes)
      : shown_(::isatty(STDERR_FILENO) == 1), total_(total), sliceBytes_(sliceBytes),
        start_(std::chrono::steady_clock::now()), last_(start_) {}
  ~Progress() {
    if (shown_ && drawn_) {
      std::fputs("\r\033[K", stderr);
      std::fflush(stderr);
    }
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Called on the calling thread only.
  void show(std::size_t done) {
    const auto now = std::chrono::steady_clock::now();
    if (!shown_ || now - last_ < std::chrono::milliseconds(200)) {
      return;
    }
    last_ = now;
    drawn_ = true;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    std::fprintf(stderr, "\r\033[Klamello: %zu of %zu slices read, %.1f MB/s", done, total_,
                 seconds > 0 ? double(done) * double(sliceBytes_) / seconds / 1e6 : 0.0);
    std::fflush(stderr);
  }

private:
  bool shown_;
  bool drawn_ = false;
  std::size_t total_;
  std::size_t sliceBytes_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
};

ParallelSeriesReader::ParallelSeriesReader() = default;
ParallelSeriesReader::~ParallelSeriesReader() = default;

unsigned ParallelSeriesReader::threadCount() {
  return std::max(1u, itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads());
}

void ParallelSeriesReader::checkSize(SliceReader& reader, std::size_t index) {
  const auto size = reader.GetOutput()->GetLargestPossibleRegion().GetSize();
  VolumeImage::SizeType expected = this->GetOutput()->GetLargestPossibleRegion().GetSize();
  expected[2] = 1;
  if (size != expected) {
    // In the words of the library's own series reader.
    itkExceptionMacro(<< "Size mismatch! The size of  " << m_FileNames[index] << " is " << size
                      << " and does not match the required size " << expected << " from file "
                      << m_FileNames[0]);
  }
}

void ParallelSeriesReader::decodeInto(SliceReader& reader, std::uint8_t* plane,
                                      std::size_t planeBytes, bool throughPipeline) {
  itk::ImageIOBase& io = *reader.GetImageIO();
  // What the file reader itself does when the pixels need no conversion:
  // the handler reads the whole slice into the buffer it is given.
  if (!throughPipeline && io.GetComponentType() == itk::IOComponentEnum::UCHAR &&
      io.GetNumberOfComponents() == 1 && io.GetPixelType() == itk::IOPixelEnum::SCALAR) {
    itk::ImageIORegion region(io.GetNumberOfDimensions());
    for (unsigned d = 0; d < io.GetNumberOfDimensions(); ++d) {
      region.SetIndex(d, 0);
      region.SetSize(d, io.GetDimensions(d));
    }
    io.SetFileName(reader.GetFileName());
    io.SetIORegion(region);
    io.Read(plane);
    return;
  }
  reader.Update();
  std::memcpy(plane, reader.GetOutput()->GetBufferPointer(), planeBytes);
}

ParallelSeriesReader::Headers ParallelSeriesReader::readHeaders(std::size_t first,
                                                                std::size_t count) {
  // The first piece reads every header, for the meta-data of every slice,
  // as the library's reader does.
  const bool everySlice = first == 0;
  if (everySlice) {
    for (DictionaryRawPointer dictionary : m_MetaDataDictionaryArray) {
      delete dictionary;
    }
    m_MetaDataDictionaryArray.clear();
  }
  Headers headers;
  const std::size_t end = everySlice ? m_FileNames.size() : first + count;
  for (std::size_t i = first; i < end; ++i) {
    try {
      const auto reader = SliceReader::New();
      reader->SetFileName(m_FileNames[i]);
      reader->UpdateOutputInformation();
      if (i < first + count) {
        checkSize(*reader, i);
        headers.readers.push_back(reader);
      }
      if (everySlice) {
        m_MetaDataDictionaryArray.push_back(
            new DictionaryType(reader->GetImageIO()->GetMetaDataDictionary()));
      }
    } catch (...) {
      // Reported once the slices before it are decoded: the library's
      // reader reads each slice whole before the next header.
      headers.failure = std::current_exception();
      break;
    }
  }
  return headers;
}

void ParallelSeriesReader::GenerateData() {
  VolumeImage* const output = this->GetOutput();
  const VolumeImage::RegionType requested = output->GetRequestedRegion();
  const VolumeImage::RegionType largest = output->GetLargestPossibleRegion();
  // Volumes in files of their own, a reversed list, a chosen handler or a
  // piece narrower than whole planes: the library's reader does it.
  if (m_NumberOfDimensionsInImage != 2 || m_ReverseOrder || m_ImageIO ||
      requested.GetSize(0) != largest.GetSize(0) || requested.GetSize(1) != largest.GetSize(1) ||
      largest.GetSize(2) != m_FileNames.size()) {
    Superclass::GenerateData();
    return;
  }
  const auto first = static_cast<std::size_t>(requested.GetIndex(2));
  Headers headers = readHeaders(first, requested.GetSize(2));
  std::vector<SliceReader::Pointer>& readers = headers.readers;
  const std::size_t count = readers.size();
  output->SetBufferedRegion(requested);
  output->Allocate();
  bool alone = threadCount() == 1;
  for (const auto& reader : readers) {
    alone = alone || decodesAlone(reader->GetImageIO()->GetNameOfClass());
  }

  const std::size_t planeBytes = largest.GetSize(0) * largest.GetSize(1);
  if (!progress_) {
    progress_ = std::make_unique<Progress>(m_FileNames.size(), planeBytes);
  }
  std::uint8_t* const planes = output->GetBufferPointer();
  std::vector<std::exception_ptr> failures(count);
  const auto decode = [&](std::size_t k) {
    try {
      decodeInto(*readers[k], planes + k * planeBytes, planeBytes, !firstDecodeDone_);
    } catch (...) {
      failures[k] = std::current_exception();
    }
    readers[k] = nullptr;
  };

  std::size_t next = 0;
  // The library creates some of its globals on the first pipeline update,
  // unguarded: the first slice goes through the pipeline here, before any
  // worker starts.
  while (next < count && (alone || !firstDecodeDone_)) {
    decode(next);
    firstDecodeDone_ = true;
    if (failures[next]) {
      std::rethrow_exception(failures[next]);
    }
    progress_->show(first + ++next);
  }
  // Slices are claimed in list order; after a failure later ones are
  // skipped, but every earlier one is decoded, so that the first failure in
  // list order is the one reported.
  std::atomic<std::size_t> claimed{next};
  std::atomic<std::size_t> done{next};
  std::atomic<std::size_t> firstFailure{count};
  const auto work = [&](bool showing) {
    for (std::size_t k; (k = claimed.fetch_add(1)) < count;) {
      if (k < firstFailure.load()) {
        decode(k);
      }
      if (failures[k]) {
        std::size_t seen = firstFailure.load();
        while (k < seen && !firstFailure.compare_exchange_weak(seen, k)) {
        }
      }
      const std::size_t decoded = done.fetch_add(1) + 1;
      if (showing) {
        progress_->show(first + decoded);
      }
    }
  };
  std::vector<std::thread> pool;
  const std::size_t workers = next < count ? std::min<std::size_t>(threadCount(), count - next) : 0;
  for (std::size_t w = 1; w < workers; ++w) {
    pool.emplace_back(work, false);
  }
  work(true); // the calling thread works too, and shows the progress
  for (std::thread& worker : pool) {
    worker.join();
  }
  if (firstFailure.load() < count) {
    std::rethrow_exception(failures[firstFailure.load()]);
  }
  if (headers.failure) {
    std::rethrow_exception(headers.failure);
  }
  if (first + count == m_FileNames.size()) {
    progress_.reset();
  }
}

} // namespace lamello
