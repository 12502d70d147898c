/*
 * Changes DICOM files in place, either by a GDCM read, edit and write or by a gdcmconv run; a
 * failed step records a fatal gtest failure but returns only from the helper, so the calling test
 * goes on.
 */
#include "dicom_fixtures.h"

#include "gdcmAttribute.h"
#include "gdcmReader.h"
#include "gdcmWriter.h"

#include <cstdint>
#include <cstdlib>

#include <gtest/gtest.h>

void editDataSet(const std::string& fileName, const std::function<void(gdcm::DataSet&)>& edit) {
  gdcm::Reader reader;
  reader.SetFileName(fileName.c_str());
  ASSERT_TRUE(reader.Read());
  edit(reader.GetFile().GetDataSet());
  gdcm::Writer writer;
  writer.SetFile(reader.GetFile());
  writer.SetFileName(fileName.c_str());
  ASSERT_TRUE(writer.Write());
}

void storeBits(const std::string& fileName, unsigned bits) {
  editDataSet(fileName, [bits](gdcm::DataSet& header) {
    header.Replace(
        gdcm::Attribute<0x0028, 0x0101>{static_cast<std::uint16_t>(bits)}.GetAsDataElement());
    // The high bit counts from zero: 12 stored bits give 11.
    header.Replace(
        gdcm::Attribute<0x0028, 0x0102>{static_cast<std::uint16_t>(bits - 1)}.GetAsDataElement());
  });
}

void convert(const std::string& fileName, const std::string& options) {
  // The options stay unquoted so that the shell splits them into words; the original is replaced
  // only once gdcmconv has succeeded.
  const std::string command = "gdcmconv " + options + " '" + fileName + "' '" + fileName +
                              ".out' >/dev/null 2>&1 && mv '" + fileName + ".out' '" + fileName +
                              "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}
