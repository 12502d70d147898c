/*
 * Divides slabs among ranks and turns plane starts and plane ranges into text and back, so that
 * ranks can exchange them as strings. Each encoder and its decoder share one layout and must
 * change together.
 */
#include "cluster/rank_messages.h"

#include <algorithm>
#include <sstream>

namespace lamello {

std::pair<std::size_t, std::size_t> slabsOfRank(std::size_t count, int rank, int ranks) {
  const auto first = [&](int r) {
    // Rounds r * count / ranks up, so ranges meet without gaps: 10 slabs on 4 ranks start at 0, 3,
    // 5 and 8. With fewer slabs than ranks some ranges are empty, but never rank 0's unless there
    // are no slabs.
    return (static_cast<std::size_t>(r) * count + static_cast<std::size_t>(ranks) - 1) /
           static_cast<std::size_t>(ranks);
  };
  return {first(rank), first(rank + 1)};
}

// Plane 0's offset, whether gzipped, the head's length, the head, the data
// file's name.
std::string encode(const PlanesStart& start) {
  return std::to_string(start.offset) + "/" + (start.gzipped ? "1" : "0") + "/" +
         std::to_string(start.head.size()) + "/" + start.head +
         start.dataFile.substr(start.dataFile.rfind('/') + 1);
}

PlanesStart decode(const std::string& text, const std::string& folder) {
  PlanesStart start;
  std::size_t at = 0;
  const auto number = [&] {
    const auto slash = text.find('/', at);
    const auto value = std::stoull(text.substr(at, slash - at));
    at = slash + 1;
    return value;
  };
  start.offset = number();
  start.gzipped = number() != 0;
  // The head is cut by its length, so it may itself contain slashes.
  const auto headBytes = number();
  start.head = text.substr(at, headBytes);
  start.dataFile = folder + text.substr(at + headBytes);
  return start;
}

std::string encode(const PlaneRanges& ranges) {
  std::string text;
  for (const auto& range : ranges) {
    text += std::to_string(range.first) + ' ' + std::to_string(range.second) + ' ';
  }
  return text;
}

PlaneRanges decodeRanges(const std::string& text) {
  PlaneRanges ranges;
  std::istringstream numbers(text);
  for (std::pair<std::uint64_t, std::uint64_t> range; numbers >> range.first >> range.second;) {
    ranges.push_back(range);
  }
  return ranges;
}

bool covers(PlaneRanges ranges, std::uint64_t first, std::uint64_t end) {
  // Sorted so that one pass can move first along: ranges 0-4 and 4-9 take 2 to 4, then 9, covering
  // 2-8; a gap leaves it short of end.
  std::sort(ranges.begin(), ranges.end());
  for (const auto& range : ranges) {
    if (range.first <= first && range.second > first) {
      first = range.second;
    }
  }
  return first >= end;
}

} // namespace lamello
