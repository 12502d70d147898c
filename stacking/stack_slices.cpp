#include "stacking/stack_slices.h"

#include "commit/safe_output.h"
#include "registry/format_registration.h"
#include "registry/handler_lookup.h"
#include "registry/sha256.h"
#include "stacking/slab_loop.h"
#include "stacking/slab_source.h"
#include "stacking/volume_slabs.h"
#include "writing/zarr_store.h"

#include <iostream>
#include <optional>

namespace lamello {
namespace {

// What a later run must match to take over this one's staging: the output,
// the type, the map, the store's layout and the slices by name (a digest).
// The chunks it kept are each checked against what the later run computes.
std::string resumableRecord(const SliceNames& fileNames, const std::string& outputName,
                            const VolumeType& type, const ValueMap& map) {
  // The names a mebibyte at a time, each block by its digest.
  std::string names;
  std::string digests;
  for (std::size_t i = 0; i < fileNames.size(); ++i) {
    names += fileNames[i] + '\n';
    if (names.size() >= (std::size_t{1} << 20) || i + 1 == fileNames.size()) {
      digests += sha256(names.data(), names.size());
      names.clear();
    }
  }
  const StoreLayout& layout = storeLayout();
  const auto& chunks = layout.chunks;
  return "lamello run 1\noutput " + outputName.substr(outputName.rfind('/') + 1) + "\ntype " +
         (type.native ? std::string("native") : nameOfComponent(type.component).value_or("?")) +
         "\nmap " + std::to_string(static_cast<int>(map.kind)) + ' ' + std::to_string(map.bits) +
         ' ' + std::to_string(map.low) + ' ' + std::to_string(map.high) + "\nchunks " +
         std::to_string(chunks[0]) + ',' + std::to_string(chunks[1]) + ',' +
         std::to_string(chunks[2]) + "\nlevels " + std::to_string(layout.levels) + "\ncodec " +
         std::to_string(static_cast<int>(layout.compression.codec)) + ' ' +
         std::to_string(layout.compression.level.value_or(0)) + "\nmemory " +
         std::to_string(layout.memory) + "\nslices " + std::to_string(fileNames.size()) + ' ' +
         sha256(digests.data(), digests.size()) + '\n';
}

} // namespace

void checkPlaneCount(const std::string& outputName, std::uint64_t planes) {
  if (const auto io = handlerForWriting(outputName)) {
    checkHeaderHolds(*io, {1, 1, planes}, outputName);
  }
}

void stackSlices(const SliceNames& fileNames, const std::string& outputName, const VolumeType& type,
                 const ValueMap& map, bool resume) {
  std::optional<ResumableRun> run;
  if (const auto named = handlerForWriting(outputName); named && resumesStagedOutput(*named)) {
    run = ResumableRun{resumableRecord(fileNames, outputName, type, map), resume};
  }
  SafeOutput output(outputName, run ? &*run : nullptr);
  if (resume && !output.resumed()) {
    std::cerr << "lamello: nothing to resume for \"" << outputName << "\"; starting afresh"
              << std::endl;
  }
  try {
    const itk::IOComponentEnum component = volumeComponent(type, fileNames.front());
    // Released before the commit: some handlers write the last of their
    // data only when they are destroyed.
    {
      const auto io = handlerForWriting(output.stagedName());
      if (io) {
        checkWritesType(*io, component, outputName);
      }
      const auto source = SlabSource::make(component, fileNames, map, false);
      const auto largest = source->volume().GetLargestPossibleRegion();
      if (!io) {
        refuseUnwritableOutput(output.stagedName());
      }
      const auto size = largest.GetSize();
      if (const auto wider = checkHeaderHolds(*io, {size[0], size[1], size[2]}, outputName)) {
        std::cerr << "lamello: " << *wider << std::endl;
      }
      if (map.kind == ValueMap::Kind::minmax) {
        const unsigned count = slabCount(largest, 2 * sizeof(double));
        source->useMap(source->windowOf(slabsAsWritten(largest, count)));
      }
      writeVolume(*source, *io, output.stagedName(), output.inPlace());
    }
    output.commit();
  } catch (itk::ExceptionObject& error) {
    output.describeFailure(error);
    throw;
  }
}

} // namespace lamello
