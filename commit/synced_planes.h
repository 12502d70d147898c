#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lamello {

// What one record of synced planes says: planes `first` up to `end`, which
// hold slices `firstSlice` up to `endSlice` of the list, whose identities
// then had the check `slicesCheck`.
struct PlanesRecord {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  std::uint64_t firstSlice = 0;
  std::uint64_t endSlice = 0;
  std::uint32_t slicesCheck = 0;
};

// The planes of a staged volume that its writers wrote and synced, recorded
// in the staging folder so that a later run can go on from them. Each
// writing process appends to a record of its own (a shared file system need
// not append atomically for several). A record line carries the check of
// the planes' bytes in the staged file, and a check of its own, so that a
// line cut short by a kill or damaged, or planes changed or lost since,
// count for nothing.
class SyncedPlanes {
public:
  // Appends to the record of writer `writer` in the staging folder `folder`,
  // of planes in the staged file `dataFile` (a name in its files' folder).
  SyncedPlanes(const std::string& folder, int writer, std::string dataFile);
  ~SyncedPlanes();
  SyncedPlanes(const SyncedPlanes&) = delete;
  SyncedPlanes& operator=(const SyncedPlanes&) = delete;

  // The planes of `record` are written and synced, as the `bytes` from
  // `offset` of the data file. False where the record could not be kept.
  bool record(const PlanesRecord& record, std::uint64_t offset, std::uint64_t bytes);

private:
  std::string dataPath_;
  std::string dataFile_;
  int fd_ = -1;
};

// The records in `folder` whose planes its staged files still hold as
// recorded.
std::vector<PlanesRecord> syncedPlanesIn(const std::string& folder);

} // namespace lamello
