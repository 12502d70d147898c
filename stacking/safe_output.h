#pragma once

#include "itkMacro.h"

#include <string>

namespace lamello {

// Makes the output and its companion files (.raw, .img, .sdt ...) appear
// only complete. The writer writes under the final base names into a
// private staging folder beside the output, so that a header naming its data
// file by base name stays right; commit() checks that every write succeeded,
// syncs, and renames the files over the final names, companions first and
// the named file last. Until then any earlier output stays as it was, and a
// staging folder that is not committed is removed.
class SafeOutput {
public:
  explicit SafeOutput(const std::string& outputName);
  ~SafeOutput();
  SafeOutput(const SafeOutput&) = delete;
  SafeOutput& operator=(const SafeOutput&) = delete;

  // The name to give the writer.
  const std::string& stagedName() const { return stagedName_; }

  void commit();

  // Speaks of the final names where a library's message names staged ones.
  void showFinalNames(itk::ExceptionObject& error) const;

private:
  std::string folder_;
  std::string baseName_;
  std::string staging_;
  std::string stagedName_;
  bool committed_ = false;
};

// Removes the staging folder of a run that a signal ends. Async-signal-safe.
void discardStagingAfterSignal();

} // namespace lamello
