/*
 * Builds the output names for a batch of series by cutting one name in two and putting a numbered
 * label between the halves. The cut comes either from a user's template, at its %s, or from the
 * plain output name, before its extension. seriesOutputNames first counts how often each number
 * occurs, then makes the names in input order, so the counting pass must be complete before the
 * first name is built.
 */
#include "app/series_outputs.h"

#include "common/file_names.h"
#include "registry/handler_lookup.h"

#include <cstdio>
#include <map>
#include <stdexcept>

namespace lamello {
namespace {

[[noreturn]] void refuseTemplate(const std::string& templateName, const std::string& why) {
  throw std::invalid_argument("--output-names=" + templateName + ": " + why);
}

// The template's text before and after its %s, its %% made single.
std::pair<std::string, std::string> templateParts(const std::string& templateName) {
  std::string before;
  std::string after;
  bool seen = false;
  for (std::size_t i = 0; i < templateName.size(); ++i) {
    std::string& part = seen ? after : before;
    // For "a%%b_%s.tif" the halves become "a%b_" and ".tif". A second %s, a lone trailing % or any
    // other letter falls through to the refusal.
    if (templateName[i] != '%') {
      part += templateName[i];
    } else if (i + 1 < templateName.size() && templateName[i + 1] == '%') {
      part += '%';
      ++i;
    } else if (i + 1 < templateName.size() && templateName[i + 1] == 's' && !seen) {
      seen = true;
      ++i;
    } else {
      refuseTemplate(templateName, "it takes one %s, for the series number, and %% for a "
                                   "percent sign, and no other %");
    }
  }
  if (!seen) {
    refuseTemplate(templateName, "it takes one %s, for the series number");
  }
  // A slash before the %s is fine, since that folder is the same for every output: "out/%s.tif"
  // passes and "%s/v.tif" is refused.
  if (after.find('/') != std::string::npos) {
    refuseTemplate(templateName, "the %s goes in the file's name: the outputs share one folder");
  }
  return {before, after};
}

// The output's name before and from the longest of its format's extensions
// that it ends in.
std::pair<std::string, std::string> splitExtension(const std::string& outputName) {
  std::size_t longest = 0;
  if (const auto io = handlerForWriting(outputName)) {
    const std::string lower = lowerCase(outputName);
    for (const std::string& extension : io->GetSupportedWriteExtensions()) {
      // The strict size test keeps a name that is nothing but an extension whole. Case is ignored
      // only in the comparison; the cut is by length, so the name's own spelling survives.
      if (extension.size() > longest && extension.size() < outputName.size() &&
          endsWith(lower, lowerCase(extension))) {
        longest = extension.size();
      }
    }
  }
  // With no handler or no matching extension, longest is 0 and the label lands at the very end.
  const std::size_t at = outputName.size() - longest;
  return {outputName.substr(0, at), outputName.substr(at)};
}

} // namespace

std::vector<std::string> seriesOutputNames(const std::optional<std::string>& templateName,
                                           const std::string& outputName,
                                           const std::vector<std::optional<long>>& numbers) {
  std::map<long, unsigned> sharing;
  for (const auto& number : numbers) {
    ++sharing[number.value_or(0)];
  }
  const auto [before, after] =
      templateName ? templateParts(*templateName) : splitExtension(outputName);
  std::map<long, unsigned> told;
  std::vector<std::string> names;
  for (const auto& number : numbers) {
    const long value = number.value_or(0);
    char label[32];
    // The template only picks between two fixed formats and is never itself the format string, so
    // a percent sign in it stays plain text.
    std::snprintf(label, sizeof label, templateName ? "%ld" : "_s%03ld", value);
    std::string name = before + label;
    // For numbers 2, none, 2 the labels are _s002-1, _s000 and _s002-2.
    if (sharing[value] > 1) {
      name += "-" + std::to_string(++told[value]);
    }
    names.push_back(name + after);
  }
  return names;
}

} // namespace lamello
