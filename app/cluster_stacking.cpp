#include "app/cluster_stacking.h"

#include "app/failure_report.h"
#include "app/volume_slabs.h"
#include "commit/safe_output.h"
#include "common/refusals.h"
#include "process/warning_watch.h"
#include "reading/parallel_series_reader.h"
#include "reading/value_mapping.h"
#include "registry/format_registration.h"
#include "registry/handler_lookup.h"
#include "writing/slab_output.h"

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <optional>

namespace lamello {
namespace {

// The place in the list of a rank's first failure: its slice, or past every
// slice for one that no slice caused; none for a rank that did not fail.
constexpr std::uint64_t noFailure = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t noSlice = noFailure - 1;

// The outputs whose planes lie at known offsets of their data file.
constexpr char partOutputs[] = ".nrrd .nhdr .mha .mhd .nii .hdr/.img .gipl .spr .pic";

// What ITK's file writer tells a handler of the volume before it writes.
template <typename TPixel>
void describeVolume(itk::ImageIOBase& io, const itk::Image<TPixel, 3>& volume,
                    const std::string& fileName) {
  io.SetNumberOfDimensions(3);
  const auto& size = volume.GetLargestPossibleRegion().GetSize();
  for (unsigned i = 0; i < 3; ++i) {
    io.SetDimensions(i, size[i]);
    io.SetSpacing(i, volume.GetSpacing()[i]);
    io.SetOrigin(i, volume.GetOrigin()[i]);
    std::vector<double> axis(3);
    for (unsigned j = 0; j < 3; ++j) {
      axis[j] = volume.GetDirection()[j][i];
    }
    io.SetDirection(i, axis);
  }
  io.SetUseCompression(false);
  io.SetMetaDataDictionary(volume.GetMetaDataDictionary());
  io.SetPixelTypeInfo(static_cast<const TPixel*>(nullptr));
  io.SetFileName(fileName);
}

// The slabs rank `rank` of `ranks` writes: slab k goes to rank k * ranks /
// count, so that rank 0, which writes the header, has the first.
std::pair<std::size_t, std::size_t> slabsOfRank(std::size_t count, int rank, int ranks) {
  const auto first = [&](int r) {
    return (static_cast<std::size_t>(r) * count + static_cast<std::size_t>(ranks) - 1) /
           static_cast<std::size_t>(ranks);
  };
  return {first(rank), first(rank + 1)};
}

std::string encode(const PlanesStart& start) {
  return std::to_string(start.offset) + "/" + start.dataFile.substr(start.dataFile.rfind('/') + 1);
}

PlanesStart decode(const std::string& text, const std::string& folder) {
  const auto slash = text.find('/');
  return {folder + text.substr(slash + 1), std::stoull(text.substr(0, slash))};
}

// The report of a rank's failure, the staged files named as the user named
// the output; rank 0 also tells of a failed write its libraries hid.
std::string reportOf(std::exception_ptr failure, const std::string& folder,
                     const std::string& outputName, const SafeOutput* output) {
  try {
    std::rethrow_exception(failure);
  } catch (itk::ExceptionObject& error) {
    if (output != nullptr) {
      output->describeFailure(error);
    }
    std::string description = error.GetDescription() ? error.GetDescription() : "";
    const std::string shown = outputName.substr(0, outputName.rfind('/') + 1);
    for (auto at = folder.empty() ? std::string::npos : description.find(folder);
         at != std::string::npos; at = description.find(folder, at + shown.size())) {
      description.replace(at, folder.size(), shown);
    }
    error.SetDescription(description);
  } catch (...) {
  }
  return failureReport(failure);
}

// One rank's run. `attempt` keeps the first failure; every collective call is
// made whatever failed, so that no rank waits for one that gave up.
template <typename TPixel>
int stackOnRanks(const RankGroup& group, const std::vector<std::string>& fileNames,
                 const std::string& outputName, ValueMap map) {
  std::exception_ptr failure;
  std::uint64_t failedAt = noFailure;
  const bool mapped = map.kind != ValueMap::Kind::cast;
  const auto reader = ParallelSeriesReader<TPixel>::New();
  const auto mappedReader = ParallelSeriesReader<double>::New();
  const auto mapping = ValueMappingFilter<TPixel>::New();
  // The warnings of the whole volume are rank 0's, once every rank has read
  // its part.
  reader->SetWarnsAtEnd(false);
  mappedReader->SetWarnsAtEnd(false);
  if (!group.leads()) {
    itk::Object::GlobalWarningDisplayOff();
    countWarningsOnly();
  }
  const auto attempt = [&](auto&& step) {
    if (failure) {
      return;
    }
    try {
      step();
    } catch (...) {
      failure = std::current_exception();
      const auto slice = mapped ? mappedReader->failedSlice() : reader->failedSlice();
      failedAt = slice ? *slice : noSlice;
    }
  };

  std::optional<SafeOutput> output;
  std::string folder;
  if (group.leads()) {
    attempt([&] {
      output.emplace(outputName);
      folder = output->sharedStagedFolder();
      if (folder.empty()) {
        throw OneLineRefusal("\"" + outputName + "\" is not a regular file: with " +
                             std::to_string(group.size()) +
                             " ranks lamello-mpi writes regular files only");
      }
    });
  }
  group.broadcast(folder);
  const bool staged = !folder.empty();
  const std::string baseName = outputName.substr(outputName.rfind('/') + 1);
  const std::string fileName = group.leads() && staged ? output->stagedName() : folder + baseName;

  itk::ImageSource<itk::Image<TPixel, 3>>* source = reader.GetPointer();
  itk::ImageIOBase::Pointer io;
  PartWriter* part = nullptr;
  std::vector<itk::ImageRegion<3>> slabs;
  if (staged) {
    attempt([&] {
      if (mapped) {
        mappedReader->SetFileNames(fileNames);
        mapping->SetInput(mappedReader->GetOutput());
        source = mapping.GetPointer();
      } else {
        reader->SetFileNames(fileNames);
      }
      io = handlerForWriting(fileName);
      if (io) {
        checkWritesType(*io, itk::ImageIOBase::MapPixelType<TPixel>::CType, outputName);
      }
      source->UpdateOutputInformation();
      const auto& volume = *source->GetOutput();
      const auto largest = volume.GetLargestPossibleRegion();
      if (io) {
        const auto size = largest.GetSize();
        checkHeaderHolds(*io, {size[0], size[1], size[2]}, fileName);
        describeVolume(*io, volume, fileName);
        part = dynamic_cast<PartWriter*>(io.GetPointer());
      }
      if (part == nullptr || !part->writesPlanesAtOffsets()) {
        throw OneLineRefusal("\"" + outputName + "\": with " + std::to_string(group.size()) +
                             " ranks lamello-mpi writes " + partOutputs + " only");
      }
      // Every rank gets a slab where there are planes enough.
      const auto voxelBytes = sizeof(TPixel) + (mapped ? sizeof(double) : 0);
      const auto count = std::max<std::uint64_t>(
          slabCount(largest, voxelBytes),
          std::min<std::uint64_t>(largest.GetSize(2), static_cast<std::uint64_t>(group.size())));
      slabs = slabsOf(largest, static_cast<unsigned>(count));
    });
  }
  const auto range = slabsOfRank(slabs.size(), group.rank(), group.size());
  const std::size_t first = range.first;
  const std::size_t end = range.second;

  if (map.kind == ValueMap::Kind::minmax) {
    ValueMap window;
    window.low = std::numeric_limits<double>::infinity();
    window.high = -window.low;
    attempt([&] {
      window = windowOf(*mappedReader, {slabs.begin() + static_cast<std::ptrdiff_t>(first),
                                        slabs.begin() + static_cast<std::ptrdiff_t>(end)});
    });
    map.kind = ValueMap::Kind::window;
    map.low = group.lowest(window.low);
    map.high = group.highest(window.high);
  }
  if (mapped) {
    mapping->SetMap(map);
  }

  const auto writeSlab = [&](const itk::ImageRegion<3>& slab) {
    itk::Image<TPixel, 3>* const volume = source->GetOutput();
    volume->SetRequestedRegion(slab);
    volume->Update();
    itk::ImageIORegion region(3);
    for (unsigned d = 0; d < 3; ++d) {
      region.SetIndex(d, slab.GetIndex(d));
      region.SetSize(d, slab.GetSize(d));
    }
    io->SetIORegion(region);
    io->Write(volume->GetBufferPointer());
  };
  const auto planeOf = [&](std::size_t slab) {
    return slab < slabs.size() ? static_cast<std::uint64_t>(slabs[slab].GetIndex(2))
                               : static_cast<std::uint64_t>(
                                     slabs.empty() ? 0 : slabs.back().GetUpperIndex()[2] + 1);
  };
  // Rank 0 writes the header with its first slab, then tells the others
  // where the planes begin.
  std::string start;
  if (group.leads() && first < end) {
    attempt([&] {
      part->writeOnly(0, planeOf(end), std::nullopt);
      writeSlab(slabs[first]);
      start = encode(*part->planesStart());
    });
  }
  group.broadcast(start);
  attempt([&] {
    const std::size_t from = group.leads() ? first + 1 : first;
    if (from < end) {
      if (!group.leads()) {
        if (start.empty()) {
          return;
        }
        part->writeOnly(planeOf(first), planeOf(end), decode(start, folder));
      }
      for (std::size_t k = from; k < end; ++k) {
        writeSlab(slabs[k]);
      }
    }
  });

  // The value range of every slice, from the rank that read it.
  std::vector<double> lows(fileNames.size(), std::numeric_limits<double>::infinity());
  std::vector<double> highs(fileNames.size(), -std::numeric_limits<double>::infinity());
  const auto& ranges = mapped ? mappedReader->valueRanges() : reader->valueRanges();
  for (std::size_t i = 0; i < ranges.size() && i < lows.size(); ++i) {
    if (ranges[i]) {
      lows[i] = ranges[i]->lowest;
      highs[i] = ranges[i]->highest;
    }
  }
  group.lowestEach(lows);
  group.highestEach(highs);

  // One agreement: the first failure in list order, whatever its rank.
  const auto least = group.least(failedAt);
  const int from = least.second;
  if (least.first != noFailure) {
    std::string report = failure && group.rank() == from
                             ? reportOf(failure, folder, outputName, output ? &*output : nullptr)
                             : "";
    group.sendToLead(from, report);
    if (group.leads()) {
      std::cerr << report << std::flush;
    }
    return EXIT_FAILURE;
  }
  std::uint64_t status = EXIT_SUCCESS;
  if (group.leads()) {
    std::vector<std::optional<ValueRange>> all(fileNames.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (lows[i] <= highs[i]) {
        all[i] = ValueRange{lows[i], highs[i]};
      }
    }
    if (mapped) {
      mappedReader->endWarnings(std::move(all));
    } else {
      reader->endWarnings(std::move(all));
    }
    try {
      io = nullptr;
      output->commit();
    } catch (...) {
      std::cerr << reportOf(std::current_exception(), folder, outputName, &*output) << std::flush;
      status = EXIT_FAILURE;
    }
  }
  group.broadcast(status);
  return static_cast<int>(status);
}

} // namespace

int stackSlicesOnRanks(const RankGroup& group, const std::vector<std::string>& fileNames,
                       const std::string& outputName, const VolumeType& type, const ValueMap& map) {
  // Every rank finds the same type, or the same failure.
  itk::IOComponentEnum component = itk::IOComponentEnum::UCHAR;
  std::string refused;
  try {
    component = volumeComponent(type, fileNames.front());
  } catch (...) {
    refused = failureReport(std::current_exception());
  }
  if (!refused.empty()) {
    if (group.leads()) {
      std::cerr << refused << std::flush;
    }
    return EXIT_FAILURE;
  }
  int status = EXIT_FAILURE;
  visitVolumeComponent(component, [&](auto pixel) {
    status = stackOnRanks<decltype(pixel)>(group, fileNames, outputName, map);
  });
  return status;
}

} // namespace lamello
