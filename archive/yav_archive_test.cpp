/*
 * Exercises YAV archives end to end through the public interface, on real files in a scratch
 * directory. A typical test builds an archive through the API or from a handmade byte image,
 * closes it, then checks the raw bytes or what a new open reads back. Closing before that check
 * matters, because the close stores header fields and a writable handle keeps others out. Failure
 * tests put a fault file under the archive and move the failing read or write forward one step per
 * round until the operation gets through. Replace tests share a fixture that rebuilds the same
 * archive for each round.
 */
#include "archive/yav_archive.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "archive/file_id.h"
#include "archive/format.h"
#include "foundation/file64.h"
#include "foundation/memory_buffer.h"
#include "tests/support/archive_test_util.h"
#include "tests/support/capturing_logger.h"
#include "tests/support/fault_file.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/yav_image_builder.h"

namespace {

using testing_support::AddNamed;
using testing_support::FileBytes;
using testing_support::FileLength;
using testing_support::InfoFor;
using testing_support::OpenArchive;
using testing_support::ReadMeta;
using testing_support::ReadNamed;
using testing_support::YavImageBuilder;
using Archive = std::unique_ptr<YAV::iYavArchive>;

// Goes by iterators, so NUL bytes inside the string survive, which deflated data needs.
std::vector<uint8_t> V(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Reads a little-endian number, the order of archives created here; the big-endian test compares
// raw bytes instead. The bytes E8 03 00 00 give 0xE8 | 0x03 << 8 = 1000. The cast to uint8_t is
// needed because a signed char of 0xE8 would be negative.
uint32_t U32At(const std::string& d, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<uint8_t>(d[at + i])} << (8 * i);
  return v;
}
// The low word comes first, as in the little-endian archives these tests create.
uint64_t U64At(const std::string& d, size_t at) {
  return U32At(d, at) | (uint64_t{U32At(d, at + 4)} << 32);
}

class YavArchiveTest : public ::testing::Test {
 protected:
  // One fixed path per test. Two open archives of one test therefore contend for the same file,
  // which the sharing tests rely on.
  std::string Path() const { return dir_.Path("test.yav"); }
  Archive Create() { return Archive(OpenArchive(Path(), YAV::kOpenCreate)); }
  Archive Reopen(uint32_t flags = 0) { return Archive(OpenArchive(Path(), flags)); }
  // Opens a raw image; `error` gets the code of a failed open.
  Archive OpenImage(const YavImageBuilder& b, uint32_t flags = 0, int* error = nullptr) {
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void. The same holds for the other helpers that return a value.
    EXPECT_TRUE(b.WriteTo(Path()));
    testing_support::FaultFile* fault = nullptr;
    // Goes through the fault file helper because that hands out the error code. No fault is armed
    // here, and the pointer to the fault file is dropped.
    return Archive(testing_support::OpenOnFaultFile(Path(), flags, &fault, nullptr, error));
  }
  size_t CountFiles(YAV::iYavArchive* a) {
    // A fresh list each time: GetBasicFileList appends, so a reused list would count files twice.
    std::vector<YAV::BasicFileInfo> list;
    EXPECT_TRUE(a->GetBasicFileList(&list));
    return list.size();
  }

  testing_support::ScratchDir dir_;
};

TEST_F(YavArchiveTest, MissingFileAndCreation) {
  // Without kOpenCreate a missing file stays missing: the open gives null and leaves no file
  // behind.
  EXPECT_EQ(Reopen(), nullptr);
  EXPECT_EQ(FileLength(Path()), 0u);
  Archive a = Create();
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->IsOpen());
  EXPECT_EQ(CountFiles(a.get()), 0u);
  EXPECT_EQ(a->GetArchiveSize(), 512u);
  EXPECT_EQ(a->GetFreeSpace(), 0u);
  // The default table size reaches the header only at close, so the archive must be closed before
  // the bytes are read.
  a.reset();
  const std::string d = FileBytes(Path());
  ASSERT_EQ(d.size(), 512u);
  // The length is given because the literal holds NUL bytes; without it the string would end after
  // "YAV". The 12 bytes are the magic, version 5 and the byte-order marker.
  EXPECT_EQ(d.substr(0, 12), std::string("YAV\0\x05\0\0\0\x43\xEC\x23\xFD", 12));
  EXPECT_EQ(U32At(d, 20), 1000u) << "the default table size is stored back at close";
  // Bytes 24 to 511, that is 512 - 24 = 488, stay zero. They include the file count, CSEQ and
  // WSEQ, so creating an archive and closing it again raises none of them.
  EXPECT_EQ(d.substr(24), std::string(488, '\0'));
}

TEST_F(YavArchiveTest, LayoutOfASmallArchive) {
  {
    Archive a = Create();
    ASSERT_TRUE(AddNamed(a.get(), "a", "12345678", "abcdefghij"));
  }
  const std::string d = FileBytes(Path());
  // The size adds up as 512 reserved bytes, 18 bytes of file block (8 metadata, 10 data) and one
  // table of 12 + 1000 * 34 bytes: 512 + 18 + 34012 = 34542.
  ASSERT_EQ(d.size(), 34542u);
  EXPECT_EQ(U64At(d, 12), 530u) << "first table";
  EXPECT_EQ(U32At(d, 20), 1000u) << "default table size stored back";
  EXPECT_EQ(U32At(d, 24), 1u) << "file count";
  EXPECT_EQ(U32At(d, 28), 1u) << "CSEQ";
  EXPECT_EQ(U32At(d, 32), 1u) << "WSEQ";
  EXPECT_EQ(d.substr(512, 18), "12345678abcdefghij");
  // A table starts with its slot count (4 bytes) and the offset of the next table (8 bytes, 0 at
  // the end of the chain). Its entries follow at 530 + 12 = 542.
  EXPECT_EQ(U32At(d, 530), 1000u);
  EXPECT_EQ(U64At(d, 534), 0u);
  uint32_t hi, lo;
  YAV::ComputeFileId("a", &hi, &lo);
  // The entry gives the block's offset, then metadata size, stored size, uncompressed size and the
  // two id halves. The block starts with the metadata, so the stored data is at 512 + 8 = 520.
  EXPECT_EQ(U64At(d, 542), 512u);
  EXPECT_EQ(U32At(d, 550), 8u);
  EXPECT_EQ(U32At(d, 554), 10u);
  EXPECT_EQ(U32At(d, 558), 10u);
  EXPECT_EQ(U32At(d, 562), hi);
  EXPECT_EQ(U32At(d, 566), lo);
  // The first entry ends at 542 + 34 = 576. The remaining 999 slots must be zero, because an
  // offset of 0 marks a free slot.
  EXPECT_EQ(d.substr(576), std::string(34542 - 576, '\0'));
}

// Write restriction still lets a new archive get its 512-byte header, but refuses files
// afterwards. The result must be a valid archive that opens again under the same restriction.
TEST_F(YavArchiveTest, CreatedWriteRestrictedArchive) {
  Archive a(OpenArchive(Path(), YAV::kOpenCreate | YAV::kOpenWriteRestricted));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(CountFiles(a.get()), 0u);
  EXPECT_FALSE(AddNamed(a.get(), "x", "", "data"));
  EXPECT_EQ(a->GetLastError(), YAV::kErrorNotWritable);
  a.reset();
  EXPECT_EQ(FileLength(Path()), 512u);
  a = Reopen(YAV::kOpenWriteRestricted);
  EXPECT_NE(a, nullptr);
}

TEST_F(YavArchiveTest, ExistingEmptyFileGetsAHeader) {
  // A file of zero bytes counts as an archive still to be set up, not as damage. Setting it up
  // means writing a header, so a write-restricted open has to fail and leave the length at 0.
  dir_.WriteFile("test.yav", "");
  int error = -1;
  testing_support::FaultFile* fault = nullptr;
  Archive restricted(
      testing_support::OpenOnFaultFile(Path(), YAV::kOpenWriteRestricted, &fault, nullptr, &error));
  EXPECT_EQ(restricted, nullptr);
  EXPECT_EQ(FileLength(Path()), 0u);
  Archive a = Reopen();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(FileLength(Path()), 512u);
  ASSERT_TRUE(AddNamed(a.get(), "x", "", "data"));
  // Closed before reopening: in a plain assignment Reopen() would run first, while the old archive
  // still held the file.
  a.reset();
  a = Reopen();
  EXPECT_EQ(ReadNamed(a.get(), "x"), "data");
}

TEST_F(YavArchiveTest, CreationNeverTruncates) {
  // A file that exists but cannot be opened for reading (another handle is
  // writing it) is not replaced by a new archive.
  dir_.WriteFile("test.yav", "not an archive at all, but precious");
  // Mode 1 opens for writing, and this handle keeps others out as long as it lives. It is released
  // before the content is read back, as the read needs the file to be free.
  std::unique_ptr<DataIO::iFile64> writer(DataIO::OpenFile64(WideString(Path().c_str()), 1));
  ASSERT_NE(writer, nullptr);
  Archive a = Create();
  EXPECT_EQ(a, nullptr);
  writer.reset();
  EXPECT_EQ(FileBytes(Path()), "not an archive at all, but precious");
}

TEST_F(YavArchiveTest, InvalidHeaders) {
  // Each bad header must give its own last-error code, and the file must keep its bytes. Version 0
  // is also tried in big-endian order, so the version has to be read in the order the marker
  // names.
  struct Case {
    const char* what;
    YavImageBuilder image;
    int code;
  } cases[] = {
      {"under 36 bytes", YavImageBuilder().Size(35), YAV::kErrorReadFailed},
      {"bad magic", YavImageBuilder().Magic("YAX"), YAV::kErrorInvalidArchive},
      {"bad marker", YavImageBuilder().Marker(0x11223344), YAV::kErrorInvalidArchive},
      {"version 3", YavImageBuilder().Version(3), YAV::kErrorNoHandler},
      {"version 0", YavImageBuilder(true).Version(0), YAV::kErrorNoHandler},
  };
  for (const Case& c : cases) {
    // The comma operator writes the image first and then reads it back, so `before` holds what is
    // on disk. OpenImage writes the same image once more, which leaves the bytes as they were.
    const std::string before = (c.image.WriteTo(Path()), FileBytes(Path()));
    int error = -1;
    EXPECT_EQ(OpenImage(c.image, 0, &error), nullptr) << c.what;
    EXPECT_EQ(error, c.code) << c.what;
    EXPECT_EQ(FileBytes(Path()), before) << c.what;
  }
}

TEST_F(YavArchiveTest, ShortHeaderOnlyFileKeepsItsReservedArea) {
  // A valid header in a file shorter than 512 bytes: the first block must
  // not land inside the reserved area.
  ASSERT_NE(OpenImage(YavImageBuilder().Size(36)), nullptr);
  {
    Archive a = Reopen();
    ASSERT_TRUE(AddNamed(a.get(), "f", "m", "payload"));
    YAV::BasicFileInfo info;
    ASSERT_TRUE(a->GetBasicFileInfo("f", &info));
  }
  Archive a = Reopen();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(ReadNamed(a.get(), "f"), "payload");
  // The block starts exactly at 512, with one byte of metadata and then the data, although the
  // file ended at byte 36 before.
  EXPECT_EQ(FileBytes(Path()).substr(512, 8), "mpayload");
}

TEST_F(YavArchiveTest, ReadingDataAndMetadata) {
  {
    Archive a = Create();
    const std::string text(3000, 'z');
    // Builds metadata records in little-endian order, the order of the archive created above. A
    // record is a 2-byte key, a 2-byte length and the bytes, so these two take 4 + 5 and 4 + 0
    // bytes, 13 together.
    YavImageBuilder order(false);
    std::vector<uint8_t> meta = order.Record(4, V("check"));
    std::vector<uint8_t> rec2 = order.Record(7, V(""));
    meta.insert(meta.end(), rec2.begin(), rec2.end());
    const std::string md(meta.begin(), meta.end());
    ASSERT_TRUE(AddNamed(a.get(), "plain", md, "stored"));
    ASSERT_TRUE(AddNamed(a.get(), "packed", "", testing_support::Deflate(text), 1, 3000));
    // Adding checks sizes but not the content, so an unknown compression type and the wrong
    // uncompressed sizes below are accepted here and only show when the file is read.
    ASSERT_TRUE(AddNamed(a.get(), "odd", "", "xx", 2, 2));
    // The data unpacks to 3 bytes but the entry claims 4. A short result must fail and not come
    // back padded or cut.
    ASSERT_TRUE(AddNamed(a.get(), "short", "", testing_support::Deflate("abc"), 1, 4));
    // Claims almost 4 GiB for 3 bytes of content. Reading it must end in an ordinary decompression
    // error, so the claimed size cannot be taken at its word.
    ASSERT_TRUE(AddNamed(a.get(), "bomb", "", testing_support::Deflate("abc"), 1, 0xFFFFFFF0u));
  }
  Archive a = Reopen();
  EXPECT_EQ(ReadNamed(a.get(), "plain"), "stored");
  EXPECT_EQ(ReadNamed(a.get(), "packed"), std::string(3000, 'z'));
  struct Failing {
    const char* name;
    int code;
  } failing[] = {{"odd", YAV::kErrorUnsupportedCompression},
                 {"short", YAV::kErrorDecompressionFailed},
                 {"bomb", YAV::kErrorDecompressionFailed},
                 {"missing", YAV::kErrorNoSuchFile}};
  for (const Failing& f : failing) {
    EXPECT_EQ(ReadNamed(a.get(), f.name), std::nullopt) << f.name;
    EXPECT_EQ(a->GetLastError(), f.code) << f.name;
  }
  EXPECT_EQ(ReadMeta(a.get(), "plain", 4), "check");
  // A record that is present but empty gives an empty buffer, while the absent key 5 below gives
  // null.
  EXPECT_EQ(ReadMeta(a.get(), "plain", 7), "");
  EXPECT_EQ(ReadMeta(a.get(), "plain", 0xFFFF)->size(), 4u + 5 + 4);
  EXPECT_EQ(ReadMeta(a.get(), "plain", 5), std::nullopt);
  // Code 0 is how a caller tells "no such record" from a failed read, since both return null.
  EXPECT_EQ(a->GetLastError(), 0);
  std::unique_ptr<DataIO::iMemoryBuffer> raw(a->ReadRawFileAndMetadata("plain"));
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->GetSize(), 13 + 6);
  // Read data can be parsed as text in place, also once cut shorter.
  std::unique_ptr<DataIO::iMemoryBuffer> packed(a->ReadFile("packed"));
  ASSERT_NE(packed, nullptr);
  // Cutting the buffer to 10 bytes must also move the text's end: GetTerminatedText may not run on
  // into the remaining 2990 characters.
  ASSERT_TRUE(packed->SetSize(10));
  EXPECT_STREQ(packed->GetTerminatedText(), "zzzzzzzzzz");
}

TEST_F(YavArchiveTest, MetadataRecordCutShort) {
  Archive a = Create();
  // Key 1 (2 bytes), then key 2 claiming 9 bytes of which 3 remain.
  uint8_t bytes[] = {1, 0, 2, 0, 'o', 'k', 2, 0, 9, 0, 'a', 'b', 'c'};
  // The buffer lies over the local array, so the parser is tested without a file in the archive.
  // The archive only supplies the byte order.
  DataIO::DataMemoryBuffer md(bytes, sizeof bytes);
  std::unique_ptr<DataIO::iMemoryBuffer> one(a->GetMetaDataEntry(&md, 1));
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(one->GetData()), 2), "ok");
  EXPECT_EQ(a->GetMetaDataEntry(&md, 2), nullptr);
  // Key 3 is absent. The search has to stop at the cut record of key 2, whose claimed 9 bytes
  // would lead past the end of the buffer.
  EXPECT_EQ(a->GetMetaDataEntry(&md, 3), nullptr);
}

TEST_F(YavArchiveTest, AddingChecksBeforeWriting) {
  {
    Archive a = Create();
    ASSERT_TRUE(AddNamed(a.get(), "one", "m", "data"));
  }
  // Taken after the archive above has closed, as the close still writes to the header.
  const std::string before = FileBytes(Path());
  Archive a = Reopen();
  EXPECT_FALSE(AddNamed(a.get(), "one", "m", "other"));
  EXPECT_EQ(a->GetLastError(), YAV::kErrorFileExists);

  // Announces 1 byte of metadata and 5 of data. The two-buffer form is given only 4 bytes of data,
  // and the combined form 5 bytes in total where 1 + 5 = 6 are due, so both overloads must find
  // the mismatch.
  YAV::BasicFileInfo info = InfoFor("two", 1, 5);
  std::string data = "four", md = "m";
  DataIO::DataMemoryBuffer dbuf(&data[0], 4), mbuf(&md[0], 1);
  EXPECT_FALSE(a->AddRawFile(info, &dbuf, &mbuf));
  EXPECT_EQ(a->GetLastError(), YAV::kErrorSizeMismatch);
  std::string combined = "mfour";
  DataIO::DataMemoryBuffer cbuf(&combined[0], 5);
  EXPECT_FALSE(a->AddRawFile(info, &cbuf));
  EXPECT_EQ(a->GetLastError(), YAV::kErrorSizeMismatch);
  a.reset();
  EXPECT_EQ(FileBytes(Path()), before) << "nothing written, not even WSEQ";
}

TEST_F(YavArchiveTest, WriteRestrictedRefusesWrites) {
  {
    Archive a = Create();
    ASSERT_TRUE(AddNamed(a.get(), "one", "m", "data"));
  }
  const std::string before = FileBytes(Path());
  Archive a = Reopen(YAV::kOpenWriteRestricted);
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(AddNamed(a.get(), "two", "", "x"));
  EXPECT_EQ(a->GetLastError(), YAV::kErrorNotWritable);
  EXPECT_FALSE(a->DeleteFile("one"));
  EXPECT_EQ(a->GetLastError(), YAV::kErrorNotWritable);
  std::string md = "new";
  DataIO::DataMemoryBuffer mbuf(&md[0], 3);
  YAV::BasicFileInfo info = InfoFor("one", 3, 4);
  // The sizes here are right (3 new metadata bytes, 4 stored bytes as in "data"), so the
  // restriction alone is the reason for the refusal.
  EXPECT_FALSE(a->ReplaceRawMetaData(info, &mbuf));
  EXPECT_EQ(a->GetLastError(), YAV::kErrorNotWritable);
  // Mode 1 is refused because of the restriction and mode 2 because it is no mode. Mode 0 still
  // succeeds, as the archive is already read-only.
  EXPECT_FALSE(a->SetAccessMode(1));
  EXPECT_FALSE(a->SetAccessMode(2));
  EXPECT_TRUE(a->SetAccessMode(0));
  EXPECT_EQ(ReadNamed(a.get(), "one"), "data");
  a.reset();
  EXPECT_EQ(FileBytes(Path()), before);
}

TEST_F(YavArchiveTest, ReaderIsRefusedWhileAnotherHandleWrites) {
  Archive writer = Create();
  // Mode 1 shuts out other handles, and going back to mode 0 lets readers in again. In turn an
  // open reader blocks the change to mode 1, so a caller must expect SetAccessMode(1) to fail even
  // on an archive that it wrote before.
  ASSERT_TRUE(writer->SetAccessMode(1));
  EXPECT_EQ(Reopen(), nullptr);
  ASSERT_TRUE(writer->SetAccessMode(0));
  Archive reader = Reopen();
  EXPECT_NE(reader, nullptr);
  EXPECT_FALSE(writer->SetAccessMode(1)) << "a writer is refused while a reader has it open";
}

// Callers set a damaged archive aside; one they merely could not open
// (missing, or held by another writer), could not read, or whose version
// they cannot read must never look like that.
TEST_F(YavArchiveTest, OpenTellsDamageFromEverythingElse) {
  const WideString path(Path().c_str());
  int error = -1;
  // Starts with a value the first open must not give, so a result that is not set would fail the
  // test.
  YAV::OpenFailure failure = YAV::OpenFailure::kDamaged;
  EXPECT_EQ(YAV::OpenYavArchive(path, 0, nullptr, &error, &failure), nullptr);
  EXPECT_EQ(error, YAV::kErrorNoSuchFile);
  EXPECT_EQ(failure, YAV::OpenFailure::kNoFile);
  Archive writer(YAV::OpenYavArchive(path, YAV::kOpenCreate, nullptr, &error, &failure));
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(error, YAV::kErrorNone);
  EXPECT_EQ(failure, YAV::OpenFailure::kNone);
  ASSERT_TRUE(writer->SetAccessMode(1));
  // The file exists but is held by the writer. Even with kOpenCreate this must count as "could not
  // be opened", as a caller would otherwise set aside an archive that is in use.
  EXPECT_EQ(YAV::OpenYavArchive(path, YAV::kOpenCreate, nullptr, &error, &failure), nullptr);
  EXPECT_EQ(failure, YAV::OpenFailure::kNoFile) << error;
  writer.reset();

  const struct {
    const char* what;
    YavImageBuilder image;
    YAV::OpenFailure failure;
  } cases[] = {
      {"under 36 bytes", YavImageBuilder().Size(35), YAV::OpenFailure::kDamaged},
      {"bad magic", YavImageBuilder().Magic("YAX"), YAV::OpenFailure::kDamaged},
      {"version 3", YavImageBuilder().Version(3), YAV::OpenFailure::kUnknownVersion},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.image.WriteTo(Path()));
    // kOpenCreate must not turn a file with bad content into a new archive; the open fails and
    // says why.
    EXPECT_EQ(YAV::OpenYavArchive(path, YAV::kOpenCreate, nullptr, &error, &failure), nullptr)
        << c.what;
    EXPECT_EQ(failure, c.failure) << c.what << " " << error;
  }
}

TEST_F(YavArchiveTest, FreedSpaceIsReused) {
  Archive a = Create();
  ASSERT_TRUE(AddNamed(a.get(), "first", "", std::string(100, 'a')));
  ASSERT_TRUE(AddNamed(a.get(), "second", "", std::string(100, 'b')));
  YAV::BasicFileInfo first;
  ASSERT_TRUE(a->GetBasicFileInfo("first", &first));
  // Measured after both files and the first table are in place, so the changes below come from
  // data blocks alone.
  const uint64_t size = a->GetArchiveSize();
  const uint64_t free_before = a->GetFreeSpace();
  ASSERT_TRUE(a->DeleteFile("first"));
  EXPECT_EQ(a->GetFreeSpace(), free_before + 100);
  // 4 bytes of metadata and 96 of data make 100, exactly the block that "first" left, so the file
  // does not grow.
  ASSERT_TRUE(AddNamed(a.get(), "third", "1234", std::string(96, 'c')));  // exact fit
  EXPECT_EQ(a->GetArchiveSize(), size);
  // 101 bytes do not fit into what is free, so the file grows by the block's full size. No table
  // is added, as the first one still has free slots.
  ASSERT_TRUE(AddNamed(a.get(), "fourth", "", std::string(101, 'd')));  // no fit: appended
  EXPECT_EQ(a->GetArchiveSize(), size + 101);
  EXPECT_FALSE(a->DeleteFile("first"));
  EXPECT_EQ(a->GetLastError(), YAV::kErrorNoSuchFile);
  a.reset();
  a = Reopen();
  EXPECT_EQ(ReadNamed(a.get(), "third"), std::string(96, 'c'));
  EXPECT_EQ(ReadNamed(a.get(), "second"), std::string(100, 'b'));
  EXPECT_EQ(ReadNamed(a.get(), "first"), std::nullopt);
}

TEST_F(YavArchiveTest, ReplaceMetadataWithAnotherSize) {
  {
    Archive a = Create();
    ASSERT_TRUE(AddNamed(a.get(), "f", "old", "payload"));
    std::string md = "much longer metadata";
    DataIO::DataMemoryBuffer mbuf(&md[0], static_cast<int64_t>(md.size()));
    // The new metadata is 20 bytes and the data keeps its 7, so the block grows from 10 to 27
    // bytes and the payload has to be carried over to a new place.
    YAV::BasicFileInfo info = InfoFor("f", md.size(), 7);
    info.metadataHash = 77;
    ASSERT_TRUE(a->ReplaceRawMetaData(info, &mbuf));
    // The stored size in `info` must match the file's own 7 bytes. With 6 the call is refused, and
    // the checks after reopening show that the first replacement still stands.
    info.storedSize = 6;
    EXPECT_FALSE(a->ReplaceRawMetaData(info, &mbuf));
    EXPECT_EQ(a->GetLastError(), YAV::kErrorSizeMismatch);
  }
  Archive a = Reopen();
  EXPECT_EQ(ReadMeta(a.get(), "f", 0xFFFF), "much longer metadata");
  EXPECT_EQ(ReadNamed(a.get(), "f"), "payload");
  YAV::BasicFileInfo info;
  ASSERT_TRUE(a->GetBasicFileInfo("f", &info));
  EXPECT_EQ(info.metadataHash, 77u);
}

TEST_F(YavArchiveTest, ReplaceAndBatchAdd) {
  Archive a = Create();
  ASSERT_TRUE(AddNamed(a.get(), "r", "", "before"));
  std::string data = "after!";
  DataIO::DataMemoryBuffer dbuf(&data[0], 6);
  ASSERT_TRUE(a->ReplaceRawFile(InfoFor("r", 0, 6), &dbuf, nullptr));
  EXPECT_EQ(ReadNamed(a.get(), "r"), "after!");

  std::string s1 = "one", s2 = "two", s3 = "three", m = "mm";
  DataIO::DataMemoryBuffer b1(&s1[0], 3), b2(&s2[0], 3), b3(&s3[0], 5), mb(&m[0], 2);
  // The items borrow the buffers, which therefore have to outlive the call. Sharing one metadata
  // buffer among all three is fine.
  std::vector<YAV::RawFileItem> items(3);
  const char* names[] = {"b1", "b2", "b3"};
  DataIO::DataMemoryBuffer* bufs[] = {&b1, &b2, &b3};
  for (int i = 0; i < 3; ++i) {
    YAV::BasicFileInfo info = InfoFor(names[i], 2, bufs[i]->GetSize());
    items[i].idHigh = info.idHigh;
    items[i].idLow = info.idLow;
    items[i].storedSize = info.storedSize;
    items[i].uncompressedSize = info.storedSize;
    items[i].metadataSize = 2;
    items[i].metadata = &mb;
    items[i].storedData = bufs[i];
  }
  // The buffer holds 3 bytes. The item is skipped with its own status, while the call still
  // returns true and adds the other two, so callers have to look at each status and not only at
  // the result.
  items[1].storedSize = 4;  // mismatch
  // AddRawFiles does not make the archive writable by itself.
  ASSERT_TRUE(a->SetAccessMode(1));
  ASSERT_TRUE(a->AddRawFiles(&items));
  EXPECT_EQ(items[0].status, 0);
  EXPECT_EQ(items[1].status, YAV::kErrorSizeMismatch);
  EXPECT_EQ(items[2].status, 0);
  YAV::BasicFileInfo i1, i3;
  ASSERT_TRUE(a->GetBasicFileInfo("b1", &i1));
  ASSERT_TRUE(a->GetBasicFileInfo("b3", &i3));
  a.reset();
  a = Reopen();
  EXPECT_EQ(ReadNamed(a.get(), "b1"), "one");
  EXPECT_EQ(ReadNamed(a.get(), "b3"), "three");
  EXPECT_EQ(ReadNamed(a.get(), "b2"), std::nullopt);
}

// How a replace finds the archive and what it writes. The table holds three
// slots and three files, so a replace that needed a new slot would grow it.
struct ReplaceCase {
  const char* what;
  std::string oldMeta, oldData, newMeta, newData;
  // Chooses the overload: one buffer with metadata and data together, or two separate ones.
  bool combined;
  size_t hole;  // bytes of a free block left before the replace; 0 none
};

// The cases cover where the new block can go. The old block is freed last, so even one of equal
// size cannot be reused at once and the new block is appended. With a hole of 10 bytes the 2 + 8
// new bytes fit exactly; with a hole of 40, the 1 + 3 new bytes leave 36 free. The last case has
// no bytes to write at all and changes only the entry.
const ReplaceCase kReplaceCases[] = {
    {"same size, appended", "m1", "old data", "m2", "new data", false, 0},
    {"same size, into a hole that size", "m1", "old data", "m2", "new data", true, 10},
    {"larger, appended", "m", "old", "meta", std::string(300, 'n'), false, 0},
    {"smaller, into a larger hole", "meta", std::string(300, 'o'), "m", "new", true, 40},
    {"to an empty file", "m", "old", "", "", false, 0},
};

class ReplaceTest : public YavArchiveTest {
 protected:
  // "before", "target" (old content) and "after"; a hole when asked.
  void Build(const ReplaceCase& c) {
    // Each round starts from a new file, so that what an earlier fault left behind cannot affect
    // the next one.
    std::remove(Path().c_str());
    ASSERT_TRUE(YavImageBuilder().DefaultTableSize(3).WriteTo(Path()));
    Archive a = Reopen();
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(AddNamed(a.get(), "before", "b", std::string(50, 'b')));
    if (c.hole != 0) {
      // "gap" is added before "target" and deleted after it, so the hole lies between two used
      // blocks and not at the end of the file.
      ASSERT_TRUE(AddNamed(a.get(), "gap", "", std::string(c.hole, 'g')));
    }
    ASSERT_TRUE(AddNamed(a.get(), "target", c.oldMeta, c.oldData));
    if (c.hole != 0) {
      ASSERT_TRUE(a->DeleteFile("gap"));
    }
    // Takes 71 bytes, more than either hole size used (10 and 40), so it cannot land in the hole
    // meant for the replacement.
    ASSERT_TRUE(AddNamed(a.get(), "after", "a", std::string(70, 'a')));
  }
  bool Replace(YAV::iYavArchive* a, const ReplaceCase& c) {
    // Local copies, because the buffers need writable memory that lives through the call. For
    // empty content, &meta[0] points at the string's terminator and the size is 0, so the pointer
    // is still valid.
    std::string meta = c.newMeta, data = c.newData, both = c.newMeta + c.newData;
    const YAV::BasicFileInfo info = InfoFor("target", meta.size(), data.size());
    DataIO::DataMemoryBuffer mbuf(&meta[0], meta.size()), dbuf(&data[0], data.size()),
        cbuf(&both[0], both.size());
    return c.combined ? a->ReplaceRawFile(info, &cbuf) : a->ReplaceRawFile(info, &dbuf, &mbuf);
  }
  // Joins metadata and data with a bar, so a byte that moved from one to the other shows up. An
  // empty file gives "|", which differs from "(missing)" for a file that cannot be read.
  static std::string Content(YAV::iYavArchive* a, const std::string& name) {
    auto meta = ReadMeta(a, name, 0xFFFF);
    auto data = ReadNamed(a, name);
    return meta && data ? *meta + "|" + *data : "(missing)";
  }
  // Reopens the archive: every other file as built, the target exactly
  // `old_content` or `new_content`; which one it holds.
  std::string CheckReopened(const ReplaceCase& c, const std::string& context) {
    Archive a = Reopen();
    EXPECT_NE(a, nullptr) << context;
    // ASSERT cannot be used in a function that returns a string, so the null case is left by hand
    // before the archive is used.
    if (a == nullptr) return "";
    EXPECT_EQ(Content(a.get(), "before"), "b|" + std::string(50, 'b')) << context;
    EXPECT_EQ(Content(a.get(), "after"), "a|" + std::string(70, 'a')) << context;
    EXPECT_EQ(CountFiles(a.get()), 3u) << context;
    const std::string target = Content(a.get(), "target");
    const std::string old_content = c.oldMeta + "|" + c.oldData;
    const std::string new_content = c.newMeta + "|" + c.newData;
    EXPECT_TRUE(target == old_content || target == new_content) << context << ": " << target;
    return target;
  }
};

// Repeats each replacement with the file dying one write later every time, until the replacement
// gets through. After each death the archive must open again and hold the whole old or the whole
// new file, with its neighbours unchanged.
TEST_F(ReplaceTest, DeathAtAnyWriteLeavesTheOldOrTheNewFile) {
  for (const ReplaceCase& c : kReplaceCases) {
    bool finished = false;
    for (int k = 0; !finished && k < 100; ++k) {
      // A failed ASSERT inside Build only leaves Build. This wrapper ends the test as well, so
      // that it does not go on with a half-built archive.
      ASSERT_NO_FATAL_FAILURE(Build(c));
      const std::string context = std::string(c.what) + ", death after " + std::to_string(k);
      bool replaced = false;
      uint64_t free_space = 0;
      {
        testing_support::FaultFile* fault = nullptr;
        Archive a(testing_support::OpenOnFaultFile(Path(), 0, &fault));
        ASSERT_NE(a, nullptr) << context;
        // Armed only after the open, so that k counts the writes of the replacement and not those
        // of opening.
        fault->DieAfter(k);
        replaced = Replace(a.get(), c);
        free_space = a->GetFreeSpace();
        // Must be read inside this block, because the archive owns the fault file and deletes it.
        // Writes made by the close come later and do not count: once Replace is through, the new
        // content has to be there after a reopen.
        finished = !fault->dead();
      }
      const std::string target = CheckReopened(c, context);
      if (!finished) continue;
      EXPECT_TRUE(replaced) << context;
      EXPECT_EQ(target, c.newMeta + "|" + c.newData) << context;
      // What the open archive counted free is what a fresh open derives.
      Archive a = Reopen();
      EXPECT_EQ(a->GetFreeSpace(), free_space) << context;
    }
    // Reports a case that was still dying after 100 rounds; without this check the loop's limit
    // would hide it.
    EXPECT_TRUE(finished) << c.what;
  }
}

// Here the program lives on after a single failed write. The old file must be intact both in the
// archive that is still open and after a reopen, so the tables in memory and on disk have to be
// rolled back alike.
TEST_F(ReplaceTest, FailedWriteKeepsTheOldFile) {
  for (const ReplaceCase& c : kReplaceCases) {
    bool replaced = false;
    for (int k = 1; !replaced && k < 100; ++k) {
      ASSERT_NO_FATAL_FAILURE(Build(c));
      const std::string context = std::string(c.what) + ", write " + std::to_string(k) + " failed";
      {
        testing_support::FaultFile* fault = nullptr;
        Archive a(testing_support::OpenOnFaultFile(Path(), 0, &fault));
        ASSERT_NE(a, nullptr) << context;
        fault->FailWrite(k);
        replaced = Replace(a.get(), c);
        // Disarms the fault, so that the reads below and the close of the archive work normally.
        fault->FailWrite(0);
        if (!replaced) {
          EXPECT_EQ(a->GetLastError(), YAV::kErrorWriteFailed) << context;
          EXPECT_EQ(Content(a.get(), "target"), c.oldMeta + "|" + c.oldData) << context;
        }
      }
      const std::string target = CheckReopened(c, context);
      EXPECT_EQ(target, replaced ? c.newMeta + "|" + c.newData : c.oldMeta + "|" + c.oldData)
          << context;
    }
    EXPECT_TRUE(replaced) << c.what;
  }
}

TEST_F(ReplaceTest, RefusedReplaceKeepsTheOldFile) {
  const ReplaceCase& c = kReplaceCases[0];
  ASSERT_NO_FATAL_FAILURE(Build(c));
  {
    Archive a = Reopen();
    std::string data = "new data";
    DataIO::DataMemoryBuffer dbuf(&data[0], data.size());
    // Announces 9 bytes where the buffer holds 8. This is tried with separate buffers and then
    // with the combined one; the refusal has to come before the old file is touched.
    EXPECT_FALSE(a->ReplaceRawFile(InfoFor("target", 0, data.size() + 1), &dbuf, nullptr));
    EXPECT_EQ(a->GetLastError(), YAV::kErrorSizeMismatch);
    EXPECT_FALSE(a->ReplaceRawFile(InfoFor("target", 0, data.size() + 1), &dbuf));
    EXPECT_EQ(a->GetLastError(), YAV::kErrorSizeMismatch);
  }
  EXPECT_EQ(CheckReopened(c, "size mismatch"), c.oldMeta + "|" + c.oldData);
  {
    Archive a = Reopen(YAV::kOpenWriteRestricted);
    EXPECT_FALSE(Replace(a.get(), c));
    // On a write-restricted archive a replacement reports kErrorWriteFailed, whereas adding,
    // deleting and replacing metadata report kErrorNotWritable.
    EXPECT_EQ(a->GetLastError(), YAV::kErrorWriteFailed);
  }
  EXPECT_EQ(CheckReopened(c, "write-restricted"), c.oldMeta + "|" + c.oldData);
}

TEST_F(YavArchiveTest, ReplacedFileWithAShadowedDuplicateKeepsTheNewContent) {
  // Two tables of one slot each list the same id, and the first one in the chain counts. If the
  // replacement left the second entry in a place where it came first, the next open would bring
  // back "second".
  Archive a = OpenImage(YavImageBuilder()
                            .FirstTable(512)
                            .Table(512, 1, 600)
                            .Table(600, 1, 0)
                            .File(512, 0, "same", 1000, V(""), V("first"))
                            .File(600, 0, "same", 1100, V(""), V("second")));
  ASSERT_NE(a, nullptr);
  std::string data = "third";
  DataIO::DataMemoryBuffer dbuf(&data[0], data.size());
  ASSERT_TRUE(a->ReplaceRawFile(InfoFor("same", 0, data.size()), &dbuf, nullptr));
  a.reset();
  a = Reopen();
  EXPECT_EQ(CountFiles(a.get()), 1u);
  EXPECT_EQ(ReadNamed(a.get(), "same"), "third");
}

// The batch is written as one block, so a failure at one write fails every item, including those
// whose bytes were already out. With k = 6 five writes have succeeded, and still no file may be
// listed.
TEST_F(YavArchiveTest, FailedBatchWriteMarksNoItemAdded) {
  ASSERT_NE(Create(), nullptr);
  std::string m = "mm";
  std::vector<std::string> data = {"one", "two", "three"};
  const char* names[] = {"b1", "b2", "b3"};
  // Three items make six writes: metadata and data of each.
  for (int k = 1; k <= 6; ++k) {
    testing_support::FaultFile* fault = nullptr;
    // Each round works on the same file. That is possible because a failed batch leaves none of
    // the three ids behind, so the next round does not run into "already exists".
    Archive a(testing_support::OpenOnFaultFile(Path(), 0, &fault, nullptr, nullptr));
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(a->SetAccessMode(1));
    DataIO::DataMemoryBuffer mb(&m[0], 2);
    // Held by pointer, so the buffers stay where they are when the vector grows; the items keep
    // raw pointers to them.
    std::vector<std::unique_ptr<DataIO::DataMemoryBuffer>> bufs;
    std::vector<YAV::RawFileItem> items(3);
    for (int i = 0; i < 3; ++i) {
      bufs.emplace_back(new DataIO::DataMemoryBuffer(&data[i][0], data[i].size()));
      const YAV::BasicFileInfo info = InfoFor(names[i], 2, data[i].size());
      items[i].idHigh = info.idHigh;
      items[i].idLow = info.idLow;
      items[i].storedSize = info.storedSize;
      items[i].uncompressedSize = info.storedSize;
      items[i].metadataSize = 2;
      items[i].metadata = &mb;
      items[i].storedData = bufs[i].get();
    }
    fault->FailWrite(k);
    EXPECT_FALSE(a->AddRawFiles(&items)) << "write " << k;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(items[i].status, YAV::kErrorWriteFailed) << "write " << k << " item " << i;
      EXPECT_EQ(ReadNamed(a.get(), names[i]), std::nullopt) << "write " << k << " item " << i;
    }
  }
}

TEST_F(YavArchiveTest, SecondTableAndSlotReuse) {
  const std::string small_table_path = Path();
  // A default table size of 2 keeps the fixture small.
  ASSERT_NE(OpenImage(YavImageBuilder().DefaultTableSize(2)), nullptr);
  {
    Archive a = Reopen();
    // With two slots per table, "a" and "b" fill the first table and "c" opens a second.
    for (const char* n : {"a", "b", "c"}) ASSERT_TRUE(AddNamed(a.get(), n, "", n));
    ASSERT_TRUE(a->DeleteFile("a"));
    ASSERT_TRUE(AddNamed(a.get(), "d", "", "d"));  // the cleared slot waits for a reopen
  }
  std::string d = FileBytes(small_table_path);
  const uint64_t first = U64At(d, 12);
  // The link to the next table lies 4 bytes into a table, after its slot count.
  const uint64_t second = U64At(d, first + 4);
  EXPECT_NE(second, 0u) << "the third add linked a second table";
  EXPECT_EQ(U32At(d, second), 2u);
  // 12 bytes of table head lead to slot 0, which held "a". An offset of 0 there marks it as free,
  // and "d" went into the second table instead.
  EXPECT_EQ(U64At(d, first + 12), 0u) << "slot of the deleted file cleared";
  {
    Archive a = Reopen();
    ASSERT_TRUE(AddNamed(a.get(), "e", "", "e"));
  }
  d = FileBytes(small_table_path);
  uint32_t hi, lo;
  YAV::ComputeFileId("e", &hi, &lo);
  // Within the entry, the high id half lies 20 bytes in, after the 8-byte offset and three 4-byte
  // sizes. Slot 0 now belongs to "e", as the reopen searched the chain for free slots from the
  // start.
  EXPECT_EQ(U32At(d, first + 12 + 20), hi) << "after reopening the freed slot comes first";
  Archive a = Reopen();
  // "b", "c", "d" and "e"; the reuse of a slot must not lose a neighbour.
  EXPECT_EQ(CountFiles(a.get()), 4u);
}

TEST_F(YavArchiveTest, TheThousandAndFirstFileLinksASecondTable) {
  Archive a = Create();
  ASSERT_TRUE(a->SetAccessMode(1));
  std::string byte = "x";
  DataIO::DataMemoryBuffer data(&byte[0], 1);
  // 1001 files of one byte, all sharing one data buffer: one more than the 1000 slots of a default
  // table.
  std::vector<YAV::RawFileItem> items(1001);
  for (size_t i = 0; i < items.size(); ++i) {
    YAV::BasicFileInfo info = InfoFor("f" + std::to_string(i), 0, 1);
    items[i].idHigh = info.idHigh;
    items[i].idLow = info.idLow;
    items[i].storedSize = items[i].uncompressedSize = 1;
    items[i].storedData = &data;
  }
  ASSERT_TRUE(a->AddRawFiles(&items));
  a.reset();
  const std::string d = FileBytes(Path());
  const uint64_t first = U64At(d, 12);
  // The data of all items forms one block at 512, so the first table follows at 512 + 1001 = 1513,
  // and the second table is linked from it.
  EXPECT_EQ(first, 512u + 1001) << "the batch's block comes first";
  EXPECT_EQ(U32At(d, first), 1000u);
  const uint64_t second = U64At(d, first + 4);
  ASSERT_NE(second, 0u);
  EXPECT_EQ(U32At(d, second), 1000u);
  EXPECT_EQ(U64At(d, second + 4), 0u);
  a = Reopen();
  EXPECT_EQ(CountFiles(a.get()), 1001u);
  // Index 1000 is the 1001st file, the one beyond the first table's slots.
  EXPECT_EQ(ReadNamed(a.get(), "f1000"), "x");
}

// A header whose table fields contradict the file is damage for the caller
// to set aside: nothing is cut or written, and a garbage default table size
// never reaches a new table.
TEST_F(YavArchiveTest, HeaderThatContradictsTheFileIsDamage) {
  const auto md = V(""), da = V("AAAA");
  // Builds a new valid image on each call, so that a case can override one field without affecting
  // the others. The table takes bytes 512 to 591 and the data 1000 to 1003, which makes the file
  // 1004 bytes long.
  auto good = [&]() {
    return YavImageBuilder().FirstTable(512).Table(512, 2, 0).File(512, 0, "a", 1000, md, da);
  };
  // Covers the header from the first table offset through WSEQ. The bytes come from a fixed
  // generator, so each run sees the same ones.
  std::vector<uint8_t> garbage(24);
  uint32_t x = 0x9e3779b9u;
  for (uint8_t& b : garbage) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  const struct {
    const char* what;
    YavImageBuilder image;
  } cases[] = {
      {"garbage in header bytes 12-35", good().Bytes(12, garbage)},
      {"first table inside the reserved area", YavImageBuilder().FirstTable(100).Size(1004)},
      {"first table past the end", good().FirstTable(5000)},
      {"first table head cut by the end", good().FirstTable(1000)},
      {"first table's entries run past the end", good().Table(512, 1000, 0).Size(1004)},
      {"default table size out of range", good().DefaultTableSize(0xFFFFFFFF)},
      {"file count more than the file can list", good().FileCount(1000)},
  };
  for (const auto& c : cases) {
    // Both ways of opening must refuse the file. The writable one matters more, as it repairs
    // other kinds of table damage and could write here.
    for (uint32_t flags : {0u, YAV::kOpenWriteRestricted}) {
      ASSERT_TRUE(c.image.WriteTo(Path()));
      const std::string before = FileBytes(Path());
      int error = -1;
      YAV::OpenFailure failure = YAV::OpenFailure::kNone;
      testing_support::FaultFile* fault = nullptr;
      Archive a(testing_support::OpenOnFaultFile(Path(), flags, &fault, nullptr, &error, &failure));
      EXPECT_EQ(a, nullptr) << c.what;
      EXPECT_EQ(error, YAV::kErrorInvalidArchive) << c.what;
      EXPECT_EQ(failure, YAV::OpenFailure::kDamaged) << c.what;
      EXPECT_EQ(FileBytes(Path()), before) << c.what;
    }
  }
  // What the program writes itself stays well inside every bound.
  Archive a = OpenImage(good().DefaultTableSize(YAV::kMaxDefaultTableSize).FileCount(1));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(ReadNamed(a.get(), "a"), "AAAA");
}

// A read that fails (a device error) anywhere in the open is no damage: the
// open fails as a file error and writes nothing, whatever it had read.
TEST_F(YavArchiveTest, ReadErrorDuringOpenChangesNothing) {
  const auto md = V(""), da = V("AAAA"), db = V("BBBB");
  const YavImageBuilder image = YavImageBuilder()
                                    .FirstTable(512)
                                    .Table(512, 2, 700)
                                    .Table(700, 2, 0)
                                    .File(512, 0, "a", 1000, md, da)
                                    .File(700, 1, "b", 1004, md, db);
  int failed = 0;
  bool opened = false;
  for (int k = 1; !opened && k < 40; ++k) {
    SCOPED_TRACE("read " + std::to_string(k) + " fails");
    ASSERT_TRUE(image.WriteTo(Path()));
    const std::string before = FileBytes(Path());
    const WideString path(Path().c_str());
    // Built by hand and not through the helper, because the failing read has to be armed before
    // the open starts. The archive takes the fault file over even when the open fails, so nothing
    // is deleted here.
    testing_support::FaultFile* fault = new testing_support::FaultFile(DataIO::OpenFile64(path, 0));
    fault->FailRead(k);
    int error = -1;
    YAV::OpenFailure failure = YAV::OpenFailure::kNone;
    Archive a(YAV::INTERNAL::OpenYavArchiveOnFile(fault, path, 0, nullptr, &error, &failure));
    if (a != nullptr) {
      // The failing read lies past what the open reads: all is there.
      opened = true;
      EXPECT_EQ(CountFiles(a.get()), 2u);
      continue;
    }
    ++failed;
    EXPECT_EQ(failure, YAV::OpenFailure::kFileError) << error;
    EXPECT_EQ(FileBytes(Path()), before);
  }
  EXPECT_TRUE(opened);
  // Makes sure the loop did hit reads of the header and tables. If the fault were not counted, the
  // first round would open and the other checks would pass without testing a thing.
  EXPECT_GE(failed, 5);
}

// A damaged image that still opens: `readable` names the files that must survive the repair,
// `gone` those whose entries it must drop.
struct Damage {
  const char* what;
  YavImageBuilder image;
  std::vector<std::string> readable;
  std::vector<std::string> gone;
};

std::vector<Damage> Damages() {
  const auto md = V(""), da = V("AAAA"), db = V("BBBB");
  std::vector<Damage> out;
  // The only table names itself as the next one. Following the chain has to end, and the table's
  // own file stays readable.
  out.push_back(
      {"chain back to itself",
       YavImageBuilder().FirstTable(512).Table(512, 2, 512).File(512, 0, "a", 1000, md, da),
       {"a"},
       {}});
  // A loop over two tables, 512 to 700 and back. Both tables were valid when first reached, so the
  // files of both survive.
  out.push_back({"chain back to an earlier table",
                 YavImageBuilder()
                     .FirstTable(512)
                     .Table(512, 2, 700)
                     .Table(700, 2, 512)
                     .File(512, 0, "a", 1000, md, da)
                     .File(700, 0, "b", 1004, md, db),
                 {"a", "b"},
                 {}});
  // The second table starts inside the file at 900, but its 1000 slots would need 34012 bytes and
  // the file ends at 1000. The chain must be cut after the first table.
  out.push_back({"table past the end",
                 YavImageBuilder()
                     .FirstTable(512)
                     .Table(512, 2, 900)
                     .Table(900, 1000, 0)
                     .File(512, 0, "a", 600, md, da)
                     .Size(1000),
                 {"a"},
                 {}});
  // "a" takes bytes 1000 to 1003 and "b" claims 1002 to 1005. The entry met first keeps its bytes
  // and the later one is dropped.
  out.push_back({"overlapping entries",
                 YavImageBuilder()
                     .FirstTable(512)
                     .Table(512, 2, 0)
                     .File(512, 0, "a", 1000, md, da)
                     .File(512, 1, "b", 1002, md, db),
                 {"a"},
                 {"b"}});
  // Offset 100 lies inside the 512 reserved bytes, so the entry cannot name a real block.
  out.push_back({"entry in the reserved area",
                 YavImageBuilder().FirstTable(512).Table(512, 2, 0).File(512, 0, "a", 100, md, da),
                 {},
                 {"a"}});
  // The file is cut at 700. "a" at 600 to 603 still lies inside it, "b" at 5000 does not.
  out.push_back({"entry beyond the end",
                 YavImageBuilder()
                     .FirstTable(512)
                     .Table(512, 2, 0)
                     .File(512, 0, "a", 600, md, da)
                     .File(512, 1, "b", 5000, md, db)
                     .Size(700),
                 {"a"},
                 {"b"}});
  return out;
}

TEST_F(YavArchiveTest, DamagedTablesAreRepaired) {
  for (const Damage& c : Damages()) {
    Archive a = OpenImage(c.image);
    ASSERT_NE(a, nullptr) << c.what;
    for (const std::string& n : c.readable)
      EXPECT_TRUE(ReadNamed(a.get(), n)) << c.what << " " << n;
    for (const std::string& n : c.gone) EXPECT_FALSE(ReadNamed(a.get(), n)) << c.what << " " << n;
    // Closed first, so that the next open reads the file and not what the first open had in
    // memory.
    a.reset();
    a = Reopen();  // the repair holds
    ASSERT_NE(a, nullptr) << c.what;
    // Dropped entries must be gone from the list too, not merely unreadable.
    EXPECT_EQ(CountFiles(a.get()), c.readable.size()) << c.what;
    // Adding shows that the repaired tables and the free space still work: the new block must not
    // land on a surviving file.
    ASSERT_TRUE(AddNamed(a.get(), "new", "", "fresh")) << c.what;
    a.reset();
    a = Reopen();
    EXPECT_EQ(ReadNamed(a.get(), "new"), "fresh") << c.what;
    for (const std::string& n : c.readable)
      EXPECT_TRUE(ReadNamed(a.get(), n)) << c.what << " " << n;
  }
}

TEST_F(YavArchiveTest, DamagedWriteRestrictedArchiveDoesNotOpen) {
  for (const Damage& c : Damages()) {
    const std::string before = (c.image.WriteTo(Path()), FileBytes(Path()));
    // These images need a repair, and the restriction forbids writing one, so the open has to fail
    // and leave the bytes alone.
    EXPECT_EQ(OpenImage(c.image, YAV::kOpenWriteRestricted), nullptr) << c.what;
    EXPECT_EQ(FileBytes(Path()), before) << c.what;
  }
}

TEST_F(YavArchiveTest, DuplicateIdsFirstInChainWins) {
  Archive a = OpenImage(YavImageBuilder()
                            .FirstTable(512)
                            .Table(512, 1, 600)
                            .Table(600, 1, 0)
                            .File(512, 0, "same", 1000, V(""), V("first"))
                            .File(600, 0, "same", 1100, V(""), V("second")));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(CountFiles(a.get()), 1u);
  EXPECT_EQ(ReadNamed(a.get(), "same"), "first");
  // A deleted file stays deleted: the shadowed entry must not take its place.
  ASSERT_TRUE(a->DeleteFile("same"));
  a.reset();
  a = Reopen();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(CountFiles(a.get()), 0u);
  EXPECT_EQ(ReadNamed(a.get(), "same"), std::nullopt);
}

TEST_F(YavArchiveTest, BigEndianArchiveReadAndWritten) {
  Archive a = OpenImage(YavImageBuilder(true).FirstTable(512).Table(512, 4, 0).File(
      512, 0, "be", 1000, YavImageBuilder(true).Record(4, V("sig")), V("payload")));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(ReadNamed(a.get(), "be"), "payload");
  EXPECT_EQ(ReadMeta(a.get(), "be", 4), "sig");
  ASSERT_TRUE(AddNamed(a.get(), "new", "", "x"));
  a.reset();
  const std::string d = FileBytes(Path());
  // The marker is stored in reverse order compared with a little-endian archive. The add must keep
  // that order for everything it writes and not switch to the machine's own.
  EXPECT_EQ(d.substr(8, 4), "\xFD\x23\xEC\x43");
  EXPECT_EQ(d.substr(32, 4), std::string("\0\0\0\x01", 4)) << "WSEQ big-endian";
  a = Reopen();
  EXPECT_EQ(ReadNamed(a.get(), "new"), "x");
  EXPECT_EQ(ReadNamed(a.get(), "be"), "payload");
}

TEST_F(YavArchiveTest, FailuresAreLogged) {
  // Declared before the archive below, so it is destroyed after it. The archive does not own its
  // logger and may still use it while closing.
  testing_support::CapturingLogger log;
  EXPECT_EQ(OpenArchive(Path(), 0, &log), nullptr);
  EXPECT_TRUE(log.Contains("YAV::OpenYavArchive: Failed to open archive [", 2)) << log.Dump();

  log.Clear();
  ASSERT_TRUE(YavImageBuilder().Version(3).WriteTo(Path()));
  EXPECT_EQ(OpenArchive(Path(), 0, &log), nullptr);
  EXPECT_TRUE(
      log.Contains("Failed to create Base Archive for archive version 3. Unsupported version.", 1))
      << log.Dump();
  EXPECT_TRUE(log.Contains(
      "Could not create a base archive handler for archive version 3. Init failed.", 0));

  log.Clear();
  ASSERT_TRUE(YavImageBuilder()
                  .FirstTable(512)
                  .Table(512, 2, 0)
                  .File(512, 0, "a", 1000, V(""), V("AAAA"))
                  .File(512, 1, "b", 1002, V(""), V("BBBB"))
                  .WriteTo(Path()));
  Archive a(OpenArchive(Path(), 0, &log));
  ASSERT_NE(a, nullptr);
  // The message gives the offset in hexadecimal: "b" starts at 1002 = 0x3ea, inside "a" at 1000 to
  // 1003.
  EXPECT_TRUE(log.Contains("Used block Off:0x3ea Len:0x00000004 overlaps with existing data!", 0))
      << log.Dump();
  EXPECT_TRUE(
      log.Contains("File table entry 1 in table at offset 200 refers to invalid file data at "
                   "offset 3ea length 4.",
                   1))
      << log.Dump();

  log.Clear();
  ASSERT_TRUE(AddNamed(a.get(), "odd", "", "xx", 2, 2));
  EXPECT_EQ(ReadNamed(a.get(), "odd"), std::nullopt);
  EXPECT_TRUE(
      log.Contains("YAV::YavArchive::DecompressRawFile Unsupported compression type [2].", 1));
  EXPECT_TRUE(log.Contains("YAV::YavArchive::ReadFile Failed decompression for [", 1));

  // Type 0 is stored as is: ReadFile hands its bytes out, and a caller
  // that asks to decode them is refused.
  log.Clear();
  char plain[] = "plain";
  DataIO::DataMemoryBuffer stored(plain, 5);
  EXPECT_EQ(a->DecompressRawFile(&stored, 0, 5), nullptr);
  EXPECT_EQ(a->GetLastError(), YAV::kErrorUnsupportedCompression);
  EXPECT_TRUE(
      log.Contains("YAV::YavArchive::DecompressRawFile Unsupported compression type [0].", 1));
}

// Damaged archives are outside input: whatever the bytes, opening, reading,
// writing and repacking must neither crash nor read out of bounds.
TEST_F(YavArchiveTest, RandomDamageIsHandledSafely) {
  // Returns the bytes of an image with two tables and free slots between the files, one of them
  // compressed, so that changed bytes can hit links, entries, metadata and packed data.
  auto build = [](bool big_endian, uint32_t version) {
    YavImageBuilder base(big_endian);
    base.Version(version).DefaultTableSize(3).FirstTable(512).Table(512, 3, 700).Table(700, 2, 0);
    base.File(512, 0, "a", 900, base.Record(4, V("sig")), V("alpha"));
    base.File(512, 2, "b", 1000, V(""), V(testing_support::Deflate(std::string(500, 'b'))), 1, 500);
    base.File(700, 1, "c", 1100, base.Record(1, V("x")), V("gamma"));
    return base.Build();
  };
  const std::vector<uint8_t> good = build(false, 5);
  // A big-endian version-4 archive also goes through the upgrade.
  const std::vector<uint8_t> old_big = build(true, 4);
  // A fixed seed makes each run damage the same bytes, so a failing round can be repeated by its
  // number. The shift drops the lowest bits, which repeat quickly in this kind of generator.
  uint32_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int round = 0; round < 1500; ++round) {
    // Rounds 0 to 999 damage the version 5 image, rounds 1000 to 1499 the older big-endian one.
    std::vector<uint8_t> image = round < 1000 ? good : old_big;
    const int flips = 1 + next() % 4;
    for (int i = 0; i < flips; ++i) {
      const size_t at = next() % image.size();
      // Changes one to four bytes per round. A third of them become 0xFF, which tends to produce
      // huge sizes and offsets; the others get a random value.
      image[at] = (next() % 3 == 0) ? 0xFF : static_cast<uint8_t>(next());
    }
    FILE* f = std::fopen(Path().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(image.data(), 1, image.size(), f);
    std::fclose(f);
    // The restricted open comes first because it leaves the file as it is, so the writable open
    // after it meets the same damage.
    for (uint32_t flags : {YAV::kOpenWriteRestricted, 0u}) {
      Archive a = Reopen(flags);
      if (!a) continue;
      std::vector<YAV::BasicFileInfo> list;
      a->GetBasicFileList(&list);
      for (const YAV::BasicFileInfo& info : list) {
        // The reads may fail and give null, which delete accepts. What counts here is only that
        // they return.
        delete a->ReadFile(info.idHigh, info.idLow);
        delete a->ReadMetaData(info.idHigh, info.idLow, 4);
        delete a->ReadRawFileAndMetadata(info.idHigh, info.idLow);
      }
      if (flags == 0) {
        // What reads back now was good: writing elsewhere must not harm it.
        uint32_t del_hi = 0, del_lo = 0;
        YAV::ComputeFileId("a", &del_hi, &del_lo);
        std::vector<std::pair<YAV::BasicFileInfo, std::string>> kept;
        for (const YAV::BasicFileInfo& info : list) {
          // "a" is deleted below, so it cannot be among the files that must survive.
          if (info.idHigh == del_hi && info.idLow == del_lo) continue;
          std::unique_ptr<DataIO::iMemoryBuffer> raw(
              a->ReadRawFileAndMetadata(info.idHigh, info.idLow));
          // A file that does not read back now was hit by the damage, so nothing is asked of it
          // later.
          if (!raw) continue;
          kept.emplace_back(info, std::string(reinterpret_cast<const char*>(raw->GetData()),
                                              static_cast<size_t>(raw->GetSize())));
        }
        AddNamed(a.get(), "new", "m", "data");
        // The result is ignored, as the damage may already have removed "a" or changed its id.
        a->DeleteFile("a");
        if (a->StartRepack()) {
          // At most five steps, so the archive may be closed with the repack unfinished; it must
          // open again in that state too.
          for (int s = 0; s < 5 && !a->IsRepackComplete(); ++s) a->StepRepack();
        }
        a.reset();
        a = Reopen();
        ASSERT_NE(a, nullptr) << "round " << round << ": an archive we wrote must open again";
        EXPECT_EQ(ReadNamed(a.get(), "new"), "data") << "round " << round;
        for (const auto& k : kept) {
          // Compares the whole block, metadata and stored data, with the copy taken before the
          // changes. This finds a new block, a table or a repack move that was written over a file
          // still in use.
          std::unique_ptr<DataIO::iMemoryBuffer> raw(
              a->ReadRawFileAndMetadata(k.first.idHigh, k.first.idLow));
          ASSERT_NE(raw, nullptr) << "round " << round << ": a good file was lost";
          EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw->GetData()),
                                static_cast<size_t>(raw->GetSize())),
                    k.second)
              << "round " << round << ": a good file was changed";
        }
      }
    }
  }
}

}  // namespace
