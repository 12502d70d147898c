/*
 * Translates component types to option names and back, and holds the process-wide state for stored
 * values. keepStoredValues sets the mode and clears the rescale; noteStoredRescale then records
 * one and compares later ones with it, and storedRescale reports it. The flag is atomic and a
 * mutex guards the rescale, so several threads may note slices.
 */
#include "common/volume_type.h"

#include <atomic>
#include <mutex>

#include <utility>

namespace lamello {
namespace {

const std::pair<const char*, itk::IOComponentEnum> componentNames[] = {
    {"uint8", itk::IOComponentEnum::UCHAR},   {"int8", itk::IOComponentEnum::CHAR},
    {"uint16", itk::IOComponentEnum::USHORT}, {"int16", itk::IOComponentEnum::SHORT},
    {"uint32", itk::IOComponentEnum::UINT},   {"int32", itk::IOComponentEnum::INT},
    {"float32", itk::IOComponentEnum::FLOAT}, {"float64", itk::IOComponentEnum::DOUBLE},
};

} // namespace

const itk::IOComponentEnum volumeComponents[8] = {
    itk::IOComponentEnum::UCHAR, itk::IOComponentEnum::CHAR,   itk::IOComponentEnum::USHORT,
    itk::IOComponentEnum::SHORT, itk::IOComponentEnum::UINT,   itk::IOComponentEnum::INT,
    itk::IOComponentEnum::FLOAT, itk::IOComponentEnum::DOUBLE,
};

std::optional<itk::IOComponentEnum> componentNamed(const std::string& name) {
  for (const auto& [text, component] : componentNames) {
    if (name == text) {
      return component;
    }
  }
  return std::nullopt;
}

std::optional<std::string> nameOfComponent(itk::IOComponentEnum component) {
  for (const auto& [text, named] : componentNames) {
    if (component == named) {
      return text;
    }
  }
  return std::nullopt;
}

namespace {

std::atomic<bool> storedValues{false};
std::mutex rescaleMutex;
std::optional<StoredRescale> firstRescale;

} // namespace

void keepStoredValues(bool keep) {
  storedValues = keep;
  // The flag has already changed by now, so the two are not one step: call this before any thread
  // notes a slice of the new volume.
  const std::lock_guard<std::mutex> lock(rescaleMutex);
  firstRescale.reset();
}

bool keepsStoredValues() {
  return storedValues;
}

std::optional<StoredRescale> noteStoredRescale(const StoredRescale& rescale) {
  const std::lock_guard<std::mutex> lock(rescaleMutex);
  // The first call to get the lock after a reset sets the reference, whichever slice it is for.
  if (!firstRescale) {
    firstRescale = rescale;
  }
  // Compared exactly, without tolerance: after slope 2, intercept 0, a slice with slope 1 gets the
  // 2 and 0 back.
  if (firstRescale->slope == rescale.slope && firstRescale->intercept == rescale.intercept) {
    return std::nullopt;
  }
  return firstRescale;
}

std::optional<StoredRescale> storedRescale() {
  const std::lock_guard<std::mutex> lock(rescaleMutex);
  // Nullopt thus means either that nothing was noted or that slope 1, intercept 0 was.
  if (firstRescale && (firstRescale->slope != 1 || firstRescale->intercept != 0)) {
    return firstRescale;
  }
  return std::nullopt;
}

VolumeType eachSliceRescaled() {
  return {false, itk::IOComponentEnum::FLOAT};
}

} // namespace lamello
