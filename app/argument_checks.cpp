/*
 * Refuses command-line arguments that would make a run read the wrong slices or overwrite one of
 * them, by throwing std::invalid_argument with the argument quoted. The pattern is walked as a
 * printf format, slice numbers are parsed digit by digit, and the last two checks compare paths
 * with files on disk. No state is shared, but checkNotAFileName has to run before sliceNumber,
 * which reads a name such as "slice07.png" as 0 without complaint.
 */
#include "app/argument_checks.h"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace lamello {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The blanks that atoi skips in the C locale.
bool isBlank(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

[[noreturn]] void refusePattern(const char* pattern, const std::string& why) {
  throw std::invalid_argument("pattern \"" + std::string(pattern) + "\": " + why);
}

// Skips a length modifier that may precede an integer conversion.
const char* skipLengthModifier(const char* p) {
  // The doubled forms are tried first: of "hhd" a single skip would leave the second h to be taken
  // for the conversion.
  if ((p[0] == 'h' && p[1] == 'h') || (p[0] == 'l' && p[1] == 'l')) {
    return p + 2;
  }
  // strchr also finds the terminating null, so without the first test the end of the pattern would
  // be skipped and the caller would read past it.
  if (*p != '\0' && std::strchr("hljzt", *p) != nullptr) {
    return p + 1;
  }
  return p;
}

} // namespace

void checkPattern(const char* pattern) {
  int conversions = 0;
  for (const char* p = pattern; *p != '\0'; ++p) {
    if (*p != '%') {
      continue;
    }
    const char* const start = p++;
    // The loop's own ++p steps over the second %, so the d in "%%d" stays literal text.
    if (*p == '%') {
      continue;
    }
    while (*p != '\0' && std::strchr("-+ #0'", *p) != nullptr) {
      ++p;
    }
    while (isDigit(*p)) {
      ++p;
    }
    if (*p == '.') {
      ++p;
      while (isDigit(*p)) {
        ++p;
      }
    }
    p = skipLengthModifier(p);
    // Must come before the strchr test below, which would accept the null, and before the loop's
    // ++p, which would step beyond it. "slice%03" ends here.
    if (*p == '\0') {
      refusePattern(pattern, "ends inside a conversion; write %% for a literal %");
    }
    const std::string conversion(start, p + 1);
    if (*p == '*') {
      refusePattern(pattern,
                    "conversion \"" + conversion + "\" takes a width or precision argument");
    }
    if (*p == '$') {
      refusePattern(pattern, "conversion \"" + conversion + "\" uses a positional argument");
    }
    if (std::strchr("diouxX", *p) == nullptr) {
      refusePattern(pattern, "conversion \"" + conversion +
                                 "\" is not an integer conversion (d, i, u, o, x or X)");
    }
    if (++conversions > 1) {
      refusePattern(pattern, "has more than one conversion; the slice number is the only value");
    }
  }
}

std::uint32_t sliceNumber(const char* argumentName, const char* text) {
  const char* p = text;
  while (isBlank(*p)) {
    ++p;
  }
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') {
    ++p;
  }
  constexpr std::uint64_t largest = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t value = 0;
  for (; isDigit(*p); ++p) {
    value = value * 10 + static_cast<std::uint64_t>(*p - '0');
    // Clamped to 4294967296, the next step gives at most 42949672969, far inside 64 bits.
    if (value > largest) {
      // Stays bounded however many digits follow; only "too large" matters now.
      value = largest + 1;
    }
  }
  const std::string quoted = std::string(argumentName) + " \"" + text + "\": ";
  // "-0" passes as 0, and a huge negative number is reported as negative, not as too large.
  if (negative && value != 0) {
    throw std::invalid_argument(quoted + "slice numbers cannot be negative");
  }
  if (value > largest) {
    throw std::invalid_argument(quoted + "slice numbers end at " + std::to_string(largest));
  }
  return static_cast<std::uint32_t>(value);
}

void checkNotAFileName(const char* argumentName, const char* text) {
  const char* p = text;
  while (isBlank(*p)) {
    ++p;
  }
  if (*p == '-' || *p == '+') {
    ++p;
  }
  const char* const digits = p;
  while (isDigit(*p)) {
    ++p;
  }
  // A number alone may also be a file's name; anything more that names a
  // file is one.
  const bool numberAlone = p != digits && *p == '\0';
  struct stat file {};
  // lstat does not follow links, so a symbolic link whose target is gone still counts as a file
  // name.
  if (!numberAlone && ::lstat(text, &file) == 0) {
    throw std::invalid_argument(std::string(argumentName) + " \"" + text +
                                "\" names a file: the pattern was probably expanded by the "
                                "shell and must be quoted");
  }
}

void checkOutputIsNoSlice(const SliceNames& fileNames, const std::string& outputName) {
  struct stat output {};
  if (::stat(outputName.c_str(), &output) != 0) {
    return;
  }
  for (std::size_t i = 0; i < fileNames.size(); ++i) {
    const std::string name = fileNames[i];
    struct stat slice {};
    // Both fields are needed, since inode numbers are unique only within one device. A slice that
    // stat cannot examine is passed over here.
    if (::stat(name.c_str(), &slice) == 0 && slice.st_dev == output.st_dev &&
        slice.st_ino == output.st_ino) {
      throw std::invalid_argument("outputImageFile \"" + outputName + "\" is the slice file \"" +
                                  name + "\"");
    }
  }
}

} // namespace lamello
