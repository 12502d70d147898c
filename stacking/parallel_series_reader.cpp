#include "parallel_series_reader.h"

#include "format_registration.h"
#include "slice_decoders.h"

#include "itkImageIOFactory.h"
#include "itkMultiThreaderBase.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace lamello {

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
    progress_ = std::make_unique<ProgressLine>(m_FileNames.size(), planeBytes);
  }
  std::uint8_t* const planes = output->GetBufferPointer();
  std::vector<SliceReader::Pointer> readers(count);
  std::vector<std::exception_ptr> failures(count);
  std::atomic<std::size_t> firstFailure{count};
  std::atomic<std::size_t> decoded{0};
  SliceDecoders decoders([&](std::size_t k) {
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
        overlapped = readers[k]->GetImageIO()->GetNameOfClass();
        decoders.publish(k + 1);
        decoders.start(std::min<std::size_t>(threads - 1, count - k));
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
