/*
 * Writes a volume as a Zarr version 2 store of several levels, each a reduced copy of the one
 * below. planStore() settles chunks and levels within a memory limit; ZarrStore then takes level-0
 * planes in order, and addPlane() passes reduced planes up the levels while it gathers each
 * level's planes into rows of chunks, which writeChunkRow() encodes on threads. A run split into
 * parts leaves planes of chunk rows that cross a part's limits in the edges folder, and
 * finishParts() joins them once the parts are done. finish() must follow the last plane, as it
 * flushes planes still waiting for a pair.
 */
#include "writing/zarr_store.h"

#include "common/file_contents.h"
#include "common/full_write.h"
#include "common/refusals.h"
#include "common/volume_type.h"
#include "common/voxel_size.h"
#include "process/worker_pool.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <numeric>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace lamello {
namespace {

// Process-wide settings, kept for callers of the getters: planStore() and ZarrStore do not read
// them but take theirs as arguments.
StoreLayout layoutInUse;
StorePart partInUse;

constexpr std::uint64_t mib = std::uint64_t{1} << 20;
// What the run's slab loop holds beside the store: two slabs of 12 MiB, or
// two planes where a plane is larger.
constexpr std::uint64_t slabLoopBytes = 24 * mib;

// to_chars() gives the shortest text that reads back as the same double, whatever the locale. It
// writes no terminating zero, so the string is cut at the returned end.
std::string number(double value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

std::string triple(const std::array<double, 3>& xyz) {
  // Zarr's axes run z, y, x.
  return "[" + number(xyz[2]) + ", " + number(xyz[1]) + ", " + number(xyz[0]) + "]";
}

std::string dtypeOf(itk::IOComponentEnum component, std::size_t bytes) {
  using Type = itk::IOComponentEnum;
  const bool floating = component == Type::FLOAT || component == Type::DOUBLE;
  const bool signedType = component == Type::CHAR || component == Type::SHORT ||
                          component == Type::INT || component == Type::LONG;
  // Chunks are copied in the machine's byte order, so the type string has to name it: the first
  // byte of a 16-bit 1 is 1 on a little-endian machine. Unsigned 2-byte voxels give "<u2" there,
  // and single bytes "|u1" on either kind.
  const std::uint16_t probe = 1;
  std::uint8_t first = 0;
  std::memcpy(&first, &probe, 1);
  const char order = bytes == 1 ? '|' : first == 1 ? '<' : '>';
  return std::string(1, order) + (floating ? "f" : signedType ? "i" : "u") + std::to_string(bytes);
}

[[noreturn]] void failWrite(const std::string& name, int error) {
  throw std::runtime_error("\"" + name + "\" could not be written: " + std::strerror(error));
}

// A folder that exists already is accepted, since a resumed run and the parts of one store meet in
// the same folders. O_NOFOLLOW refuses a symbolic link in its place. The caller owns the
// descriptor; `shown` serves messages only.
int openFolder(int at, const std::string& name, const std::string& shown) {
  if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) {
    failWrite(shown, errno);
  }
  const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    failWrite(shown, errno);
  }
  return fd;
}

// Writes `bytes` as `name` in `at`, whole or not at all.
void keepWhole(int at, const std::string& name, const void* bytes, std::size_t size,
               const std::string& shown) {
  // writeFileWhole() returns an error number, 0 for success.
  if (const int error = writeFileWhole(at, name, bytes, size, false)) {
    failWrite(shown, error);
  }
}

// Removes what writers killed before their renames left in the folder
// `fd`, `depth` folders down: run alone, with no writer left.
void removePartials(int fd, unsigned depth) {
  // closedir() closes the descriptor that the stream was made from, so the stream gets a duplicate
  // and the caller keeps `fd`. Cleaning is best effort: a folder that cannot be listed is passed
  // over.
  DIR* const folder = ::fdopendir(::dup(fd));
  if (folder == nullptr) {
    return;
  }
  std::vector<std::string> folders;
  while (const struct dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    if (name.find(partialMark) != std::string::npos) {
      ::unlinkat(fd, name.c_str(), 0);
    } else if (depth > 0 && (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN)) {
      // Some file systems report no entry type; such a name is tried as a folder, and the
      // O_DIRECTORY open below fails harmlessly if it is a file.
      folders.push_back(name);
    }
  }
  ::closedir(folder);
  for (const std::string& name : folders) {
    const int inner = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner >= 0) {
      removePartials(inner, depth - 1);
      ::close(inner);
    }
  }
}

void writeText(int at, const std::string& name, const std::string& text, const std::string& shown) {
  keepWhole(at, name, text.data(), text.size(), shown + "/" + name);
}

// Rounds up, so that an odd last row, column or plane keeps a place in the level above: 5 gives 3,
// and 1 stays 1.
std::uint64_t halved(std::uint64_t size) {
  return (size + 1) / 2;
}

// The plane of the level above: each pixel the mean of a 2 x 2 block of
// `a` and, where given, of `b`; blocks cut by an edge average what they
// hold. Integer means round half up, as floor(mean + 0.5).
template <typename T>
void reducePlanes(const T* a, const T* b, std::uint64_t width, std::uint64_t height, T* out) {
  const std::uint64_t outWidth = halved(width);
  for (std::uint64_t j = 0; j < halved(height); ++j) {
    // The last block of an odd height has one row: with height 5, j = 2 covers row 4 alone.
    // Columns go the same way.
    const std::uint64_t rows = 2 * j + 1 < height ? 2 : 1;
    for (std::uint64_t i = 0; i < outWidth; ++i) {
      const std::uint64_t columns = 2 * i + 1 < width ? 2 : 1;
      double sum = 0;
      for (std::uint64_t y = 2 * j; y < 2 * j + rows; ++y) {
        for (std::uint64_t x = 2 * i; x < 2 * i + columns; ++x) {
          sum += static_cast<double>(a[y * width + x]);
          if (b != nullptr) {
            sum += static_cast<double>(b[y * width + x]);
          }
        }
      }
      // Divides by the voxels really summed, from 1 in a corner of a lone plane to 8 in a full
      // block of two planes.
      const double mean = sum / static_cast<double>(rows * columns * (b != nullptr ? 2 : 1));
      if constexpr (std::is_integral_v<T>) {
        // Values 1, 2, 2 and 1 have the mean 1.5 and give 2; a mean of -1.5 gives -1, since
        // floor() rounds towards minus infinity after the 0.5 is added.
        out[j * outWidth + i] = static_cast<T>(std::floor(mean + 0.5));
      } else {
        out[j * outWidth + i] = static_cast<T>(mean);
      }
    }
  }
}

std::uint64_t planeBytes(const StoreLevel& level, std::size_t voxelBytes) {
  return level.size[0] * level.size[1] * voxelBytes;
}

// An estimate that has to follow the buffers of ZarrStore::Level and writeChunkRow(): planStore()
// holds it against the limit, so a new buffer there needs a term here.
std::uint64_t memoryOf(const StoreVolume& volume, const std::vector<StoreLevel>& levels,
                       const std::array<std::uint64_t, 3>& chunks, unsigned threads) {
  std::uint64_t bytes = std::max(slabLoopBytes, 2 * planeBytes(levels[0], volume.voxelBytes));
  for (const StoreLevel& level : levels) {
    // A chunk's depth of planes, the plane waiting for its pair, the plane
    // made for the level above.
    bytes += (std::min(chunks[2], level.size[2]) + 2) * planeBytes(level, volume.voxelBytes);
  }
  // A chunk and its encoding on every thread.
  const std::uint64_t chunk = chunks[0] * chunks[1] * chunks[2] * volume.voxelBytes;
  return bytes + std::uint64_t{threads} * (2 * chunk + 64 * 1024);
}

} // namespace

void useStoreLayout(const StoreLayout& layout) {
  layoutInUse = layout;
}

const StoreLayout& storeLayout() {
  return layoutInUse;
}

void useStorePart(const StorePart& part) {
  partInUse = part;
}

const StorePart& storePart() {
  return partInUse;
}

StorePlan planStore(const StoreVolume& volume, const StoreLayout& layout, unsigned threads,
                    const std::string& outputName) {
  StorePlan plan;
  for (unsigned d = 0; d < 3; ++d) {
    // The option gives z, y, x.
    const std::uint64_t given = layout.chunks[2 - d];
    // 0 asks for the default side. A chunk is no larger than the volume on its axis, and at least
    // 1, which keeps the divisions by chunk sizes defined.
    plan.chunks[d] =
        std::max<std::uint64_t>(1, std::min(given != 0 ? given : defaultChunkSide, volume.size[d]));
  }
  StoreLevel level{volume.size, volume.spacing, volume.origin, false};
  plan.levels.push_back(level);
  for (;;) {
    const StoreLevel& below = plan.levels.back();
    // A given level count is met exactly; otherwise levels are added until one fits in a single
    // chunk, with 64 as the cap. A 1000 x 1000 x 300 volume of equal spacing in chunks of 128 gets
    // four levels, the last 125 x 125 x 38.
    if (layout.levels != 0 ? plan.levels.size() >= layout.levels
                           : (below.size[0] <= plan.chunks[0] && below.size[1] <= plan.chunks[1] &&
                              below.size[2] <= plan.chunks[2]) ||
                                 plan.levels.size() >= 64) {
      break;
    }
    // Planes far apart are not halved until the pixels are as far apart.
    const bool far = below.scale[2] >= 2 * std::max(below.scale[0], below.scale[1]);
    // A copy, because push_back() may move the vector's storage and leave `below` dangling;
    // `below` is not used after it.
    StoreLevel above = below;
    // With spacings 1, 1 and 5 the planes are kept at the first two reductions (5 >= 2, 5 >= 4)
    // and halved at the third, where 5 < 8. A single plane has no pair and is not halved either.
    above.halvesPlanes = !far && below.size[2] > 1;
    for (unsigned d = 0; d < 3; ++d) {
      if (d < 2 || above.halvesPlanes) {
        above.size[d] = halved(below.size[d]);
        above.scale[d] = 2 * below.scale[d];
        // A block's centre lies half a voxel spacing past the centre of its first voxel. Spacing 2
        // from origin 0 gives spacing 4 from 1, then spacing 8 from 3, the mean of 0, 2, 4 and 6.
        above.translation[d] = below.translation[d] + below.scale[d] / 2;
      }
    }
    plan.levels.push_back(above);
  }
  // The depth is first in the option's order, so 0 there means that no depth was asked for and it
  // may shrink to fit the limit. A given depth is left alone. The levels stay as chosen with the
  // deeper chunks.
  if (layout.chunks[0] == 0) {
    while (plan.chunks[2] > 1 &&
           memoryOf(volume, plan.levels, plan.chunks, threads) > layout.memory) {
      plan.chunks[2] /= 2;
    }
  }
  plan.memory = memoryOf(volume, plan.levels, plan.chunks, threads);
  if (plan.memory > layout.memory) {
    // Rounded up to whole MiB, so that the amount the message proposes is not below the estimate.
    const std::uint64_t need = (plan.memory + mib - 1) / mib;
    throw OneLineRefusal(
        "\"" + outputName + "\" takes " + std::to_string(need) + " MiB to write (" +
        std::to_string(plan.chunks[2]) + " planes of " + std::to_string(volume.size[0]) + " x " +
        std::to_string(volume.size[1]) + " at a time, and as many at every level), past the " +
        std::to_string(layout.memory / mib) +
        " MiB that --memory allows: --memory=" + std::to_string(need) + "M allows it");
  }
  return plan;
}

namespace {

// How many planes of level 0 each plane of every level stands for.
std::vector<std::uint64_t> planeFactors(const StorePlan& plan) {
  // Levels whose planes are halved double the factor and others repeat it: kept, halved, halved
  // gives 1, 1, 2, 4.
  std::vector<std::uint64_t> factors{1};
  for (std::size_t k = 1; k < plan.levels.size(); ++k) {
    factors.push_back(factors.back() * (plan.levels[k].halvesPlanes ? 2 : 1));
  }
  return factors;
}

std::uint64_t depthOf(const StorePlan& plan, std::size_t k) {
  return std::min(plan.chunks[2], plan.levels[k].size[2]);
}

// The planes of level `k` that the level-0 planes first up to end make.
std::array<std::uint64_t, 2> levelPlanes(const StorePlan& plan, std::size_t k,
                                         std::array<std::uint64_t, 2> planes) {
  const std::uint64_t factor = planeFactors(plan)[k];
  const std::uint64_t total = plan.levels[0].size[2];
  // An empty range must stay empty: at the end of a volume of 10 planes with factor 4, {10, 10}
  // would otherwise become {2, 3} and claim the last plane.
  if (planes[0] == planes[1]) {
    return {planes[0] / factor, planes[0] / factor};
  }
  // The range that reaches the volume's end takes the level's full size, because a cut block still
  // makes a plane. Of 10 planes with factor 4, planes 4 up to 10 make {1, 3}, where 10 / 4 would
  // lose plane 2.
  return {planes[0] / factor, planes[1] == total ? plan.levels[k].size[2] : planes[1] / factor};
}

} // namespace

// `index` counts from 1; 0, the finisher's, must not be passed, as index - 1 would wrap round.
// Neighbouring parts meet without gap or overlap, since one's end is computed just as the next
// one's start. With more parts than units some ranges are empty.
std::array<std::uint64_t, 2> planesOfPart(const StorePlan& plan, unsigned index, unsigned count) {
  const std::vector<std::uint64_t> factors = planeFactors(plan);
  const std::uint64_t total = plan.levels[0].size[2];
  // A part begins on a chunk row of some level and on a block of every one.
  const auto unitOf = [&](std::size_t k) {
    // In level-0 planes. The multiple of the top factor keeps each block of planes within one
    // part, so no part needs another's planes to reduce its own.
    return std::lcm(depthOf(plan, k) * factors[k], factors.back());
  };
  std::uint64_t unit = unitOf(0);
  // The coarsest level with enough units for the parts wins, so that fewer chunk rows are shared.
  // For 300 planes, depth 64 and factors 1, 2, 4 and 8, two parts use level 2's unit of 256 and
  // get 0 to 256 and 256 to 300. Four parts fall back to 64 and split at 64, 128 and 192.
  for (std::size_t k = plan.levels.size(); k-- > 1;) {
    if ((total + unitOf(k) - 1) / unitOf(k) >= count) {
      unit = unitOf(k);
      break;
    }
  }
  const std::uint64_t units = (total + unit - 1) / unit;
  return {std::min(total, (index - 1) * units / count * unit),
          std::min(total, index * units / count * unit)};
}

// One level's state while planes stream through it. `planes` holds the chunk row being filled,
// `pending` the first plane of a pair until the second comes, and `reduced` the plane made for the
// level above. Both descriptors belong to the level and are closed by ~ZarrStore(); edgesFd stays
// -1 until edgesOf() is asked for it.
struct ZarrStore::Level {
  StoreLevel shape;
  std::array<std::uint64_t, 3> chunks{};
  int fd = -1;
  int edgesFd = -1;
  std::string shown;
  // This part's planes of the level, and the next to come.
  std::array<std::uint64_t, 2> range{};
  std::uint64_t next = 0;
  std::vector<std::uint8_t> planes;
  std::vector<std::uint8_t> pending;
  bool hasPending = false;
  std::vector<std::uint8_t> reduced;
};

ZarrStore::ZarrStore(const std::string& folder, const StoreVolume& volume, const StorePlan& plan,
                     const ChunkCompression& compression, const StorePart& part)
    : folder_(folder), volume_(volume), plan_(plan), compression_(compression), part_(part) {
  // A store there already is a stopped run's, taken over with its staging
  // folder, or another part's: the chunks that hold what this run computes
  // are kept.
  if (::mkdir(folder.c_str(), 0777) != 0) {
    if (errno != EEXIST) {
      failWrite(folder, errno);
    }
    // Makes writeChunkRow() compare each chunk with the stored one before it writes.
    resumed_ = true;
  }
  folderFd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folderFd_ < 0) {
    failWrite(folder, errno);
  }
  // A store's levels, chunk rows and chunk columns; parts of a store that
  // may be running are left to the run that finishes them.
  if (resumed_ && (part.count == 1 || part.index == 0)) {
    removePartials(folderFd_, 3);
  }
  // Index 0 is the finisher, which is fed no planes itself: its range is empty at every level.
  const auto planes =
      part.index == 0 ? std::array<std::uint64_t, 2>{} : planesOfPart(plan, part.index, part.count);
  for (std::size_t k = 0; k < plan.levels.size(); ++k) {
    auto level = std::make_unique<Level>();
    level->shape = plan.levels[k];
    for (unsigned d = 0; d < 3; ++d) {
      // Cut to the level's size, so a small upper level is stored in small chunks instead of
      // padded ones.
      level->chunks[d] = std::min(plan.chunks[d], level->shape.size[d]);
    }
    level->shown = folder + "/" + std::to_string(k);
    level->fd = openFolder(folderFd_, std::to_string(k), level->shown);
    level->planes.resize(level->chunks[2] * planeBytes(level->shape, volume.voxelBytes));
    level->range = levelPlanes(plan, k, planes);
    // Planes carry no index of their own: a part's first plane is taken as the first of its range,
    // and next counts on from there.
    level->next = level->range[0];
    levels_.push_back(std::move(level));
  }
}

void ZarrStore::writeMetadata() {
  // Without a slash rfind() gives npos, and npos + 1 is 0, which keeps the whole name. The last
  // nine characters are then dropped, or all of a shorter name.
  const std::string base = folder_.substr(folder_.rfind('/') + 1);
  const std::string name = base.substr(0, base.size() - std::min<std::size_t>(9, base.size()));
  std::string datasets;
  const std::size_t bytes = volume_.voxelBytes;
  for (std::size_t k = 0; k < levels_.size(); ++k) {
    const Level& level = *levels_[k];
    const auto& size = level.shape.size;
    const auto& chunks = level.chunks;
    writeText(level.fd, ".zarray",
              "{\n  \"zarr_format\": 2,\n  \"shape\": [" + std::to_string(size[2]) + ", " +
                  std::to_string(size[1]) + ", " + std::to_string(size[0]) + "],\n  \"chunks\": [" +
                  std::to_string(chunks[2]) + ", " + std::to_string(chunks[1]) + ", " +
                  std::to_string(chunks[0]) + "],\n  \"dtype\": \"" +
                  dtypeOf(volume_.component, bytes) +
                  "\",\n  \"compressor\": " + compressorJson(compression_, bytes) +
                  ",\n  \"fill_value\": 0,\n  \"order\": \"C\",\n  \"filters\": null,\n"
                  "  \"dimension_separator\": \"/\"\n}\n",
              level.shown);
    datasets += std::string(k == 0 ? "" : ",\n") + "        {\"path\": \"" + std::to_string(k) +
                "\", \"coordinateTransformations\": [{\"type\": \"scale\", \"scale\": " +
                triple(level.shape.scale) + "}, {\"type\": \"translation\", \"translation\": " +
                triple(level.shape.translation) + "}]}";
  }
  writeText(folderFd_, ".zgroup", "{\n  \"zarr_format\": 2\n}\n", folder_);
  // Without a unit the axes leave the key out instead of naming an empty one.
  const SpatialUnit spatial = voxelSize().unit;
  const std::string unit =
      spatial == SpatialUnit::none ? "" : std::string(", \"unit\": \"") + nameOf(spatial) + "\"";
  writeText(folderFd_, ".zattrs",
            "{\n  \"multiscales\": [\n    {\n      \"version\": \"0.4\",\n      \"name\": \"" +
                name + "\",\n      \"axes\": [\n        {\"name\": \"z\", \"type\": \"space\"" +
                unit + "},\n        {\"name\": \"y\", \"type\": \"space\"" + unit +
                "},\n        {\"name\": \"x\", \"type\": \"space\"" + unit +
                "}\n      ],\n      \"datasets\": [\n" + datasets +
                "\n      ],\n      \"type\": \"mean\",\n      \"metadata\": {\"description\": "
                "\"each voxel the mean of a 2 x 2 x 2 block of the level below, or of a 2 x 2 "
                "block of its plane where the planes are at least twice as far apart as the "
                "pixels\", \"method\": \"lamello\"}\n    }\n  ]\n}\n",
            folder_);
}

ZarrStore::~ZarrStore() {
  for (const auto& level : levels_) {
    ::close(level->fd);
    if (level->edgesFd >= 0) {
      ::close(level->edgesFd);
    }
  }
  for (const int fd : {edgesFd_, folderFd_}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

// Opened at first need, so a run that shares no chunk row never creates the edges folder. The
// level keeps the descriptor; callers must not close it.
int ZarrStore::edgesOf(std::size_t k) {
  Level& level = *levels_[k];
  if (level.edgesFd < 0) {
    if (edgesFd_ < 0) {
      edgesFd_ = openFolder(AT_FDCWD, part_.edges, part_.edges);
    }
    level.edgesFd = openFolder(edgesFd_, std::to_string(k), part_.edges + "/" + std::to_string(k));
  }
  return level.edgesFd;
}

void ZarrStore::addPlanes(const void* planes, std::uint64_t count) {
  const std::uint64_t bytes = planeBytes(levels_[0]->shape, volume_.voxelBytes);
  for (std::uint64_t p = 0; p < count; ++p) {
    addPlane(0, static_cast<const std::uint8_t*>(planes) + p * bytes);
  }
}

void ZarrStore::addReduced(std::size_t k, const void* pending, const void* plane) {
  Level& level = *levels_[k];
  // One buffer per level is enough: addPlane() copies what it needs of a plane before it returns,
  // and the next level reduces into a buffer of its own.
  level.reduced.resize(planeBytes(levels_[k + 1]->shape, volume_.voxelBytes));
  visitVolumeComponent(volume_.component, [&](auto pixel) {
    using T = decltype(pixel);
    reducePlanes(static_cast<const T*>(pending), static_cast<const T*>(plane), level.shape.size[0],
                 level.shape.size[1], reinterpret_cast<T*>(level.reduced.data()));
  });
  addPlane(k + 1, level.reduced.data());
}

void ZarrStore::addPlane(std::size_t k, const void* plane) {
  Level& level = *levels_[k];
  const std::uint64_t bytes = planeBytes(level.shape, volume_.voxelBytes);
  // Pairs are formed by arrival, not by index, which holds because planesOfPart() begins each part
  // on a whole block of every level. The top level has nothing above it and never keeps a pending
  // plane.
  if (k + 1 < levels_.size()) {
    if (!levels_[k + 1]->shape.halvesPlanes) {
      addReduced(k, plane, nullptr);
    } else if (!level.hasPending) {
      level.pending.assign(static_cast<const std::uint8_t*>(plane),
                           static_cast<const std::uint8_t*>(plane) + bytes);
      level.hasPending = true;
    } else {
      // Cleared before the pair goes up, so the next plane starts a new pair.
      level.hasPending = false;
      addReduced(k, level.pending.data(), plane);
    }
  }
  const std::uint64_t p = level.next++;
  const std::uint64_t row = p / level.chunks[2];
  const std::uint64_t rowFirst = row * level.chunks[2];
  const std::uint64_t rowEnd = std::min(rowFirst + level.chunks[2], level.shape.size[2]);
  // With chunks 4 deep and a range of 0 to 6 in a level of 12 planes, row 1 spans 4 to 8 and ends
  // past the range: planes 4 and 5 go to the edges folder as raw planes, and the part holding 6
  // and 7 leaves those there too.
  if (rowFirst < level.range[0] || rowEnd > level.range[1]) {
    // A row another part shares: its run's finisher writes it.
    keepWhole(edgesOf(k), std::to_string(p), plane, bytes,
              part_.edges + "/" + std::to_string(k) + "/" + std::to_string(p));
    return;
  }
  std::memcpy(level.planes.data() + (p - rowFirst) * bytes, plane, bytes);
  // rowEnd is cut at the level's last plane, so a short final row is written as well: 10 planes in
  // chunks of 4 end with a row of depth 2.
  if (p + 1 == rowEnd) {
    writeChunkRow(k, row, rowEnd - rowFirst);
  }
}

void ZarrStore::writeChunkRow(std::size_t k, std::uint64_t chunkRow, std::uint64_t depth) {
  Level& level = *levels_[k];
  const auto& size = level.shape.size;
  const auto& chunks = level.chunks;
  const std::size_t bytes = volume_.voxelBytes;
  const std::uint64_t across = (size[0] + chunks[0] - 1) / chunks[0];
  const std::uint64_t down = (size[1] + chunks[1] - 1) / chunks[1];
  const std::string row = std::to_string(chunkRow);
  const int rowFd = openFolder(level.fd, row, level.shown + "/" + row);
  try {
    // The folders are made before the threads start, so the workers can open "y/x" names below
    // rowFd without creating anything on the way.
    for (std::uint64_t y = 0; y < down; ++y) {
      ::close(
          openFolder(rowFd, std::to_string(y), level.shown + "/" + row + "/" + std::to_string(y)));
    }
    // Each index is one chunk, counted along x first, and workers only read level.planes. An
    // exception reaches the catch below, which closes rowFd.
    forEachOnThreads(across * down, workerThreads(), [&](std::size_t index) {
      const std::uint64_t x0 = (index % across) * chunks[0];
      const std::uint64_t y0 = (index / across) * chunks[1];
      thread_local std::vector<std::uint8_t> chunk;
      thread_local std::vector<std::uint8_t> encoded;
      // Zarr keeps an edge chunk whole, its outside filled with 0.
      chunk.assign(chunks[0] * chunks[1] * chunks[2] * bytes, 0);
      const std::uint64_t width = std::min(chunks[0], size[0] - x0) * bytes;
      const std::uint64_t height = std::min(chunks[1], size[1] - y0);
      for (std::uint64_t z = 0; z < depth; ++z) {
        for (std::uint64_t y = 0; y < height; ++y) {
          // Source lines are a whole plane's width apart, target lines a whole chunk's. In a plane
          // 100 wide with chunks of 64, the second chunk starts at x 64 and copies 36 voxels a
          // line; its other 28 stay 0.
          std::memcpy(chunk.data() + ((z * chunks[1] + y) * chunks[0]) * bytes,
                      level.planes.data() + ((z * size[1] + y0 + y) * size[0] + x0) * bytes, width);
        }
      }
      const std::string name =
          std::to_string(y0 / chunks[1]) + "/" + std::to_string(x0 / chunks[0]);
      total_.fetch_add(1);
      if (resumed_) {
        thread_local std::string stored;
        stored.clear();
        const int fd = ::openat(rowFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        const bool read = fd >= 0 && readToEnd(fd, stored);
        if (fd >= 0) {
          ::close(fd);
        }
        // A stored chunk that cannot be read or holds something else is encoded and written again,
        // so a missing file needs no case of its own. The return leaves this chunk's task only.
        if (read && chunkHolds(compression_, stored, chunk)) {
          kept_.fetch_add(1);
          return;
        }
      }
      encodeChunk(compression_, chunk.data(), chunk.size(), bytes, encoded);
      keepWhole(rowFd, name, encoded.data(), encoded.size(), level.shown + "/" + row + "/" + name);
    });
  } catch (...) {
    ::close(rowFd);
    throw;
  }
  ::close(rowFd);
}

void ZarrStore::finish() {
  // Goes upwards because flushing one level can leave a lone plane in the next. With 5 planes,
  // plane 4 makes plane 2 of level 1, which waits there in turn until the next round flushes it.
  for (std::size_t k = 0; k < levels_.size(); ++k) {
    Level& level = *levels_[k];
    if (level.hasPending) {
      // The last plane of an odd count: the mean of its own blocks.
      level.hasPending = false;
      addReduced(k, level.pending.data(), nullptr);
    }
  }
  // A part leaves the metadata to finishParts(), since its own chunks are not yet the whole store.
  if (part_.count == 1) {
    writeMetadata();
  }
}

// Runs after the parts have finished, as it reads the planes they left in the edges folder. It
// takes no planes itself and uses the level buffers, otherwise idle in the finisher, to put the
// shared rows together.
void ZarrStore::finishParts() {
  // An interrupted finisher may have written some of these rows already; their chunks are then
  // compared and kept.
  resumed_ = true;
  for (std::size_t k = 0; k < levels_.size(); ++k) {
    Level& level = *levels_[k];
    std::vector<std::array<std::uint64_t, 2>> parts;
    for (unsigned index = 1; index <= part_.count; ++index) {
      parts.push_back(levelPlanes(plan_, k, planesOfPart(plan_, index, part_.count)));
    }
    const std::uint64_t bytes = planeBytes(level.shape, volume_.voxelBytes);
    const std::uint64_t depth = level.chunks[2];
    for (std::uint64_t row = 0; row * depth < level.shape.size[2]; ++row) {
      const std::uint64_t first = row * depth;
      const std::uint64_t end = std::min(first + depth, level.shape.size[2]);
      // The counterpart of the test in addPlane(): a row that lies whole within one part was
      // written by that part, and any other was left as planes. The two tests must change
      // together.
      if (std::any_of(parts.begin(), parts.end(),
                      [&](const auto& part) { return part[0] <= first && end <= part[1]; })) {
        continue;
      }
      for (std::uint64_t p = first; p < end; ++p) {
        const std::string shown = part_.edges + "/" + std::to_string(k) + "/" + std::to_string(p);
        const int fd =
            ::openat(edgesOf(k), std::to_string(p).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        std::string plane;
        const bool read = fd >= 0 && readToEnd(fd, plane);
        // Saved at once, because close() may overwrite it before the message is made.
        const int error = errno;
        if (fd >= 0) {
          ::close(fd);
        }
        // A plane of another length is refused too, since the memcpy() below copies a full plane.
        if (!read || plane.size() != bytes) {
          throw std::runtime_error(
              "\"" + shown + "\" could not be read" +
              (read ? ": it is cut short" : ": " + std::string(std::strerror(error))));
        }
        std::memcpy(level.planes.data() + (p - first) * bytes, plane.data(), bytes);
      }
      writeChunkRow(k, row, end - first);
    }
  }
  // Comes last, so a missing plane stops the run before this store's metadata is written.
  writeMetadata();
}

} // namespace lamello
