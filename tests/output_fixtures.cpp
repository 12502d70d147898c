/*
 * Tables of output names and helpers for tests that write over an earlier output. placeEarlier
 * fills a folder with marker files, and expectEarlierIntact later compares them with the same
 * text, so both need the same Output. strays and stagingIn only look at the folder's top level and
 * report what else a run has put there.
 */
#include "output_fixtures.h"

#include "tool_run.h"

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

const std::vector<Output> everyOutput = {
    {"v.mha", {}},        {"v.mhd", {"v.raw"}}, {"v.nii", {}},      {"v.nii.gz", {}},
    {"v.hdr", {"v.img"}}, {"v.img", {"v.hdr"}}, {"v.nrrd", {}},     {"v.nhdr", {"v.raw"}},
    {"v.vtk", {}},        {"v.dcm", {}},        {"v.tif", {}},      {"v.lsm", {}},
    {"v.gipl", {}},       {"v.gipl.gz", {}},    {"v.pic", {}},      {"v.spr", {"v.sdt"}},
    {"v.h5", {}},         {"v.png", {}},        {"v.ome.zarr", {}},
};

// v.mhd and v.nhdr share v.raw, so two entries placed in one folder can overwrite each other.
const std::vector<Output> pairedOutputs = {
    {"v.mhd", {"v.raw"}}, {"v.nhdr", {"v.raw"}}, {"v.hdr", {"v.img"}},
    {"v.img", {"v.hdr"}}, {"v.spr", {"v.sdt"}},
};

SliceImage::Pointer noiseSlice(unsigned width, unsigned height, std::uint32_t seed) {
  const auto slice = SliceImage::New();
  slice->SetRegions(SliceImage::SizeType{{width, height}});
  slice->Allocate();
  // Xorshift never leaves a state of 0; the + 1 makes seed 0 start from 1.
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    slice->GetBufferPointer()[i] = static_cast<std::uint8_t>(state >> 24);
  }
  return slice;
}

void placeEarlier(const std::string& folder, const Output& output) {
  // Each marker holds its own file name, so swapped files show too. Even v.ome.zarr is placed as a
  // plain file.
  std::ofstream(folder + "/" + output.name) << "earlier " << output.name;
  for (const std::string& companion : output.companions) {
    std::ofstream(folder + "/" + companion) << "earlier " << companion;
  }
}

void expectEarlierIntact(const std::string& folder, const Output& output) {
  std::vector<std::string> names = output.companions;
  names.emplace_back(output.name);
  for (const std::string& name : names) {
    EXPECT_TRUE(fileContents(folder + "/" + name) == "earlier " + name) << name << " changed";
  }
}

std::vector<std::string> strays(const std::string& folder, const Output& output) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename();
    bool known = name == output.name;
    for (const std::string& companion : output.companions) {
      known = known || name == companion;
    }
    if (!known) {
      names.push_back(name);
    }
  }
  return names;
}

Staging stagingIn(const std::string& folder, const std::string& name) {
  Staging staging;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_directory()) {
      // Any directory counts as staging, even an output that is itself a folder.
      staging.exists = true;
      // Once true it stays true, whatever order the entries come in.
      staging.writing = staging.writing || fs::exists(entry.path() / "files" / name);
    }
  }
  return staging;
}
