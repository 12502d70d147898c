#pragma once

#include "slice_fixtures.h"

#include <cstdint>
#include <string>
#include <vector>

// An output name and the companion files its handler writes beside it.
struct Output {
  std::string name;
  std::vector<std::string> companions;
};

// Every output name, with its companions.
extern const std::vector<Output> everyOutput;

// The outputs that come with companions.
extern const std::vector<Output> pairedOutputs;

// Pixels that no codec can squeeze, so that a full disk stays full.
SliceImage::Pointer noiseSlice(unsigned width, unsigned height, std::uint32_t seed);

// Puts an earlier output and its companions in `folder`.
void placeEarlier(const std::string& folder, const Output& output);

void expectEarlierIntact(const std::string& folder, const Output& output);

// The names in `folder` besides those of `output`: a staging folder left
// behind, or a file that should not be there.
std::vector<std::string> strays(const std::string& folder, const Output& output);

// Whether a staging folder exists in `folder`, and whether the staged
// output `name` is in it yet.
struct Staging {
  bool exists = false;
  bool writing = false;
};
Staging stagingIn(const std::string& folder, const std::string& name);
