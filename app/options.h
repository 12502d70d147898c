#pragma once

#include "common/store_layout.h"
#include "common/value_map.h"
#include "common/volume_type.h"
#include "common/voxel_size.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lamello {

// What the options before the pattern ask for; their absence keeps every
// run as it is without them.
struct Options {
  bool help = false;
  bool version = false;
  bool quiet = false;
  // lamello-mpi's: go on from the slabs a stopped run of the same command
  // wrote and synced.
  bool resume = false;
  // lamello-mpi's: the ranks write their planes through MPI-IO.
  bool mpiIo = false;
  VolumeType type;
  ValueMap map;
  // The file that lists the slice names, "-" for standard input.
  std::optional<std::string> files;
  // The folder of slices, in place of the pattern or the list; its folders
  // too; the DICOM series it stacks; gaps and uneven steps allowed.
  std::optional<std::string> folder;
  bool recursive = false;
  std::optional<std::string> series;
  bool allowUneven = false;
  // With --series=each: the outputs' names, %s the series number.
  std::optional<std::string> outputNames;
  // A JSON sidecar of the acquisition beside the volume, and the patient's
  // identity in it.
  bool sidecar = false;
  bool keepIdentity = false;
  std::optional<unsigned> threads;
  // How hard the .gz outputs are deflated, 1 to 9.
  std::optional<int> level;
  // How an .ome.zarr output is laid out: its chunks (z, y, x), levels,
  // codec and the memory its writer may hold.
  std::optional<std::array<std::uint64_t, 3>> chunks;
  std::optional<unsigned> levels;
  std::optional<ChunkCodec> compression;
  std::optional<std::uint64_t> memory;
  // A store written in parts: this run's part K of N, or the run that
  // finishes it.
  std::optional<std::array<unsigned, 2>> part;
  bool finish = false;
  // The first of those given, for the refusal of another output.
  std::optional<std::string> storeOption;
  // The volume's spacing (x, y, z) and its unit, in place of the slices'.
  std::optional<std::array<double, 3>> spacing;
  std::optional<SpatialUnit> unit;
};

struct CommandLine {
  Options options;
  // The arguments after the options.
  std::vector<std::string> operands;
  // Why lamello refuses the first option given that only lamello-mpi takes.
  std::optional<std::string> ranksOnly;
};

// Takes the words that begin with "--" before the first other argument as
// options, up to a "--" of its own; throws std::invalid_argument, in one
// line, for an unknown option or a malformed value.
CommandLine parseCommandLine(int argc, const char* const argv[]);

// The text of --help, and the man page's list of the options (roff), both
// from the one table of options.
std::string helpText(const std::string& program);
std::string manPageOptions();

} // namespace lamello
