/*
 * Keeps one process-wide record of library warnings, from each text to its library and the set of
 * slices it came with. printWarningOnce fills it from the reading threads, encodedWarnings
 * flattens it for another process, mergeWarnings adds such a text to the record there, and
 * reportRepeatedWarnings sums it up. One mutex guards the record throughout, and printing happens
 * under it, so these messages do not interleave.
 */
#include "process/warning_watch.h"

#include "process/file_in_progress.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace lamello {
namespace {

struct Repeats {
  std::mutex mutex;
  // Each warning met, with its library and the slices it was given for.
  std::map<std::string, std::pair<std::string, std::set<std::string>>> slicesOf;
};

Repeats& repeats() {
  static Repeats* const kept = new Repeats; // warnings may come while the process ends
  return *kept;
}

// The warning's own words: GDCM puts where it was raised on the line before.
std::string wordsOf(const std::string& warning) {
  // "raised here\nbad tag\n" becomes "bad tag"; a warning of one line is kept whole.
  std::string words =
      warning.substr(warning.find('\n') == std::string::npos ? 0 : warning.find('\n') + 1);
  while (!words.empty() && (words.back() == '\n' || words.back() == ' ')) {
    words.pop_back();
  }
  return words.substr(0, words.find('\n'));
}

} // namespace

WarningWatch& gdcmWarningWatch() {
  thread_local WarningWatch watch;
  return watch;
}

// Silences output only: warnings are still recorded and encoded while it is false.
std::atomic<bool> printsWarnings{true};

void printWarningOnce(const std::string& library, const std::string& warning) {
  // Trailing newlines are dropped from the key, so "x" and "x\n" count as one warning.
  std::string key = warning;
  while (!key.empty() && key.back() == '\n') {
    key.pop_back();
  }
  if (key.empty()) {
    return;
  }
  Repeats& all = repeats();
  const char* const slice = fileInProgress();
  const std::lock_guard<std::mutex> lock(all.mutex);
  auto [entry, first] = all.slicesOf.try_emplace(key, library, std::set<std::string>{});
  // A set counts a slice once however often it repeats the warning; warnings outside a marked read
  // share the empty name.
  entry->second.second.insert(slice != nullptr ? slice : "");
  if (first && printsWarnings) {
    std::cerr << warning << std::flush;
  }
}

std::string encodedWarnings() {
  Repeats& all = repeats();
  const std::lock_guard<std::mutex> lock(all.mutex);
  std::string encoded;
  for (const auto& [warning, given] : all.slicesOf) {
    // Each field ends in a null byte, so none may contain one: a warning for slices a and b gives
    // library, text, 2, a, b.
    encoded += given.first + '\0' + warning + '\0' + std::to_string(given.second.size()) + '\0';
    for (const std::string& slice : given.second) {
      encoded += slice + '\0';
    }
  }
  return encoded;
}

void mergeWarnings(const std::string& encoded) {
  std::size_t at = 0;
  // Each call moves `at` past one field, so the calls below must keep the order in which
  // encodedWarnings writes.
  const auto next = [&] {
    const std::size_t end = std::min(encoded.find('\0', at), encoded.size());
    std::string word = encoded.substr(at, end - at);
    at = end + 1;
    return word;
  };
  Repeats& all = repeats();
  const std::lock_guard<std::mutex> lock(all.mutex);
  while (at < encoded.size()) {
    const std::string library = next();
    const std::string warning = next();
    auto [entry, first] = all.slicesOf.try_emplace(warning, library, std::set<std::string>{});
    // The stated count tells where this entry's slices end and the next library begins; std::stoul
    // throws if it is not a number. Slices already known for the warning are not counted again.
    for (auto slices = std::stoul(next()); slices > 0; --slices) {
      entry->second.second.insert(next());
    }
    if (first && printsWarnings) {
      // The key lost its line end when it was recorded, so one is added.
      std::cerr << warning << '\n' << std::flush;
    }
  }
}

void countWarningsOnly() {
  printsWarnings = false;
}

void reportRepeatedWarnings() {
  Repeats& all = repeats();
  const std::lock_guard<std::mutex> lock(all.mutex);
  for (const auto& [warning, given] : all.slicesOf) {
    if (given.second.size() > 1 && printsWarnings) {
      std::cerr << "lamello: " << given.first << " warned \"" << wordsOf(warning) << "\" for "
                << given.second.size() << " slices; the warning is printed once" << std::endl;
    }
  }
}

} // namespace lamello
