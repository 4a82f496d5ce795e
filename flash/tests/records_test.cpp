// The worker records: the port-I/O parameters own their text, so a copy of a record outlives
// the record it was copied from.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "flash/flash_records.h"

namespace {

TEST(FlashRecords, CopiesOwnTheirDumpFileName) {
  auto original = std::make_unique<STRUCT_THREAD_PARAMETER>();
  ASSERT_TRUE(original->mtkParameter.SetDumpFileName("C:\\dump.bin"));
  original->mtkParameter.imageSize = 1048576;

  STRUCT_THREAD_PARAMETER copy = *original;
  STRUCT_THREAD_PARAMETER assigned;
  ASSERT_TRUE(assigned.mtkParameter.SetDumpFileName("old"));
  assigned = *original;
  original.reset();  // the copies must not point into the freed text

  EXPECT_STREQ(copy.mtkParameter.DumpFileName(), "C:\\dump.bin");
  EXPECT_STREQ(assigned.mtkParameter.DumpFileName(), "C:\\dump.bin");
  EXPECT_NE(copy.mtkParameter.dumpFileName, assigned.mtkParameter.dumpFileName);
  EXPECT_EQ(copy.mtkParameter.imageSize, 1048576);

  auto& self = assigned;
  assigned = self;
  EXPECT_STREQ(assigned.mtkParameter.DumpFileName(), "C:\\dump.bin");
}

TEST(FlashRecords, AnEmptyTextIsKeptAsNone) {
  MTKFLASH_PARAMETER parameter;
  EXPECT_STREQ(parameter.DumpFileName(), "");
  ASSERT_TRUE(parameter.SetDumpFileName("x"));
  EXPECT_TRUE(parameter.SetDumpFileName(""));
  EXPECT_EQ(parameter.dumpFileName, nullptr);
  MTKFLASH_PARAMETER copy = parameter;
  EXPECT_EQ(copy.dumpFileName, nullptr);
}

}  // namespace
