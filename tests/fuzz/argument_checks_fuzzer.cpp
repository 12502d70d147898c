// Fuzzes the pattern and slice-number checks against independent models.
// Input: the pattern, a line end, then the slice-number text.

#include "app/argument_checks.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <string>

namespace {

struct ModelVerdict {
  bool accepted = true;
  bool renderable = true; // false when a width is too large to render here
  std::string rendered;   // what printf must make of the pattern, if accepted
};

// A printf conversion as the C standard and glibc spell it, positional and
// starred forms included, so that the model sees everything printf would.
const std::regex
    conversionSyntax("%(?:%|([0-9]+\\$)?([-+ "
                     "#0'I]*)(\\*|[0-9]+)?(?:\\.(\\*|[0-9]*))?(hh|ll|[hljztLqZ])?([A-Za-z]))");

bool isIntegerConversion(const std::smatch& m) {
  const std::string length = m[5];
  const bool lengthFits = length.empty() || length == "hh" || length == "h" || length == "l" ||
                          length == "ll" || length == "j" || length == "z" || length == "t";
  const std::string flags = m[2];
  return !m[1].matched && flags.find('I') == std::string::npos && m[3] != "*" && m[4] != "*" &&
         lengthFits && std::string("diouxX").find(m[6].str()) != std::string::npos;
}

ModelVerdict modelPattern(const std::string& pattern, unsigned long value) {
  ModelVerdict verdict;
  int integerConversions = 0;
  auto rest = pattern.cbegin();
  for (std::smatch m; std::regex_search(rest, pattern.cend(), m, conversionSyntax);
       rest = m[0].second) {
    const std::string literal(rest, m[0].first);
    if (literal.find('%') != std::string::npos) {
      return {false, false, {}}; // a % that starts no conversion
    }
    verdict.rendered += literal;
    if (m[0] == "%%") {
      verdict.rendered += '%';
      continue;
    }
    if (!isIntegerConversion(m) || ++integerConversions > 1) {
      return {false, false, {}};
    }
    const std::string width = m[3].str() + m[4].str();
    if (width.size() > 4) {
      verdict.renderable = false;
      continue;
    }
    char piece[20000];
    std::snprintf(piece, sizeof piece, m[0].str().c_str(), value);
    verdict.rendered += piece;
  }
  const std::string tail(rest, pattern.cend());
  if (tail.find('%') != std::string::npos) {
    return {false, false, {}};
  }
  verdict.rendered += tail;
  return verdict;
}

// atoi's reading, with overflow seen through strtoll's ERANGE.
bool modelSliceNumber(const std::string& text, std::uint32_t& value) {
  errno = 0;
  const long long parsed = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE || parsed < 0 || parsed > 4294967295LL) {
    return false;
  }
  value = static_cast<std::uint32_t>(parsed);
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  input = input.substr(0, input.find('\0'));
  const std::size_t lineEnd = input.find('\n');
  const std::string pattern = input.substr(0, lineEnd);
  const std::string numberText = lineEnd == std::string::npos ? "" : input.substr(lineEnd + 1);

  std::uint32_t expectedNumber = 0;
  const bool numberFits = modelSliceNumber(numberText, expectedNumber);
  std::uint32_t number = 0;
  bool numberAccepted = true;
  try {
    number = lamello::sliceNumber("firstSliceValue", numberText.c_str());
  } catch (const std::invalid_argument&) {
    numberAccepted = false;
  }
  if (numberAccepted != numberFits || (numberAccepted && number != expectedNumber)) {
    std::fprintf(stderr, "slice number \"%s\": check and model disagree\n", numberText.c_str());
    std::abort();
  }

  // The name generator passes its index as an unsigned long.
  const unsigned long index = number;
  const ModelVerdict verdict = modelPattern(pattern, index);
  bool patternAccepted = true;
  try {
    lamello::checkPattern(pattern.c_str());
  } catch (const std::invalid_argument&) {
    patternAccepted = false;
  }
  if (patternAccepted != verdict.accepted) {
    std::fprintf(stderr, "pattern \"%s\": check says %d, model says %d\n", pattern.c_str(),
                 patternAccepted, verdict.accepted);
    std::abort();
  }
  if (patternAccepted && verdict.renderable) {
    static char name[1 << 16];
    std::snprintf(name, sizeof name, pattern.c_str(), index);
    if (verdict.rendered != name) {
      std::fprintf(stderr, "pattern \"%s\": printf made \"%s\", model \"%s\"\n", pattern.c_str(),
                   name, verdict.rendered.c_str());
      std::abort();
    }
  }
  return 0;
}
