#include "cluster/cluster_stacking.h"

#include "cluster/rank_messages.h"
#include "cluster/rank_writing.h"
#include "cluster/resumable_run.h"
#include "commit/output_target.h"
#include "commit/safe_output.h"
#include "commit/synced_planes.h"
#include "common/refusals.h"
#include "process/warning_watch.h"
#include "registry/format_registration.h"
#include "registry/handler_lookup.h"
#include "stacking/failure_report.h"
#include "stacking/sidecar.h"
#include "stacking/slab_loop.h"
#include "stacking/slab_source.h"
#include "stacking/slice_identities.h"
#include "stacking/stack_slices.h"
#include "stacking/store_parts.h"
#include "stacking/volume_slabs.h"
#include "writing/slab_output.h"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <unistd.h>

namespace lamello {
namespace {

// The place in the list of a rank's first failure: its slice, or past every
// slice for one that no slice caused; none for a rank that did not fail.
constexpr std::uint64_t noFailure = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t noSlice = noFailure - 1;

// The outputs whose planes lie at known offsets of their data file.
constexpr char partOutputs[] = ".nrrd .nhdr .mha .mhd .nii .nii.gz .hdr/.img .hdr.gz/.img.gz "
                               ".gipl .gipl.gz .vtk .spr .pic .tif .h5";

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

std::string hostName() {
  char name[256] = {};
  return ::gethostname(name, sizeof name - 1) == 0 ? name : "(unknown)";
}

// Whether the ranks write `outputName` of `component` voxels at plane
// offsets.
bool writesParts(const std::string& outputName, itk::IOComponentEnum component) {
  const itk::ImageIOBase::Pointer io = handlerForWriting(outputName);
  if (!io) {
    return false;
  }
  describeVoxels(*io, component, outputName);
  const auto* part = dynamic_cast<const PartWriter*>(io.GetPointer());
  return part != nullptr && part->writesPlanesAtOffsets();
}

// Whether the output is a FIFO, a device or a socket, written in place; a
// name that cannot be followed is left to the one-process run to refuse.
bool writesInPlace(const std::string& outputName) {
  try {
    return findOutputTarget(outputName).inPlace;
  } catch (...) {
    return true;
  }
}

// One rank's part of a run: its slices, of which it reads the headers of
// its own alone (the warnings of the whole volume are rank 0's, once every
// rank has read its part), and its first failure, at the place in the list
// of the slice it was on.
class RankRun {
public:
  RankRun(const RankGroup& group, itk::IOComponentEnum component, const SliceNames& fileNames,
          const ValueMap& map)
      : group_(group), source_(SlabSource::make(component, fileNames, map, true)) {
    if (!group.leads()) {
      itk::Object::GlobalWarningDisplayOff();
      countWarningsOnly();
    }
  }
  SlabSource& source() { return *source_; }
  bool failed() const { return failure_ != nullptr; }

  // A step skipped once the rank failed; its failure kept.
  void attempt(const std::function<void()>& step) {
    if (failure_) {
      return;
    }
    try {
      step();
    } catch (...) {
      failure_ = std::current_exception();
      const auto slice = source_->failedSlice();
      failedAt_ = slice ? *slice : noSlice;
    }
  }
  // A collective step, made whatever failed before it.
  void always(const std::function<void()>& step) {
    try {
      step();
    } catch (...) {
      if (!failure_) {
        failure_ = std::current_exception();
        failedAt_ = noSlice;
      }
    }
  }

  // One agreement on the first failure in list order, whatever its rank:
  // whether there was one, and its report at rank 0, after a line naming
  // the rank and its host where it was not rank 0 (another rank's slices
  // may be another node's files).
  bool agreeOnFailure(const std::string& folder, const std::string& outputName,
                      const SafeOutput* output, std::string& report) const {
    const auto least = group_.least(failedAt_);
    const int from = least.second;
    if (least.first == noFailure) {
      return false;
    }
    report = failure_ && group_.rank() == from
                 ? reportOf(failure_, folder, outputName, group_.leads() ? output : nullptr)
                 : "";
    if (!report.empty() && from != 0) {
      report = "lamello-mpi: rank " + std::to_string(from) + " of " +
               std::to_string(group_.size()) + " failed, on host " + hostName() + ":\n" + report;
    }
    group_.sendToLead(from, report);
    return true;
  }

private:
  const RankGroup& group_;
  std::unique_ptr<SlabSource> source_;
  std::exception_ptr failure_;
  std::uint64_t failedAt_ = noFailure;
};

// What each rank's reader kept of its slices' values and positions, at
// rank 0: the slices whose values the type does not hold, and the rest;
// and the libraries' warnings, which each rank counted over its slices.
SeriesRecord seriesAtLead(const RankGroup& group, SlabSource& source) {
  SeriesRecord whole = source.record();
  group.highestEach(whole.beyond());
  for (int from = 1; from < group.size(); ++from) {
    std::string part = group.rank() == from ? whole.encoded() : "";
    group.sendToLead(from, part);
    if (group.leads()) {
      whole.merge(SeriesRecord::decoded(part, 0));
    }
  }
  for (int from = 1; from < group.size(); ++from) {
    std::string warnings = group.rank() == from ? encodedWarnings() : "";
    group.sendToLead(from, warnings);
    if (group.leads()) {
      mergeWarnings(warnings);
    }
  }
  return whole;
}

// The window of the values of every slice, each rank reading its share.
ValueMap windowOnRanks(const RankGroup& group, SlabSource& source,
                       const std::function<void(const std::function<void()>&)>& attempt) {
  ValueMap window;
  window.low = std::numeric_limits<double>::infinity();
  window.high = -window.low;
  const auto largest = source.volume().GetLargestPossibleRegion();
  const auto slabs =
      slabsOf(largest, static_cast<unsigned>(std::max<std::uint64_t>(
                           slabCount(largest, source.bytesHeldPerVoxel()),
                           std::min<std::uint64_t>(largest.GetSize(2), group.size()))));
  const auto range = slabsOfRank(slabs.size(), group.rank(), group.size());
  attempt([&] {
    window = source.windowOf({slabs.begin() + static_cast<std::ptrdiff_t>(range.first),
                              slabs.begin() + static_cast<std::ptrdiff_t>(range.second)});
  });
  window.kind = ValueMap::Kind::window;
  window.low = group.lowest(window.low);
  window.high = group.highest(window.high);
  return window;
}

// One rank's run into a store: each rank writes one part of it into the
// staging folder that rank 0 takes, as a --part run of lamello does, and
// rank 0 finishes it once every rank has, as --finish does.
int stackStoreOnRanks(const RankGroup& group, const SliceNames& fileNames,
                      const std::string& outputName, const VolumeType& type,
                      itk::IOComponentEnum component, ValueMap map, bool resume) {
  RankRun rank(group, component, fileNames, map);
  SlabSource* const source = &rank.source();
  const auto attempt = [&](const std::function<void()>& step) { rank.attempt(step); };
  if (map.kind == ValueMap::Kind::minmax) {
    map = windowOnRanks(group, *source, attempt);
    source->useMap(map);
  }
  std::unique_ptr<PartsStaging> staging;
  std::string folder;
  std::string plan;
  if (group.leads()) {
    attempt([&] {
      staging = std::make_unique<PartsStaging>(fileNames, outputName, type, map, *source,
                                               static_cast<unsigned>(group.size()));
      folder = staging->folder();
      plan = staging->plan();
      if (resume && !staging->output().resumed()) {
        std::cerr << "lamello-mpi: nothing to resume for \"" << outputName << "\"; starting afresh"
                  << std::endl;
      }
    });
  }
  group.broadcast(folder);
  group.broadcast(plan);
  PartWritten written;
  if (!folder.empty()) {
    const std::string baseName = baseNameOf(outputName);
    attempt([&] {
      usePartsPlan(plan);
      written = writeStorePart(
          *source, fileNames,
          staging ? staging->output().stagedName() : folder + stagedFilesFolder + "/" + baseName,
          folder, static_cast<unsigned>(group.rank() + 1), static_cast<unsigned>(group.size()));
    });
  }
  const SeriesRecord whole = seriesAtLead(group, *source);
  std::uint64_t kept = 0;
  std::uint64_t chunks = 0;
  const auto counts = group.gather({written.chunksKept, written.chunks});
  for (std::size_t i = 0; i + 1 < counts.size(); i += 2) {
    kept += counts[i];
    chunks += counts[i + 1];
  }
  std::string report;
  if (rank.agreeOnFailure(folder, outputName, staging ? &staging->output() : nullptr, report)) {
    if (group.leads()) {
      if (staging) {
        report += "lamello-mpi: the chunks written are kept: the same command goes on from them\n";
      }
      std::cerr << report << std::flush;
    }
    return EXIT_FAILURE;
  }
  std::uint64_t status = EXIT_SUCCESS;
  if (group.leads()) {
    try {
      source->endWarnings(whole);
      writeSidecar(staging->output().stagedName(), fileNames);
      finishStoreParts(*source, fileNames, staging->output().stagedName(), outputName, folder,
                       static_cast<unsigned>(group.size()));
      staging->output().commit();
      if (kept > 0 || resume) {
        std::cerr << "lamello-mpi: resumed \"" << baseNameOf(outputName) << "\": " << kept << " of "
                  << chunks << " chunks were kept" << std::endl;
      }
    } catch (...) {
      std::cerr << reportOf(std::current_exception(), folder, outputName, &staging->output())
                << std::flush;
      status = EXIT_FAILURE;
    }
  }
  group.broadcast(status);
  return static_cast<int>(status);
}

// One rank's run. `attempt` keeps the first failure; every collective call is
// made whatever failed, so that no rank waits for one that gave up.
int stackOnRanks(const RankGroup& group, const SliceNames& fileNames, const std::string& outputName,
                 itk::IOComponentEnum component, ValueMap map, bool resume, bool mpiIo) {
  RankRun rank(group, component, fileNames, map);
  const auto source = &rank.source();
  const auto attempt = [&](const std::function<void()>& step) { rank.attempt(step); };
  const auto always = [&](const std::function<void()>& step) { rank.always(step); };

  std::optional<SafeOutput> output;
  std::string staging;
  std::vector<PlanesRecord> records;
  if (group.leads()) {
    attempt([&] {
      const ResumableRun run{runRecord(fileNames, outputName, component, map), resume};
      output.emplace(outputName, &run);
      staging = output->sharedStagingFolder();
      if (!output->inPlace()) {
        writeSidecar(output->stagedName(), fileNames);
      }
      if (output->resumed()) {
        records = syncedPlanesIn(staging);
      }
      if (staging.empty()) {
        throw OneLineRefusal("\"" + outputName + "\" is not a regular file: with " +
                             std::to_string(group.size()) +
                             " ranks lamello-mpi writes regular files only");
      }
    });
  }
  group.broadcast(staging);
  const std::string folder = staging.empty() ? "" : staging + stagedFilesFolder + "/";
  const bool staged = !folder.empty();
  const std::string baseName = outputName.substr(outputName.rfind('/') + 1);
  const std::string fileName = group.leads() && staged ? output->stagedName() : folder + baseName;

  itk::ImageIOBase::Pointer io;
  PartWriter* part = nullptr;
  RankWriting ranksWrite = RankWriting::refused;
  std::vector<itk::ImageRegion<3>> slabs;
  if (staged) {
    attempt([&] {
      io = handlerForWriting(fileName);
      const auto refuseOutput = [&] {
        throw OneLineRefusal("\"" + outputName + "\": with " + std::to_string(group.size()) +
                             " ranks lamello-mpi writes " + partOutputs + " only");
      };
      // Before any slice is read, where the table alone decides.
      if (io && rankWritingOf(*io) == RankWriting::refused) {
        refuseOutput();
      }
      if (io) {
        checkWritesType(*io, component, outputName);
      }
      const auto& volume = source->volume();
      const auto largest = volume.GetLargestPossibleRegion();
      if (io) {
        const auto size = largest.GetSize();
        const auto wider = checkHeaderHolds(*io, {size[0], size[1], size[2]}, outputName);
        if (wider && group.leads()) {
          std::cerr << "lamello-mpi: " << *wider << std::endl;
        }
        describeVolume(*io, volume, component, fileName);
        part = dynamic_cast<PartWriter*>(io.GetPointer());
        ranksWrite = rankWritingOf(*io);
      }
      const bool inParts = ranksWrite == RankWriting::inParts && part != nullptr &&
                           (part->writesPlanesAtOffsets() || part->writesDeflatedParts());
      if (!inParts && ranksWrite != RankWriting::throughLead) {
        refuseOutput();
      }
      // Every rank gets a slab where there are planes enough.
      const auto count = std::max<std::uint64_t>(
          slabCount(largest, source->bytesHeldPerVoxel()),
          std::min<std::uint64_t>(largest.GetSize(2), static_cast<std::uint64_t>(group.size())));
      slabs = slabsOf(largest, static_cast<unsigned>(count));
    });
  }
  // The planes an earlier run synced that its staged files still hold as
  // recorded, of slices unchanged since.
  const std::uint64_t planeCount = planeOf(slabs, slabs.size());
  std::string synced;
  if (group.leads()) {
    PlaneRanges kept;
    for (const PlanesRecord& record : records) {
      if (record.end <= planeCount && holdsTheSameSlices(record, fileNames, planeCount)) {
        kept.emplace_back(record.first, record.end);
      }
    }
    synced = encode(kept);
  }
  group.broadcast(synced);
  const PlaneRanges written = decodeRanges(synced);
  // Rank 0's count, so that a rank that failed before it cut the volume
  // still sends rank 0 what it waits for.
  std::uint64_t slabTotal = slabs.size();
  group.broadcast(slabTotal);
  const auto range = slabsOfRank(slabTotal, group.rank(), group.size());
  const std::size_t first = range.first;
  const std::size_t end = range.second;

  if (map.kind == ValueMap::Kind::minmax) {
    ValueMap window;
    window.low = std::numeric_limits<double>::infinity();
    window.high = -window.low;
    attempt([&] {
      window = source->windowOf({slabs.begin() + static_cast<std::ptrdiff_t>(first),
                                 slabs.begin() + static_cast<std::ptrdiff_t>(end)});
    });
    map.kind = ValueMap::Kind::window;
    map.low = group.lowest(window.low);
    map.high = group.highest(window.high);
    source->useMap(map);
  }

  // Agreed, so that every rank makes the same calls: 0 at offsets, 1 as gzip
  // parts, 2 through rank 0.
  std::uint64_t way = ranksWrite == RankWriting::throughLead           ? 2
                      : part != nullptr && part->writesDeflatedParts() ? 1
                                                                       : 0;
  group.broadcast(way);
  const bool deflates = way == 1;
  const bool throughLead = way == 2;
  if (output && (deflates || throughLead || mpiIo)) {
    output->discardOnStop();
  }
  RankWrite run{
      group, slabs, first, end, part, staged ? staging : "", folder, source->voxelBytes(), written,
      mpiIo,
      [&](std::uint64_t from, std::uint64_t to) {
        return planesRecord(fileNames, planeCount, from, to);
      },
      attempt, always, [&] { return rank.failed(); },
      // A rank reads no slab ahead: its slabs would be halved to stay within
      // the memory of one, and a resumed run's count of them with them.
      [&](const itk::ImageRegion<3>& slab) { stackSlab(*source, *io, slab, nullptr); },
      [&](const itk::ImageRegion<3>& slab) { return source->read(slab); },
      [&](const itk::ImageRegion<3>& slab, const void* voxels) { writeSlab(*io, slab, voxels); },
      [&] { io->WriteImageInformation(); }};
  if (group.leads() && resume && staged && (deflates || throughLead)) {
    std::cerr << "lamello-mpi: \"" << outputName
              << "\" is not written at offsets: its run starts afresh, whatever an earlier "
                 "run wrote"
              << std::endl;
  } else if (group.leads() && resume && staged) {
    std::size_t kept = 0;
    for (std::size_t k = 0; k < slabs.size(); ++k) {
      kept += covers(written, planeOf(slabs, k), planeOf(slabs, k + 1)) ? 1 : 0;
    }
    std::cerr << "lamello-mpi: "
              << (output->resumed()
                      ? "resuming \"" + outputName + "\": " + std::to_string(kept) + " of " +
                            std::to_string(slabs.size()) + " slabs were written and synced"
                      : "nothing to resume for \"" + outputName + "\"; starting afresh")
              << std::endl;
  }
  if (throughLead) {
    writeThroughLead(run);
  } else if (deflates) {
    writeDeflatedPart(run);
  } else {
    writeAtOffsets(run);
  }

  const SeriesRecord whole = seriesAtLead(group, *source);

  std::string report;
  if (rank.agreeOnFailure(folder, outputName, output ? &*output : nullptr, report)) {
    // The slabs synced before the failure wait for the run that goes on
    // from them, once the failure is mended.
    std::uint64_t recorded = 0;
    for (const std::uint64_t slabs : group.gather({run.recorded})) {
      recorded += slabs;
    }
    if (group.leads()) {
      if (output && recorded > 0 && stagingKeptForResume()) {
        output->keepForResume();
        report += "lamello-mpi: " +
                  (recorded == 1
                       ? std::string("the slab written and synced is kept")
                       : "the " + std::to_string(recorded) + " slabs written and synced are kept") +
                  ": the same command with --resume goes on from them\n";
      }
      std::cerr << report << std::flush;
    }
    return EXIT_FAILURE;
  }
  std::uint64_t status = EXIT_SUCCESS;
  if (group.leads()) {
    source->endWarnings(whole);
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

int stackSlicesOnRanks(const RankGroup& group, const SliceNames& fileNames,
                       const std::string& outputName, const VolumeType& type, const ValueMap& map,
                       bool resume, bool mpiIo) {
  keepStoredValues(type.stored);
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
  if (group.size() > 1) {
    if (const auto io = handlerForWriting(outputName);
        io && rankWritingOf(*io) == RankWriting::inStoreParts) {
      return stackStoreOnRanks(group, fileNames, outputName, type, component, map, resume);
    }
  }
  // One rank writes what lamello writes as lamello does; an output whose
  // planes lie at offsets goes the ranks' way, which a later run can go on
  // from.
  if (group.size() == 1 && (!writesParts(outputName, component) || writesInPlace(outputName))) {
    stackSlices(fileNames, outputName, type, map, resume);
    return EXIT_SUCCESS;
  }
  return stackOnRanks(group, fileNames, outputName, component, map, resume, mpiIo);
}

} // namespace lamello
