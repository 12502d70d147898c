/*
 * Lets separate processes write one store and a finishing run commit it. stackStorePart opens the
 * source and a PartsStaging, which joins the shared staging folder and makes the plan in its run
 * record this process's store layout; writeStorePart and finishStoreParts come after that, so that
 * their handlers work from the shared plan. A part writes its slabs, then a record of its planes
 * and slices. The finishing run compares each record with the plan and with the slices as they are
 * now, and commits only when all of them agree.
 */
#include "stacking/store_parts.h"

#include "commit/commit_journal.h"
#include "commit/output_target.h"
#include "common/file_contents.h"
#include "common/full_write.h"
#include "common/refusals.h"
#include "handlers/OmeZarrImageIO.h"
#include "registry/handler_lookup.h"
#include "registry/sha256.h"
#include "stacking/sidecar.h"
#include "stacking/slab_loop.h"
#include "stacking/slice_identities.h"
#include "stacking/volume_slabs.h"
#include "writing/zarr_store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace lamello {
namespace {

// Holds a record for each part, named by its number, and the "edges" path that the parts and the
// finishing run both give to useStorePart.
constexpr char partsFolder[] = "parts";

// The handler of `name`, told of the volume of `source`.
OmeZarrImageIO::Pointer storeHandler(SlabSource& source, const std::string& name,
                                     const std::string& outputName) {
  const auto io = handlerForWriting(name);
  OmeZarrImageIO::Pointer store = dynamic_cast<OmeZarrImageIO*>(io.GetPointer());
  // The cast gives null for a missing handler as well as for one of another format, so both are
  // refused here.
  if (!store) {
    throw OneLineRefusal("\"" + outputName + "\": only an .ome.zarr output is written in parts");
  }
  describeVolume(*store, source.volume(), source.component(), name);
  return store;
}

// `folder` must end in a slash: "/d/s/" and part 3 give "/d/s/parts/3".
std::string recordName(const std::string& folder, unsigned index) {
  return folder + partsFolder + "/" + std::to_string(index);
}

// A part's record: its planes, and the slices they hold with their check.
std::string partRecordText(const PlanesRecord& record, unsigned index, unsigned count) {
  // Part 2 of 4 with planes 10 to 19, one to a slice, reads "lamello part 2 of 4", then on the
  // next line "10 20 10 20" and the check. The ends are exclusive.
  return "lamello part " + std::to_string(index) + " of " + std::to_string(count) + "\n" +
         std::to_string(record.first) + ' ' + std::to_string(record.end) + ' ' +
         std::to_string(record.firstSlice) + ' ' + std::to_string(record.endSlice) + ' ' +
         std::to_string(record.slicesCheck) + '\n';
}

// Gives nothing for a record that is absent, unreadable, cut short or headed for another part or
// count, so the caller treats all of these as a part not written.
std::optional<PlanesRecord> readPartRecord(const std::string& folder, unsigned index,
                                           unsigned count) {
  const int fd = ::open(recordName(folder, index).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  std::string text;
  const bool read = fd >= 0 && readToEnd(fd, text);
  if (fd >= 0) {
    ::close(fd);
  }
  // An empty record supplies the first line to expect; the zeros on its second line are cut off
  // before the comparison.
  const std::string head = partRecordText({}, index, count);
  if (!read || text.rfind(head.substr(0, head.find('\n') + 1), 0) != 0) {
    return std::nullopt;
  }
  std::istringstream fields(text.substr(head.find('\n') + 1));
  PlanesRecord record;
  if (!(fields >> record.first >> record.end >> record.firstSlice >> record.endSlice >>
        record.slicesCheck)) {
    return std::nullopt;
  }
  return record;
}

[[noreturn]] void failWrite(const std::string& name, int error) {
  throw std::runtime_error("\"" + name + "\" could not be written: " + std::strerror(error));
}

// Joins the numbers for a message: 1, 3 and 4 become "1, 3 and 4", and one number stands alone.
std::string listOf(const std::vector<unsigned>& parts) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + std::to_string(parts[i]);
  }
  return text;
}

} // namespace

std::string storeRecord(const SliceNames& fileNames, const std::string& outputName,
                        const VolumeType& type, const ValueMap& map) {
  // The names a mebibyte at a time, each block by its digest.
  std::string names;
  std::string digests;
  for (std::size_t i = 0; i < fileNames.size(); ++i) {
    // The newline keeps the names apart: without it, "ab" and "c" would give the same digest as
    // "a" and "bc".
    names += fileNames[i] + '\n';
    // The last name closes its block whatever the size, so no names are left out of the digest.
    if (names.size() >= (std::size_t{1} << 20) || i + 1 == fileNames.size()) {
      digests += sha256(names.data(), names.size());
      names.clear();
    }
  }
  const StoreLayout& layout = storeLayout();
  const auto& chunks = layout.chunks;
  // Each setting has its own label, so runs that differ in one of them get different records. The
  // slices count by name and order here, not by content; planesRecord covers changes to the files
  // themselves.
  return "lamello run 1\noutput " + baseNameOf(outputName) + "\ntype " +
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

PartsStaging::PartsStaging(const SliceNames& fileNames, const std::string& outputName,
                           const VolumeType& type, const ValueMap& map, SlabSource& source,
                           unsigned count) {
  // Taken before usePartsPlan below, which changes the chunks and levels that storeRecord reads
  // from the layout.
  const std::string shared = storeRecord(fileNames, outputName, type, map) + "parts ";
  ResumableRun run;
  if (count == 0) {
    // The finishing run gives neither part count nor plan; it learns both from the record in the
    // folder.
    run = ResumableRun{shared, false, ResumableRun::Sharing::finish, shared.size()};
  } else {
    // The plan this process would choose, for the first part.
    const StorePlan plan = storeHandler(source, outputName, outputName)->plan();
    const std::string parts = shared + std::to_string(count) + "\n";
    // The plan's chunks are written last axis first, the order in which usePartsPlan reads them:
    // chunks of 256, 128 and 64 with 5 levels give "plan 64,128,256 5". The length passed last
    // ends before this line, which can differ between machines.
    run = ResumableRun{parts + "plan " + std::to_string(plan.chunks[2]) + ',' +
                           std::to_string(plan.chunks[1]) + ',' + std::to_string(plan.chunks[0]) +
                           ' ' + std::to_string(plan.levels.size()) + '\n',
                       false, ResumableRun::Sharing::part, parts.size()};
  }
  output_ = std::make_unique<SafeOutput>(outputName, &run);
  if (output_->inPlace()) {
    throw OneLineRefusal("\"" + outputName +
                         "\" is a FIFO, a device or a socket: a store is a folder");
  }
  const std::string& record = output_->runRecord();
  // What follows the shared text is, say, "4", then "plan 64,128,256 5". The count, the word and
  // the chunks are read here and the levels below, which leaves plan_ as "64,128,256 5".
  std::istringstream tail(record.substr(shared.size()));
  std::string word;
  if (!(tail >> count_ >> word) || word != "plan" || !(tail >> plan_) || count_ == 0) {
    throw std::runtime_error("the staging folder of \"" + outputName +
                             "\" holds a run record lamello did not write");
  }
  std::string levels;
  tail >> levels;
  plan_ += ' ' + levels;
  // From here on, handlers made in this process follow the folder's plan, even where this process
  // would have chosen another.
  usePartsPlan(plan_);
  folder_ = output_->sharedStagingFolder();
  // Another part may have made the folder already, which is no failure.
  if (::mkdir((folder_ + partsFolder).c_str(), 0700) != 0 && errno != EEXIST) {
    failWrite(folder_ + partsFolder, errno);
  }
}

void usePartsPlan(const std::string& plan) {
  // Starts from the current layout, so that the settings outside the plan, such as compression and
  // memory, stay as this process has them.
  StoreLayout layout = storeLayout();
  std::istringstream fields(plan);
  char comma = 0;
  fields >> layout.chunks[0] >> comma >> layout.chunks[1] >> comma >> layout.chunks[2] >>
      layout.levels;
  useStoreLayout(layout);
}

PartWritten writeStorePart(SlabSource& source, const SliceNames& fileNames,
                           const std::string& stagedName, const std::string& folder, unsigned index,
                           unsigned count) {
  // Set before the handler is made. Parts count from 1; index 0 is kept for the finishing run.
  useStorePart({index, count, folder + partsFolder + "/edges"});
  const std::uint64_t total = source.volume().GetLargestPossibleRegion().GetSize(2);
  std::array<std::uint64_t, 2> planes{};
  PartWritten written;
  PlanesRecord record;
  {
    const auto io = storeHandler(source, stagedName, stagedName);
    planes = planesOfPart(io->plan(), index, count);
    written.planes = planes[1] - planes[0];
    // The slices as they are before they are read: one changed meanwhile
    // fails the finishing run's check.
    record = planesRecord(fileNames, total, planes[0], planes[1]);
    auto whole = source.volume().GetLargestPossibleRegion();
    itk::ImageRegion<3> region = whole;
    // The part's planes count from 0, while the volume's index may start elsewhere: planes 40 up
    // to 80 of a volume that starts at 5 begin at index 45.
    region.SetIndex(2, whole.GetIndex(2) + static_cast<itk::IndexValueType>(planes[0]));
    region.SetSize(2, planes[1] - planes[0]);
    // A part without planes writes no slab, but its record is still written below;
    // finishStoreParts would otherwise call it missing.
    if (planes[1] > planes[0]) {
      const auto slabs = slabsOf(region, slabCount(region, source.bytesHeldPerVoxel()));
      for (std::size_t k = 0; k < slabs.size(); ++k) {
        // Each slab goes with the one that follows it, or null at the last.
        stackSlab(source, *io, slabs[k], k + 1 < slabs.size() ? &slabs[k + 1] : nullptr);
      }
    }
    // Taken while the handler is still there; it is let go at the end of this block.
    written.chunksKept = io->chunksKept();
    written.chunks = io->chunks();
  }
  // Written only after every slab, and after the handler is let go: a part that fails earlier
  // leaves no new record behind.
  const std::string text = partRecordText(record, index, count);
  if (const int error =
          writeFileWhole(AT_FDCWD, recordName(folder, index), text.data(), text.size(), true)) {
    failWrite(recordName(folder, index), error);
  }
  // The records there, by their names alone: a part need not read them all.
  std::vector<std::string> names;
  const int parts = ::open((folder + partsFolder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parts >= 0) {
    namesIn(parts, names);
    ::close(parts);
  }
  // Only names made of digits count, so "12" is a record and "edges" is not. If the folder could
  // not be opened the count is 0, which alters the closing message and nothing else.
  written.partsWritten =
      static_cast<unsigned>(std::count_if(names.begin(), names.end(), [](const std::string& name) {
        return name.find_first_not_of("0123456789") == std::string::npos;
      }));
  return written;
}

void finishStoreParts(SlabSource& source, const SliceNames& fileNames,
                      const std::string& stagedName, const std::string& outputName,
                      const std::string& folder, unsigned count) {
  const auto io = storeHandler(source, stagedName, outputName);
  const StorePlan& plan = io->plan();
  const std::uint64_t total = plan.levels[0].size[2];
  std::vector<unsigned> missing;
  std::vector<unsigned> changed;
  for (unsigned index = 1; index <= count; ++index) {
    const auto record = readPartRecord(folder, index, count);
    const auto planes = planesOfPart(plan, index, count);
    // Planes other than the plan's count as not written, even where the record itself can be read.
    if (!record || record->first != planes[0] || record->end != planes[1]) {
      missing.push_back(index);
    } else if (!holdsTheSameSlices(*record, fileNames, total)) {
      // The part's planes match the plan, but a slice's inode, size or modification time gives
      // another check than the one recorded before it was read.
      changed.push_back(index);
    }
  }
  const std::string of = " of " + std::to_string(count);
  // All parts are looked at before refusing, so one message names every part to write. Missing
  // parts are reported ahead of changed ones.
  if (!missing.empty()) {
    throw OneLineRefusal(
        "\"" + outputName + "\" cannot be finished: " + (missing.size() == 1 ? "part " : "parts ") +
        listOf(missing) + of + (missing.size() == 1 ? " is" : " are") + " not written");
  }
  if (!changed.empty()) {
    throw OneLineRefusal("\"" + outputName + "\" cannot be finished: the slices of " +
                         (changed.size() == 1 ? "part " : "parts ") + listOf(changed) + of +
                         " changed since " + (changed.size() == 1 ? "it was" : "they were") +
                         " written: write " + (changed.size() == 1 ? "it" : "them") + " again");
  }
  // Index 0 marks the finishing run, and is set only once every part has passed both checks.
  useStorePart({0, count, folder + partsFolder + "/edges"});
  io->finishParts();
}

void stackStorePart(const SliceNames& fileNames, const std::string& outputName,
                    const VolumeType& type, const ValueMap& map) {
  const StoreLayout& layout = storeLayout();
  const itk::IOComponentEnum component = volumeComponent(type, fileNames.front());
  const auto source = SlabSource::make(component, fileNames, map, true);
  // Refused before PartsStaging, so that no staging folder is made for a run that cannot go on.
  if (map.kind == ValueMap::Kind::minmax) {
    throw OneLineRefusal("--map=minmax takes its window from every slice, which one part does not "
                         "read: give the window (--map=window=LO,HI)");
  }
  // Index 0 stands for finishing throughout, and a count of 0 tells PartsStaging the same.
  const unsigned index = layout.finish ? 0 : layout.part;
  PartsStaging staging(fileNames, outputName, type, map, *source, layout.finish ? 0 : layout.parts);
  SafeOutput& output = staging.output();
  try {
    if (index == 0) {
      // The sidecar covers all the slices, so the finishing run writes it and the parts do not.
      writeSidecar(output.stagedName(), fileNames);
      finishStoreParts(*source, fileNames, output.stagedName(), outputName, staging.folder(),
                       staging.count());
      // The only commit of a store in parts; a part's own run ends without one and leaves the
      // store staged.
      output.commit();
      return;
    }
    const PartWritten written = writeStorePart(*source, fileNames, output.stagedName(),
                                               staging.folder(), index, staging.count());
    // The record given here is this process's own, so it covers the slices of this part and not
    // the whole volume.
    source->endWarnings(source->record());
    // With 3 of 4 records there the line ends in "1 to come"; with all 4 it names --finish as the
    // next step.
    std::cerr << "lamello: part " << index << " of " << staging.count() << " of \""
              << baseNameOf(outputName) << "\" is written"
              << (written.planes == 0 ? " (it holds no planes: fewer parts hold them all)" : "")
              << (written.chunksKept > 0
                      ? ", " + std::to_string(written.chunksKept) + " of " +
                            std::to_string(written.chunks) + " chunks kept from an earlier run"
                      : std::string())
              << "; "
              << (written.partsWritten == staging.count()
                      ? std::string("--finish commits the store")
                      : std::to_string(staging.count() - written.partsWritten) + " to come")
              << std::endl;
  } catch (itk::ExceptionObject& error) {
    output.describeFailure(error);
    throw;
  }
}

} // namespace lamello
