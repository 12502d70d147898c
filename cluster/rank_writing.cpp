/*
 * Puts one volume's planes from several ranks into a single file in three ways: at known offsets,
 * as separately deflated parts of one gzip member, or through rank 0 alone. The first two begin
 * alike: rank 0 writes its first slab and broadcasts as text where the planes start, and an empty
 * text tells the others that it did not get that far. Fallible local steps mostly go through
 * run.attempt, while broadcasts, sums, gathers, sends and receives stand outside it, so that a
 * rank which failed still takes part in them.
 */
#include "cluster/rank_writing.h"

#include "cluster/mpi_shared_file.h"
#include "commit/synced_planes.h"
#include "writing/parallel_gzip.h"

#include <algorithm>
#include <optional>

namespace lamello {

// Callers take planeOf(k + 1) as the end of slab k, which relies on slabs that follow each other
// without gaps. With slabs at planes 0 and 10, the second 5 planes thick, k = 2 gives 14 + 1 = 15,
// the end of the last slab.
std::uint64_t planeOf(const std::vector<itk::ImageRegion<3>>& slabs, std::size_t k) {
  if (k < slabs.size()) {
    return static_cast<std::uint64_t>(slabs[k].GetIndex(2));
  }
  return slabs.empty() ? 0 : static_cast<std::uint64_t>(slabs.back().GetUpperIndex()[2] + 1);
}

void writeAtOffsets(RankWrite& run) {
  const RankGroup& group = run.group;
  const auto plane = [&](std::size_t k) { return planeOf(run.slabs, k); };
  // A slab that an earlier run wrote and synced is not written again.
  const auto isWritten = [&](std::size_t k) { return covers(run.written, plane(k), plane(k + 1)); };
  // Planes written through MPI-IO are synced once, at the end: none is
  // recorded.
  std::optional<SyncedPlanes> record;
  const auto& size = run.slabs.empty() ? itk::Size<3>{} : run.slabs.front().GetSize();
  const std::uint64_t planeBytes = std::uint64_t{size[0]} * size[1] * run.voxelBytes;
  // Slab k, just written and synced where plane 0 is at `planes`.
  const auto recordWritten = [&](std::size_t k, const PlanesStart& planes) {
    if (run.staging.empty() || run.mpiIo) {
      return;
    }
    // Made with the first slab to be recorded, so a rank that finds all its slabs already written
    // makes no record.
    if (!record) {
      record.emplace(run.staging, group.rank(),
                     planes.dataFile.substr(planes.dataFile.rfind('/') + 1));
    }
    // The byte position follows from the plane number alone: with planes at offset 352 and 1000
    // bytes a plane, a slab of planes 10 up to 20 is recorded at 10352 with 10000 bytes.
    if (record->record(run.describe(plane(k), plane(k + 1)), planes.offset + plane(k) * planeBytes,
                       (plane(k + 1) - plane(k)) * planeBytes)) {
      ++run.recorded;
    }
  };
  // Rank 0 writes the header with its first slab, then tells the others
  // where the planes begin.
  std::string start;
  std::size_t next = run.first;
  if (group.leads() && run.first < run.end) {
    run.attempt([&] {
      // The header is made with plane 0, which a kept first slab holds as
      // written: the plane alone is written again.
      if (isWritten(run.first)) {
        itk::ImageRegion<3> first = run.slabs[run.first];
        first.SetSize(2, 1);
        run.part->writeOnly(0, 1, std::nullopt, "", nullptr);
        run.writeSlab(first);
      } else {
        run.part->writeOnly(0, plane(run.first + 1), std::nullopt, "", nullptr);
        run.writeSlab(run.slabs[run.first]);
        recordWritten(run.first, *run.part->planesStart());
      }
      start = encode(*run.part->planesStart());
      next = run.first + 1;
    });
  }
  group.broadcast(start);
  std::optional<MpiSharedFile> shared;
  if (run.mpiIo && !start.empty()) {
    // Opening and closing a file through MPI-IO are collective, so a rank that has failed must
    // still make both calls.
    run.always([&] { shared.emplace(decode(start, run.folder).dataFile); });
  }
  run.attempt([&] {
    if (start.empty()) {
      return;
    }
    const PlanesStart planes = decode(start, run.folder);
    // The slabs still to write, in runs of neighbours.
    while (next < run.end) {
      if (isWritten(next)) {
        ++next;
        continue;
      }
      // One writeOnly call serves a whole run of unwritten neighbours. With slabs 4 up to 9 of
      // which 6 is written, the runs are 4 up to 6 and 7 up to 9.
      std::size_t runEnd = next + 1;
      while (runEnd < run.end && !isWritten(runEnd)) {
        ++runEnd;
      }
      run.part->writeOnly(plane(next), plane(runEnd), planes, "", shared ? &*shared : nullptr);
      for (; next < runEnd; ++next) {
        run.writeSlab(run.slabs[next]);
        recordWritten(next, planes);
      }
    }
  });
  if (shared) {
    run.always([&] { shared->close(); });
  }
}

void writeDeflatedPart(RankWrite& run) {
  const RankGroup& group = run.group;
  const auto plane = [&](std::size_t k) { return planeOf(run.slabs, k); };
  const std::string deflatedFile = run.staging + "deflated-" + std::to_string(group.rank());
  const DeflatedPlanes own{plane(run.first), plane(run.end), deflatedFile};
  std::string start;
  if (group.leads() && run.first < run.end) {
    run.attempt([&] {
      run.part->writeOnly(0, own.end, std::nullopt, deflatedFile, nullptr);
      run.writeSlab(run.slabs[run.first]);
      start = encode(*run.part->planesStart());
    });
  }
  group.broadcast(start);
  PlanesStart planes;
  run.attempt([&] {
    if (start.empty()) {
      return;
    }
    planes = decode(start, run.folder);
    // Rank 0 set its range before the broadcast and has already fed its first slab; setting it
    // again here would start its part anew.
    if (!group.leads()) {
      run.part->writeOnly(own.first, own.end, planes, deflatedFile, nullptr);
    }
    const auto& size = run.slabs.front().GetSize();
    const auto feed = planesToFeed(planes, std::uint64_t{size[0]} * size[1] * run.voxelBytes,
                                   plane(run.slabs.size()), own);
    // In pieces no larger than a slab.
    std::uint64_t from = group.leads() ? plane(run.first + 1) : feed.first;
    // Slab ends cut the range into pieces, and slabs that end at or before `from` are passed over.
    // With slabs of 10 planes and a feed of 8 up to 23, the pieces are 8 up to 10, 10 up to 20 and
    // 20 up to 23.
    for (std::size_t k = 0; from < feed.second; ++k) {
      const std::uint64_t to = std::min(feed.second, plane(k + 1));
      if (to > from) {
        itk::ImageRegion<3> piece = run.slabs.front();
        piece.SetIndex(2, static_cast<itk::IndexValueType>(from));
        piece.SetSize(2, to - from);
        run.writeSlab(piece);
        from = to;
      }
    }
  });
  ParallelGzip::Deflated mine;
  if (!run.failed()) {
    mine = run.part->deflated();
  }
  const std::string header = ParallelGzip::memberHeader();
  // After a failure planesStart may hold nothing, so it is not dereferenced then.
  const std::string member = run.failed()    ? ""
                             : group.leads() ? run.part->planesStart()->dataFile
                                             : planes.dataFile;
  if (group.leads()) {
    run.attempt([&] {
      SlabFile file(member, false);
      file.write(header.data(), header.size());
      file.sync();
      file.finish();
    });
  }
  // Made by rank 0 before its sum, which every later rank's waits for.
  const std::uint64_t at = header.size() + group.sumBefore(mine.deflatedBytes);
  const auto all = group.gather({mine.crc, mine.bytes, mine.deflatedBytes});
  run.attempt([&] {
    // A rank whose planes hold no block's beginning deflated nothing.
    if (mine.deflatedBytes > 0) {
      SlabFile file(member, at);
      file.writeFileContents(deflatedFile);
      file.sync();
      file.finish();
    }
    if (group.leads()) {
      std::vector<ParallelGzip::Deflated> parts;
      std::uint64_t deflatedBytes = 0;
      // Three numbers a rank, in rank order; the checksum travelled widened to 64 bits and is
      // narrowed back.
      for (std::size_t i = 0; i + 2 < all.size(); i += 3) {
        parts.push_back({static_cast<std::uint32_t>(all[i]), all[i + 1], all[i + 2]});
        deflatedBytes += all[i + 2];
      }
      const std::string trailer = ParallelGzip::memberTrailer(parts);
      // With a 10-byte header and parts of 500, 0 and 300 bytes, the parts start at 10, 510 and
      // 510 and the trailer at 810.
      SlabFile end(member, header.size() + deflatedBytes);
      end.write(trailer.data(), trailer.size());
      end.sync();
      end.finish();
    }
  });
}

void writeThroughLead(RankWrite& run) {
  const RankGroup& group = run.group;
  // Steps on while the next rank's first slab is not past k. Of 5 slabs on 2 ranks, rank 1 begins
  // at slab 3, so slab 3 is rank 1's and slab 2 rank 0's.
  const auto ownerOf = [&](std::size_t k) {
    int owner = 0;
    while (slabsOfRank(run.slabs.size(), owner + 1, group.size()).first <= k) {
      ++owner;
    }
    return owner;
  };
  if (!group.leads()) {
    for (std::size_t k = run.first; k < run.end; ++k) {
      const void* voxels = nullptr;
      run.attempt([&] { voxels = run.readSlab(run.slabs[k]); });
      // One message goes out for each slab, empty if the read was skipped or failed, to match the
      // lead's one receive for it.
      group.send(voxels, voxels != nullptr ? run.slabs[k].GetNumberOfPixels() * run.voxelBytes : 0,
                 0);
    }
    return;
  }
  run.attempt([&] { run.beginVolume(); });
  std::vector<char> received;
  for (std::size_t k = 0; k < run.slabs.size(); ++k) {
    const int owner = ownerOf(k);
    if (owner == 0) {
      run.attempt([&] { run.writeSlab(run.slabs[k]); });
      continue;
    }
    received.resize(run.slabs[k].GetNumberOfPixels() * run.voxelBytes);
    // Received even after rank 0 has failed, since the sender still sends; a message of another
    // length is not written.
    const bool sent = group.receive(received.data(), received.size(), owner) == received.size();
    run.attempt([&] {
      if (sent) {
        run.writeVoxels(run.slabs[k], received.data());
      }
    });
  }
}

} // namespace lamello
