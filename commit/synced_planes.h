#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lamello {

// The planes of a staged volume that its writers wrote and synced, recorded
// in the staging folder so that a later run can go on from them. Each
// writing process appends to a record of its own (a shared file system need
// not append atomically for several); a record line carries its own check,
// so that one cut short by a kill, or damaged, counts for nothing.
class SyncedPlanes {
public:
  // Appends to the record of writer `writer` in the staging folder `folder`.
  SyncedPlanes(const std::string& folder, int writer);
  ~SyncedPlanes();
  SyncedPlanes(const SyncedPlanes&) = delete;
  SyncedPlanes& operator=(const SyncedPlanes&) = delete;

  // Planes `first` up to `end` are written and synced.
  void record(std::uint64_t first, std::uint64_t end);

private:
  int fd_ = -1;
};

// The plane ranges that every writer's record in `folder` holds.
std::vector<std::pair<std::uint64_t, std::uint64_t>> syncedPlanesIn(const std::string& folder);

} // namespace lamello
