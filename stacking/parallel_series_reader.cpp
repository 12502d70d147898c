#include "parallel_series_reader.h"

#include "itkImageIOFactory.h"
#include "itkMultiThreaderBase.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace lamello {
namespace {

// How the slices of a handler are decoded.
enum class Decoding {
  // On the workers, while the calling thread reads the headers after them.
  whileHeadersAreRead,
  // On the workers once every header is read: GDCM's header read sets a
  // global of its library that its decoding reads, and the TIFF handler
  // (which LSM's is) swaps the TIFF library's error handler while it looks
  // at a file.
  afterHeaders,
  // On one thread: NIfTI (a static string in its header read), VTK and
  // Stimulate (they switch the locale), NRRD (a global floating-point flag)
  // and HDF5 (locked inside).
  alone,
};

Decoding decodingOf(const itk::ImageIOBase& io) {
  static const std::set<std::string> alone = {"NiftiImageIO", "VTKImageIO", "StimulateImageIO",
                                              "NrrdImageIO", "HDF5ImageIO"};
  static const std::set<std::string> afterHeaders = {"GDCMImageIO", "TIFFImageIO", "LSMImageIO"};
  const std::string name = io.GetNameOfClass();
  if (alone.count(name) != 0) {
    return Decoding::alone;
  }
  return afterHeaders.count(name) != 0 ? Decoding::afterHeaders : Decoding::whileHeadersAreRead;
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

// Workers that decode the slices of a piece, each once and in list order,
// as far as they are published.
class ParallelSeriesReader::Decoders {
public:
  explicit Decoders(std::function<void(std::size_t)> decode) : decode_(std::move(decode)) {}
  ~Decoders() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      published_ = next_;
    }
    wake_.notify_all();
    join();
  }
  Decoders(const Decoders&) = delete;
  Decoders& operator=(const Decoders&) = delete;

  bool running() const { return !threads_.empty(); }
  // Written by the calling thread only.
  std::size_t published() const { return published_; }

  // Lets the workers take the slices below `end`.
  void publish(std::size_t end) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      published_ = end;
    }
    wake_.notify_all();
  }
  // Starts workers until there are `count`.
  void start(std::size_t count) {
    while (threads_.size() < count) {
      threads_.emplace_back([this] {
        while (const auto k = claim()) {
          decode_(*k);
        }
      });
    }
  }
  // Decodes on the calling thread too what is published and not taken, and
  // waits for the workers to finish theirs; `afterEach` runs on the calling
  // thread after each of its slices.
  void finish(const std::function<void()>& afterEach) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    wake_.notify_all();
    while (const auto k = claim()) {
      decode_(*k);
      afterEach();
    }
    join();
    closed_ = false;
  }

private:
  // The next slice, once it is published; none once they are all taken and
  // no more will come.
  std::optional<std::size_t> claim() {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return next_ < published_ || closed_; });
    if (next_ < published_) {
      return next_++;
    }
    return std::nullopt;
  }
  void join() {
    for (std::thread& thread : threads_) {
      thread.join();
    }
    threads_.clear();
  }

  std::function<void(std::size_t)> decode_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::size_t next_ = 0;
  std::size_t published_ = 0;
  bool closed_ = false;
  std::vector<std::thread> threads_;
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

ParallelSeriesReader::SliceReader::Pointer
ParallelSeriesReader::readHeader(std::size_t index,
                                 const std::function<void(const itk::ImageIOBase*)>& beforeHeader) {
  const auto reader = SliceReader::New();
  reader->SetFileName(m_FileNames[index]);
  // The handler is looked up here, as the file reader looks it up, to be
  // known before it reads the header. Where none is found the file reader
  // looks again, and fails in the library's words.
  const auto io =
      itk::ImageIOFactory::CreateImageIO(m_FileNames[index].c_str(), itk::IOFileModeEnum::ReadMode);
  beforeHeader(io.GetPointer());
  if (io) {
    reader->SetImageIO(io);
  }
  reader->UpdateOutputInformation();
  return reader;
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
  const std::size_t count = requested.GetSize(2);
  output->SetBufferedRegion(requested);
  output->Allocate();
  const std::size_t planeBytes = largest.GetSize(0) * largest.GetSize(1);
  if (!progress_) {
    progress_ = std::make_unique<Progress>(m_FileNames.size(), planeBytes);
  }
  std::uint8_t* const planes = output->GetBufferPointer();
  std::vector<SliceReader::Pointer> readers(count);
  std::vector<std::exception_ptr> failures(count);
  std::atomic<std::size_t> firstFailure{count};
  std::atomic<std::size_t> decoded{0};
  Decoders decoders([&](std::size_t k) {
    // After a failure later slices are skipped, but every earlier one is
    // decoded, so that the first failure in list order is the one reported.
    if (k < firstFailure.load()) {
      try {
        decodeInto(*readers[k], planes + k * planeBytes, planeBytes, !firstDecodeDone_);
      } catch (...) {
        failures[k] = std::current_exception();
        std::size_t seen = firstFailure.load();
        while (k < seen && !firstFailure.compare_exchange_weak(seen, k)) {
        }
      }
    }
    readers[k] = nullptr;
    decoded.fetch_add(1);
  });
  const auto showProgress = [&] { progress_->show(first + decoded.load()); };
  const unsigned threads = threadCount();

  // The first piece reads every header, for the meta-data of every slice,
  // as the library's reader does.
  const bool everySlice = first == 0;
  if (everySlice) {
    for (DictionaryRawPointer dictionary : m_MetaDataDictionaryArray) {
      delete dictionary;
    }
    m_MetaDataDictionaryArray.clear();
  }
  const std::size_t end = everySlice ? m_FileNames.size() : first + count;
  std::size_t headersRead = 0;
  std::exception_ptr headerFailure;
  // The handler of the slices that the workers decode while headers are read.
  std::string overlapped;
  for (std::size_t i = first; i < end; ++i) {
    SliceReader::Pointer reader;
    try {
      reader = readHeader(i, [&](const itk::ImageIOBase* io) {
        // Another handler reads a header only while no worker decodes.
        if (decoders.running() && (io == nullptr || overlapped != io->GetNameOfClass())) {
          decoders.finish(showProgress);
        }
      });
      if (i < first + count) {
        checkSize(*reader, i);
      }
      if (everySlice) {
        m_MetaDataDictionaryArray.push_back(
            new DictionaryType(reader->GetImageIO()->GetMetaDataDictionary()));
      }
    } catch (...) {
      // Reported once the slices before it are decoded: the library's
      // reader reads each slice whole before the next header.
      headerFailure = std::current_exception();
      break;
    }
    if (i < first + count) {
      const std::size_t k = headersRead++;
      const std::string handler = reader->GetImageIO()->GetNameOfClass();
      const bool overlaps = decodingOf(*reader->GetImageIO()) == Decoding::whileHeadersAreRead;
      // Whoever decodes the slice drops the last reference to its reader.
      readers[k] = std::move(reader);
      if (!firstDecodeDone_) {
        // The library creates some of its globals on the first pipeline
        // update, unguarded: the first slice goes through the pipeline here,
        // before any worker starts.
        decoders.publish(k + 1);
        decoders.finish(showProgress);
        firstDecodeDone_ = true;
        if (failures[k]) {
          std::rethrow_exception(failures[k]);
        }
      } else if (decoders.running()) {
        decoders.publish(k + 1);
      } else if (threads > 1 && overlaps && decoders.published() == k) {
        overlapped = handler;
        decoders.publish(k + 1);
        decoders.start(threads - 1);
      }
    }
    showProgress();
  }

  // The slices left are decoded on the workers where each of them allows
  // it, on this thread alone otherwise.
  const bool alone =
      threads == 1 ||
      std::any_of(readers.begin() + static_cast<std::ptrdiff_t>(decoders.published()),
                  readers.begin() + static_cast<std::ptrdiff_t>(headersRead),
                  [](const SliceReader::Pointer& reader) {
                    return decodingOf(*reader->GetImageIO()) == Decoding::alone;
                  });
  if (alone) {
    decoders.finish(showProgress);
  } else {
    decoders.start(std::min<std::size_t>(threads - 1, headersRead - decoders.published()));
  }
  decoders.publish(headersRead);
  decoders.finish(showProgress);
  if (firstFailure.load() < count) {
    std::rethrow_exception(failures[firstFailure.load()]);
  }
  if (headerFailure) {
    std::rethrow_exception(headerFailure);
  }
  if (first + count == m_FileNames.size()) {
    progress_.reset();
  }
}

} // namespace lamello
