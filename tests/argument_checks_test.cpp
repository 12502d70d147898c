/*
 * Pins down which file name patterns and slice numbers are accepted, how refusals are worded, and
 * which names a pattern and range give. Accepted input is checked by result, or by the absence of
 * an exception. Refused input must throw std::invalid_argument with a message that opens by
 * quoting the argument. Generated names are compared with ITK's for the same format and range. The
 * tests share no state, so their order does not matter.
 */
#include "app/argument_checks.h"
#include "common/slice_names.h"

#include "itkNumericSeriesFileNames.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(PatternCheck, AcceptsLiteralTextAndOneIntegerConversion) {
  // A pattern need not hold a conversion: the empty string and "%%" pass too. In "a%%%05d%%b" the
  // first two percent signs are literal text, "%05d" is the one conversion, and the last pair is
  // literal again.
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
      // Reached only when nothing was thrown. It records a failure without leaving the test, so
      // the remaining patterns still run.
      ADD_FAILURE() << c.pattern << " was accepted";
    } catch (const std::invalid_argument& refusal) {
      const std::string message = refusal.what();
      // With a start position of 0, rfind can match only at the beginning, so 0 means that the
      // message starts with the quoted pattern.
      EXPECT_EQ(message.rfind(std::string("pattern \"") + c.pattern + "\": ", 0), 0u) << message;
      EXPECT_NE(message.find(c.why), std::string::npos) << message;
    }
  }
}

// Reading skips leading white space, takes one sign and stops at the first character that is not a
// digit: "0x10" gives 0, from the digit before the x. The last two values do not fit a signed
// 32-bit int and must still come back whole.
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

// The sign decides the wording before the size does: "-99999999999" is refused as negative. The
// longest number exceeds 64 bits as well, so a sum that wrapped round could not be relied on to
// refuse it.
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

// Names made from the pattern when asked for are the library's numeric
// series names, long ones too, and pass to another process and back.
TEST(SliceNames, NumberedNamesAreTheLibrarysSeriesNames) {
  const std::string longPrefix(300, 'd');
  // The ranges cross points where the text changes form: 98 to 102 gains a digit, and "%hhd" keeps
  // a signed byte, so 254 to 258 print as -2, -1, 0, 1 and 2. The last range ends at the largest
  // 32-bit value, where a 32-bit counter tested with <= would never stop.
  const struct {
    std::string pattern;
    std::uint32_t first, last;
  } cases[] = {
      {"z%05d.tif", 0, 12},
      {"s%d.png", 98, 102},
      {"%x-%%.dcm", 250, 260},
      {"a%+04i", 7, 9},
      {longPrefix + "/%03u", 1, 3},
      {"p%hhd.png", 254, 258},
      {"q%lld.png", 4294967290u, 4294967295u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const auto library = itk::NumericSeriesFileNames::New();
    library->SetSeriesFormat(c.pattern);
    library->SetStartIndex(c.first);
    library->SetEndIndex(c.last);
    library->SetIncrementIndex(1);
    const std::vector<std::string>& expected = library->GetFileNames();
    const lamello::SliceNames names = lamello::SliceNames::numbered(c.pattern, c.first, c.last);
    const lamello::SliceNames passed = lamello::SliceNames::decoded(names.encoded());
    // Both sizes are asserted before the loop, since it indexes all three lists by the expected
    // count.
    ASSERT_EQ(names.size(), expected.size());
    ASSERT_EQ(passed.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(names[i], expected[i]);
      EXPECT_EQ(passed[i], expected[i]);
    }
  }
  // An empty name and one with spaces must survive encoding as entries of their own, in place.
  const std::vector<std::string> list = {"b.png", "", "a long name with spaces.dcm", "c"};
  const lamello::SliceNames listed = lamello::SliceNames::listed(list);
  const lamello::SliceNames passed = lamello::SliceNames::decoded(listed.encoded());
  ASSERT_EQ(passed.size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(listed[i], list[i]);
    EXPECT_EQ(passed[i], list[i]);
  }
}
