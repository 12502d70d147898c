/*
 * Stacks lists of slices into volumes, each written under a staged name and then committed.
 * stackSlices hands a store written in parts to stackStorePart; otherwise it opens a SafeOutput,
 * has writeStaged fill the staged name and commits. stackEachSeries does the same for several
 * outputs in one staging folder, with a single commit after the last. An exception on the way
 * skips the commit, and an itk one passes through describeFailure before it is thrown on.
 */
#include "stacking/stack_slices.h"

#include "commit/output_target.h"
#include "commit/safe_output.h"
#include "common/file_names.h"
#include "common/refusals.h"
#include "registry/format_registration.h"
#include "registry/handler_lookup.h"
#include "stacking/sidecar.h"
#include "stacking/slab_loop.h"
#include "stacking/slab_source.h"
#include "stacking/store_parts.h"
#include "stacking/volume_slabs.h"
#include "writing/zarr_store.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <sys/stat.h>

namespace lamello {

namespace {

// Writes the volume of `fileNames`, and its sidecar, as `stagedName`, the
// name the output `outputName` is staged under.
void writeStaged(const SliceNames& fileNames, const std::string& stagedName,
                 const std::string& outputName, const VolumeType& type, const ValueMap& map,
                 bool inPlace) {
  writeSidecar(stagedName, fileNames);
  const itk::IOComponentEnum component = volumeComponent(type, fileNames.front());
  // Released before the commit: some handlers write the last of their
  // data only when they are destroyed.
  const auto io = handlerForWriting(stagedName);
  if (io) {
    checkWritesType(*io, component, outputName);
  }
  const auto source = SlabSource::make(component, fileNames, map, false);
  const auto largest = source->volume().GetLargestPossibleRegion();
  // A missing handler is refused only after the headers are read, so a slice whose header cannot
  // be read is reported first.
  if (!io) {
    refuseUnwritableOutput(stagedName);
  }
  const auto size = largest.GetSize();
  // A returned text is a warning: it is printed and the run goes on.
  if (const auto wider = checkHeaderHolds(*io, {size[0], size[1], size[2]}, outputName)) {
    std::cerr << "lamello: " << *wider << std::endl;
  }
  // The window takes a pass over the whole volume before the first slab is written. At 16 bytes a
  // voxel, planes of 512 x 512 take 4 MiB, so a slab of this pass has at most 6.
  if (map.kind == ValueMap::Kind::minmax) {
    const unsigned count = slabCount(largest, 2 * sizeof(double));
    source->useMap(source->windowOf(slabsAsWritten(largest, count)));
  }
  writeVolume(*source, *io, stagedName, inPlace);
}

// One of several outputs that share a staging folder must be a file there,
// or nothing yet: a link's target, a FIFO or a device would not be
// committed with the others.
void checkSeparateOutput(const std::string& outputName) {
  struct stat found {};
  // lstat looks at a link itself; stat would follow it, and a link to a regular file would pass.
  if (::lstat(outputName.c_str(), &found) != 0) {
    if (errno == ENOENT) {
      return;
    }
    throw OneLineRefusal("\"" + outputName + "\" cannot be checked: " + std::strerror(errno));
  }
  if (S_ISREG(found.st_mode) ||
      (S_ISDIR(found.st_mode) && endsWith(lowerCase(outputName), ".ome.zarr"))) {
    return;
  }
  throw OneLineRefusal("\"" + outputName + "\" is " +
                       (S_ISLNK(found.st_mode)   ? "a link"
                        : S_ISDIR(found.st_mode) ? "a folder"
                                                 : "not a regular file") +
                       ": the outputs of --series=each are files committed together");
}

} // namespace

void checkPlaneCount(const std::string& outputName, std::uint64_t planes) {
  // One voxel by one leaves the plane count as the only size in question. A name without a handler
  // is left to writeStaged.
  if (const auto io = handlerForWriting(outputName)) {
    checkHeaderHolds(*io, {1, 1, planes}, outputName);
  }
}

void stackSlices(const SliceNames& fileNames, const std::string& outputName, const VolumeType& type,
                 const ValueMap& map, bool resume) {
  keepStoredValues(type.stored);
  if (storeLayout().parts != 0 || storeLayout().finish) {
    stackStorePart(fileNames, outputName, type, map);
    return;
  }
  // Declared before the output, which is handed its address, so that the record outlives it.
  std::optional<ResumableRun> run;
  if (const auto named = handlerForWriting(outputName); named && resumesStagedOutput(*named)) {
    run = ResumableRun{storeRecord(fileNames, outputName, type, map), resume};
  }
  SafeOutput output(outputName, run ? &*run : nullptr);
  if (resume && !output.resumed()) {
    std::cerr << "lamello: nothing to resume for \"" << outputName << "\"; starting afresh"
              << std::endl;
  }
  try {
    // Checked before writeStaged, whose first step is to write the sidecar.
    if (sidecar().wanted && output.inPlace()) {
      throw OneLineRefusal("--sidecar: \"" + outputName +
                           "\" is written in place, with no folder for a sidecar");
    }
    writeStaged(fileNames, output.stagedName(), outputName, type, map, output.inPlace());
    output.commit();
  } catch (itk::ExceptionObject& error) {
    output.describeFailure(error);
    throw;
  }
}

void stackEachSeries(const std::vector<SeriesOutput>& outputs, const ValueMap& map) {
  for (const SeriesOutput& series : outputs) {
    checkSeparateOutput(series.outputName);
  }
  // The first output names the staging folder for all, so `outputs` must not be empty.
  SafeOutput output(outputs.front().outputName);
  try {
    const std::string& first = output.stagedName();
    // The staged path up to and with its last slash: "/d/s/a.nii" gives "/d/s/".
    const std::string folder = first.substr(0, first.rfind('/') + 1);
    for (const SeriesOutput& series : outputs) {
      // Set again for each series, since their types may differ.
      keepStoredValues(series.type.stored);
      writeStaged(series.fileNames, folder + baseNameOf(series.outputName), series.outputName,
                  series.type, map, false);
    }
    output.commit();
  } catch (itk::ExceptionObject& error) {
    output.describeFailure(error);
    throw;
  }
}

} // namespace lamello
