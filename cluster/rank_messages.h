#pragma once

#include "writing/slab_output.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lamello {

// What lamello-mpi's ranks work out alike, and tell each other as text.

// The slabs rank `rank` of `ranks` writes, of `count`: slab k goes to rank
// k * ranks / count, so that rank 0, which writes the header, has the first.
std::pair<std::size_t, std::size_t> slabsOfRank(std::size_t count, int rank, int ranks);

// Where rank 0's first slab began the volume; the data file by its name in
// `folder`.
std::string encode(const PlanesStart& start);
PlanesStart decode(const std::string& text, const std::string& folder);

// Ranges of planes, `first` up to `end`.
using PlaneRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
std::string encode(const PlaneRanges& ranges);
PlaneRanges decodeRanges(const std::string& text);
// Whether `ranges` together hold every plane from `first` up to `end`.
bool covers(PlaneRanges ranges, std::uint64_t first, std::uint64_t end);

} // namespace lamello
