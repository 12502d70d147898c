/*
 * Pins down how command-line arguments are checked: which file name patterns are accepted, and how
 * the text of a slice number is read. Refusals are tested through the exception's message, which
 * has to open with the rejected argument and then give the reason.
 */
#include "app/argument_checks.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

// A pattern without a conversion is accepted, even an empty one, and "%%" counts as text:
// "a%%%05d%%b" holds the single conversion "%05d" between two literal percent signs.
TEST(PatternCheck, AcceptsLiteralTextAndOneIntegerConversion) {
  for (const char* pattern : {"slice%03d.png", "img_%d.tif", "IM-0001-%04d.dcm",
                              "plain.png",     "",           "%%",
                              "100%%_%i.png",  "%-5ld",      "%#x",
                              "%+.3d",         "% d",        "%'u",
                              "%hhu",          "%hd",        "%lld",
                              "%jX",           "%zo",        "%td",
                              "%.d",           "a%%%05d%%b"}) {
    EXPECT_NO_THROW(lamello::checkPattern(pattern)) << pattern;
  }
}

TEST(PatternCheck, RefusesWhatPrintfWouldReadAnotherArgumentFor) {
  const struct {
    const char* pattern;
    const char* why;
  } cases[] = {
      {"s%s.png", "\"%s\" is not an integer conversion"},
      {"%n", "\"%n\" is not an integer conversion"},
      {"%5.3f", "\"%5.3f\" is not an integer conversion"},
      {"%c", "not an integer conversion"},
      {"%p", "not an integer conversion"},
      {"%Ld", "not an integer conversion"},
      {"%ls", "not an integer conversion"},
      {"%d%d", "more than one conversion"},
      {"%03d/%d.png", "more than one conversion"},
      {"%*d", "takes a width or precision argument"},
      {"%.*d", "takes a width or precision argument"},
      {"%1$d", "positional argument"},
      {"slice%", "ends inside a conversion"},
      {"%d%", "ends inside a conversion"},
      {"%05", "ends inside a conversion"},
  };
  for (const auto& c : cases) {
    try {
      lamello::checkPattern(c.pattern);
      // Reached only when nothing was thrown.
      ADD_FAILURE() << c.pattern << " was accepted";
    } catch (const std::invalid_argument& refusal) {
      const std::string message = refusal.what();
      // Searching backwards from position 0 can match only at the start, so this checks the
      // prefix.
      EXPECT_EQ(message.rfind(std::string("pattern \"") + c.pattern + "\": ", 0), 0u) << message;
      EXPECT_NE(message.find(c.why), std::string::npos) << message;
    }
  }
}

// Leading white space and one sign are taken, and reading stops at the first character that is not
// a digit: "0x10" gives 0 and "3abc" gives 3. The values reach past a signed int, up to
// 4294967295.
TEST(SliceNumber, ReadsWhatAtoiReads) {
  const struct {
    const char* text;
    std::uint32_t value;
  } cases[] = {
      {"7", 7},
      {"  12", 12},
      {"\t\n+5", 5},
      {"3abc", 3},
      {"abc", 0},
      {"", 0},
      {"-0", 0},
      {"-", 0},
      {"0x10", 0},
      {"007", 7},
      {"4294967295", 4294967295u},
      {"2147483648", 2147483648u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lamello::sliceNumber("firstSliceValue", c.text), c.value) << '"' << c.text << '"';
  }
}

// The sign is judged before the size, so "-99999999999" is refused as negative. 4294967296 is the
// first number too large for 32 bits, and the last case is too long for 64 bits as well.
TEST(SliceNumber, RefusesNegativeAndOversizedNumbers) {
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"-1", "cannot be negative"},
      {" -7abc", "cannot be negative"},
      {"-99999999999", "cannot be negative"},
      {"4294967296", "end at 4294967295"},
      {"99999999999999999999999999", "end at 4294967295"},
  };
  for (const auto& c : cases) {
    try {
      lamello::sliceNumber("lastSliceValue", c.text);
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const std::invalid_argument& refusal) {
      const std::string message = refusal.what();
      EXPECT_EQ(message.rfind(std::string("lastSliceValue \"") + c.text + "\": ", 0), 0u)
          << message;
      EXPECT_NE(message.find(c.why), std::string::npos) << message;
    }
  }
}

} // namespace
