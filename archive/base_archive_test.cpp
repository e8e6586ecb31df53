/*
 * Checks the version handler on small archive images: number widths and byte order, reads and
 * appends at the end of the file, and the sequence numbers of a write period. Open puts an image
 * on disk and a handler over it; Close ends the handler and with it any write period. Disk and
 * DiskU32 then look at the file itself, so that the stored bytes are judged without the handler's
 * own conversions.
 */
#include "archive/base_archive.h"

#include <gtest/gtest.h>

#include <memory>

#include "archive/format.h"
#include "foundation/file64.h"
#include "tests/support/fault_file.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/yav_image_builder.h"

namespace {

using testing_support::FaultFile;
using testing_support::YavImageBuilder;
using YAV::INTERNAL::iBaseArchive;

class BaseArchiveTest : public ::testing::Test {
 protected:
  // Writes the image, opens it for reading under a fault file and creates a
  // handler in the image's byte order.
  void Open(const YavImageBuilder& image, bool big_endian) {
    path_ = dir_.Path("a.yav");
    ASSERT_TRUE(image.WriteTo(path_));
    DataIO::iFile64* real = DataIO::OpenFile64(WideString(path_.c_str()), 0);
    ASSERT_NE(real, nullptr);
    file_.reset(new FaultFile(real));
    uint32_t version = 5;
    handler_.reset(YAV::INTERNAL::CreateBaseArchive(file_.get(), version, nullptr));
    // Must come before Initialize, which reads the sequence numbers in this order. On a
    // little-endian host, native is the opposite of big-endian.
    handler_->SetNativeByteOrder(!big_endian);
    ASSERT_TRUE(handler_->Initialize());
  }
  void Close() {
    // The handler goes first because its destructor still writes CSEQ and flushes through the
    // file.
    handler_.reset();
    file_.reset();
  }
  std::string Disk() { return testing_support::ScratchDir::ReadFile(path_); }
  // Puts the number together byte by byte: 00 00 00 05 gives 5 when big is true and 0x05000000
  // when it is false. The cast to uint8_t keeps bytes from 0x80 up from being sign-extended.
  uint32_t DiskU32(size_t at, bool big) {
    std::string d = Disk();
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      uint8_t b = static_cast<uint8_t>(d[at + i]);
      v |= static_cast<uint32_t>(b) << (big ? 8 * (3 - i) : 8 * i);
    }
    return v;
  }

  // Members are destroyed in reverse order, so a test that ends without Close still loses the
  // handler before the file, and the file before the folder.
  testing_support::ScratchDir dir_;
  std::string path_;
  std::unique_ptr<FaultFile> file_;
  std::unique_ptr<iBaseArchive> handler_;
};

// The four numbers lie end to end at 512, 513, 515 and 519; the last offset is not given but
// follows from the current position.
TEST_F(BaseArchiveTest, WidthsInABigEndianArchive) {
  Open(YavImageBuilder(true).Size(600), true);
  ASSERT_TRUE(handler_->MakeWritable());
  const uint8_t v1 = 0xA1;
  const uint16_t v2 = 0xA1B2;
  const uint32_t v4 = 0x00000005;
  const uint64_t v8 = 0x0102030405060708ull;
  ASSERT_TRUE(handler_->Write(&v1, 1, 512));
  ASSERT_TRUE(handler_->Write(&v2, 2, 513));
  ASSERT_TRUE(handler_->Write(&v4, 4, 515));
  ASSERT_TRUE(handler_->Write(&v8, 8, YAV::INTERNAL::kCurrentPosition));
  EXPECT_EQ(v4, 5u);  // the caller's value is not reversed
  uint8_t r1 = 0;
  uint16_t r2 = 0;
  uint32_t r4 = 0;
  uint64_t r8 = 0;
  EXPECT_TRUE(handler_->Read(&r1, 1, 512));
  EXPECT_TRUE(handler_->Read(&r2, 2, 513));
  EXPECT_TRUE(handler_->Read(&r4, 4, 515));
  // The read of r4 ended at 519, where v8 begins.
  EXPECT_TRUE(handler_->Read(&r8, 8, YAV::INTERNAL::kCurrentPosition));
  EXPECT_EQ(r1, v1);
  EXPECT_EQ(r2, v2);
  EXPECT_EQ(r4, v4);
  EXPECT_EQ(r8, v8);
  Close();
  const std::string d = Disk();
  // 1 + 2 + 4 + 8 = 15 bytes, high byte first. The length is passed because the text contains zero
  // bytes.
  EXPECT_EQ(d.substr(512, 15),
            std::string("\xA1\xA1\xB2\x00\x00\x00\x05\x01\x02\x03\x04\x05\x06\x07\x08", 15));
}

TEST_F(BaseArchiveTest, BadWidthsAndShortReads) {
  Open(YavImageBuilder().Size(600), false);
  uint64_t v = 0x1111;
  // The last width has 4 in its low 32 bits, so it would be accepted if it were narrowed before
  // the check.
  struct Case {
    uint64_t width;
  } cases[] = {{0}, {3}, {5}, {16}, {(uint64_t{1} << 32) | 4}};
  for (const Case& c : cases) {
    EXPECT_FALSE(handler_->Read(&v, c.width, 512)) << c.width;
    EXPECT_FALSE(handler_->Write(&v, c.width, 512)) << c.width;
  }
  EXPECT_EQ(v, 0x1111u);
  uint8_t buf[20];
  EXPECT_FALSE(handler_->ReadRaw(buf, 20, 590));  // 10 bytes exist
  EXPECT_TRUE(handler_->ReadRaw(buf, 10, 590));
  uint32_t marker = 0;
  EXPECT_TRUE(handler_->Read(&marker, 4, 8));
  EXPECT_EQ(marker, YAV::kByteOrderMarker);
  EXPECT_EQ(handler_->GetFileSize(), 600u);
  // The position is then 600, past the last byte, so not even one can be read.
  EXPECT_FALSE(handler_->ReadRaw(buf, 1, YAV::INTERNAL::kEndOfFile));
}

TEST_F(BaseArchiveTest, EndOfFileOffsetAppends) {
  Open(YavImageBuilder().Size(512), false);
  ASSERT_TRUE(handler_->MakeWritable());
  // Each write seeks to the end anew: 512 + 3 = 515, then 515 + 2 = 517.
  ASSERT_TRUE(handler_->WriteRaw("abc", 3, YAV::INTERNAL::kEndOfFile));
  ASSERT_TRUE(handler_->WriteRaw("de", 2, YAV::INTERNAL::kEndOfFile));
  EXPECT_EQ(handler_->GetFileSize(), 517u);
  char back[5];
  ASSERT_TRUE(handler_->ReadRaw(back, 5, 512));
  EXPECT_EQ(std::string(back, 5), "abcde");
}

TEST_F(BaseArchiveTest, AppendsNeverLandInTheReservedArea) {
  // The file ends at 100, inside the reserved 512 bytes.
  Open(YavImageBuilder().Size(100), false);
  EXPECT_EQ(handler_->GetAppendOffset(), 512u);
}

// Each period adds 1 to WSEQ, with 0 left out on wrapping. CSEQ starts at 3, which differs from
// each expected WSEQ, so a confirmation cannot go unnoticed.
TEST_F(BaseArchiveTest, WriteSequenceRules) {
  struct Case {
    uint32_t before;
    uint32_t after;
  } cases[] = {{0, 1}, {7, 8}, {0xFFFFFFFE, 0xFFFFFFFF}, {0xFFFFFFFF, 1}};
  for (const Case& c : cases) {
    Open(YavImageBuilder().Sequences(3, c.before), false);
    ASSERT_TRUE(handler_->MakeWritable());
    ASSERT_TRUE(handler_->MakeWritable());  // a second call starts no new period
    EXPECT_EQ(handler_->GetWriteSequence(), c.after);
#ifndef _WIN32
    // Windows lets no one read a file that is open for writing; the closed
    // file below shows the same sequence numbers.
    EXPECT_EQ(DiskU32(32, false), c.after) << "WSEQ stored at once";
    EXPECT_EQ(DiskU32(28, false), 3u) << "CSEQ untouched while writable";
#endif
    Close();
    EXPECT_EQ(DiskU32(28, false), c.after) << "closing confirms";
  }
}

TEST_F(BaseArchiveTest, ReadOnlyThenWritableStartsANewPeriod) {
  Open(YavImageBuilder().Sequences(4, 4), false);
  ASSERT_TRUE(handler_->MakeWritable());
  ASSERT_TRUE(handler_->MakeReadOnly());
  // WSEQ went from 4 to 5 and was confirmed; the second period below makes it 6 .
  EXPECT_EQ(DiskU32(28, false), 5u);
  EXPECT_EQ(file_->GetMode(), 0);
  ASSERT_TRUE(handler_->MakeWritable());
#ifdef _WIN32
  // Windows lets no one read a file that is open for writing.
  Close();
#endif
  EXPECT_EQ(DiskU32(32, false), 6u);
}

TEST_F(BaseArchiveTest, NewWriteSequenceIsFlushedBeforeAnythingElse) {
  Open(YavImageBuilder(), false);
  ASSERT_TRUE(handler_->MakeWritable());
  // The single write is the WSEQ, and the flush recorded below came after it.
  EXPECT_EQ(file_->writes(), 1);
  EXPECT_GE(file_->flushes(), 1);
  EXPECT_EQ(file_->writes_at_last_flush(), 1);
}

TEST_F(BaseArchiveTest, WriteRestrictedLeavesTheFileUntouched) {
  Open(YavImageBuilder().Sequences(2, 2), false);
  const std::string before = Disk();
  handler_->SetWriteRestricted(true);
  EXPECT_FALSE(handler_->MakeWritable());
  EXPECT_FALSE(handler_->IsWritable());
  EXPECT_EQ(file_->GetMode(), 0);
  // True because there is no write period to confirm.
  EXPECT_TRUE(handler_->ConfirmWrites());
  EXPECT_FALSE(handler_->SetFileSize(10));
  Close();
  EXPECT_EQ(file_ == nullptr, true);
  EXPECT_EQ(Disk(), before);
}

TEST_F(BaseArchiveTest, UnsupportedVersionsGetNoHandler) {
  for (uint32_t v : {0u, 3u}) {
    std::unique_ptr<iBaseArchive> h(YAV::INTERNAL::CreateBaseArchive(nullptr, v, nullptr));
    EXPECT_EQ(h, nullptr) << v;
  }
  // A null file is enough here: the constructor does not use it, and the destructor checks for
  // null before flushing.
  std::unique_ptr<iBaseArchive> h(YAV::INTERNAL::CreateBaseArchive(nullptr, 9, nullptr));
  EXPECT_NE(h, nullptr);
}

}  // namespace
