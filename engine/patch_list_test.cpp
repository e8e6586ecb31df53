/*
 * Parses small XML texts, places the cursor on one element and checks what the readers make of it.
 * The table tests take one attribute text per row and compare marks as well as values, because a
 * rejected field and a field that holds its default differ only in the mark. The later tests read
 * whole manifests and check which faults in a pack make them fail.
 */
#include "engine/patch_list.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/xml_document.h"

namespace PatchClient {
namespace {

// A document parsed from `xml`, positioned on `path` below the root.
struct Doc {
  // `open` stays false when the text does not parse or lacks the path; a null path leaves the
  // cursor where parsing put it.
  explicit Doc(const std::string& xml, const char* path) : doc(xml.c_str()) {
    open = doc.IsOpen() && (path == nullptr || doc.ToPath(path));
  }
  XmlDocument doc;
  bool open = false;
};

// base64 of three bytes 1, 2, 3, and a 4-byte text that is not base64.
const char kSig123[] = "AQID";

// "ul", "t" and "rh" are hexadecimal, and trailing characters spoil a number: "1f" gives 31,
// "1fzz" gives neither value nor mark. "ct" is signed and lenient, so " 1x" still gives 1. A good
// "ul" without "cl" also fills and marks the stored length, while "cl" alone leaves the
// uncompressed length at 0.
TEST(FileEntryRead, FieldsMarksAndDefaults) {
  struct Case {
    const char* attributes;
    uint32_t marks;
    uint32_t uncompressed, stored;
    int32_t compression;
    uint64_t time;
    uint32_t hash;
  } cases[] = {
      {"n='a.txt' ul='1f'", kMarkName | kMarkUncompressedLength | kMarkStoredLength, 31, 31, 0, 0,
       0},
      {"ul='1fzz'", 0, 0, 0, 0, 0, 0},
      {"ul='10' cl='8'", kMarkUncompressedLength | kMarkStoredLength, 16, 8, 0, 0, 0},
      {"cl='8'", kMarkStoredLength, 0, 8, 0, 0, 0},
      {"ul='zz' cl='8'", kMarkStoredLength, 0, 8, 0, 0, 0},
      // A 32-bit strtoul clamps, it does not wrap.
      {"ul='100000000'", kMarkUncompressedLength | kMarkStoredLength, 0xFFFFFFFFu, 0xFFFFFFFFu, 0,
       0, 0},
      {"ct=' 1x'", kMarkCompressionType, 0, 0, 1, 0, 0},
      {"ct='-2'", kMarkCompressionType, 0, 0, -2, 0, 0},
      {"ct='x1'", 0, 0, 0, 0, 0, 0},
      {"t='ffffffff' rh='DEADbeef'", kMarkTime | kMarkDataHash, 0, 0, 0, 0xFFFFFFFFull, 0xDEADBEEF},
      {"t='1 ' rh='g'", 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Doc d(std::string("<r><f ") + c.attributes + "/></r>", "f");
    ASSERT_TRUE(d.open) << c.attributes;
    FileEntry entry;
    // True even where the only attribute was rejected: a bad field shows in the marks, not in the
    // result.
    EXPECT_TRUE(entry.ReadXml(&d.doc));
    EXPECT_EQ(entry.marks, c.marks) << c.attributes;
    EXPECT_EQ(entry.uncompressedLength, c.uncompressed) << c.attributes;
    EXPECT_EQ(entry.storedLength, c.stored) << c.attributes;
    EXPECT_EQ(entry.compressionType, c.compression) << c.attributes;
    EXPECT_EQ(entry.time, c.time) << c.attributes;
    EXPECT_EQ(entry.dataHash, c.hash) << c.attributes;
  }
}

// 511 bytes is the longest name taken. Both reads go into the same entry, so the second also shows
// that the first one's name, marks and signature are cleared.
TEST(FileEntryRead, NameLimitAndSignatureMark) {
  const std::string name511(511, 'n');
  Doc d("<r><f n='" + name511 + "'><sig id='2' v='" + kSig123 +
            "'/></f>"
            "<f n='" +
            name511 + "x'><SIG id='2' v='AQI'/></f></r>",
        "f");
  ASSERT_TRUE(d.open);
  FileEntry entry;
  ASSERT_TRUE(entry.ReadXml(&d.doc));
  EXPECT_EQ(entry.name.str(), name511);
  EXPECT_EQ(entry.marks, kMarkName | kMarkSignature);
  EXPECT_EQ(entry.signature.checkTypeId(), 2u);
  ASSERT_EQ(entry.signature.length(), 3);
  EXPECT_EQ(entry.signature.data()[2], 3);
  EXPECT_STREQ(d.doc.ElementName(), "f");  // the cursor stays on the entry

  ASSERT_TRUE(d.doc.ToNextSibling("f"));
  // Still true: the long name and the three-character signature, which is no full base64 group,
  // cost only their own fields.
  ASSERT_TRUE(entry.ReadXml(&d.doc));
  EXPECT_TRUE(entry.name.isNull());  // 512 bytes is too long
  EXPECT_EQ(entry.marks, 0u);        // the "sig" did not read: no mark
  EXPECT_EQ(entry.signature.length(), 0);

  XmlDocument closed;
  EXPECT_FALSE(entry.ReadXml(&closed));
}

// An absent or unreadable "ft" leaves -1, which keeps it apart from a real type 0. "ph" is the
// upper and "sh" the lower half of the 64-bit id: 1 and ffffffff give 0x1FFFFFFFF. "1q" is
// rejected whole, so that id is just the 2 of "sh". "ml" is hexadecimal.
TEST(PackFileEntryRead, FieldsMarksAndDefaults) {
  struct Case {
    const char* attributes;
    uint32_t marks;
    int32_t packCompression;
    uint64_t id;
    uint16_t metadataLength;
  } cases[] = {
      {"", 0, -1, 0, 0},
      {"ft='1'", kMarkPackCompression, 1, 0, 0},
      {"ft='1x'", kMarkPackCompression, 1, 0, 0},
      {"ft='x'", 0, -1, 0, 0},
      {"ph='1' sh='ffffffff'", kMarkIdHigh | kMarkIdLow, -1, 0x1FFFFFFFFull, 0},
      {"ph='1q' sh='2'", kMarkIdLow, -1, 2, 0},
      {"ml='12' mc='abc'", kMarkMetadataLength | kMarkMetadataHash, -1, 0, 0x12},
  };
  for (const Case& c : cases) {
    Doc d(std::string("<r><f ") + c.attributes + "/></r>", "f");
    ASSERT_TRUE(d.open) << c.attributes;
    PackFileEntry entry;
    EXPECT_TRUE(entry.ReadXml(&d.doc));
    EXPECT_EQ(entry.marks, c.marks) << c.attributes;
    EXPECT_EQ(entry.packCompressionType, c.packCompression) << c.attributes;
    EXPECT_EQ(entry.id(), c.id) << c.attributes;
    EXPECT_EQ(entry.metadataLength, c.metadataLength) << c.attributes;
  }
}

// Four characters give three bytes, so the longest text taken here, 512 characters, gives 512 / 4
// * 3 = 384. 516 is a multiple of four but too long. Padding lowers the count, "AQ==" giving one
// byte, but padding alone is refused. An "id" with trailing characters reads as 0 without failing
// the blob.
TEST(SignatureBlobRead, AcceptsOnlyWellFormedBase64) {
  struct Case {
    std::string attributes;
    bool ok;
    uint32_t id;
    size_t length;
  } cases[] = {
      {"id='7' v='AQID'", true, 7, 3},
      {"v='AQID'", true, 0, 3},
      {"id='7x' v='AQID'", true, 0, 3},
      {"id='7' v='AQ=='", true, 7, 1},
      {"id='7'", false, 0, 0},
      {"id='7' v='AQI'", false, 0, 0},
      {"id='7' v='AQ*D'", false, 0, 0},
      {"id='7' v='====' ", false, 0, 0},
      {"v='" + std::string(512, 'A') + "'", true, 0, 384},
      {"v='" + std::string(515, 'A') + "'", false, 0, 0},
      {"v='" + std::string(516, 'A') + "'", false, 0, 0},
  };
  for (const Case& c : cases) {
    Doc d("<r><sig " + c.attributes + "/></r>", "sig");
    ASSERT_TRUE(d.open) << c.attributes;
    SignatureBlob blob;
    EXPECT_EQ(blob.ReadXml(&d.doc), c.ok) << c.attributes;
    // A failed read leaves id 0 and length 0, even where the "id" attribute itself was good.
    EXPECT_EQ(blob.checkTypeId(), c.id) << c.attributes;
    EXPECT_EQ(blob.length(), c.length) << c.attributes;
  }
}

TEST(RepoUrlRead, UrlRequiredAndWrittenBack) {
  Doc d("<r><repo url='http://a/'/><repo/><repo url='" + std::string(512, 'u') + "'/></r>", "repo");
  ASSERT_TRUE(d.open);
  RepoUrl repo;
  EXPECT_TRUE(repo.ReadXml(&d.doc));
  EXPECT_STREQ(repo.url(), "http://a/");
  ASSERT_TRUE(d.doc.ToNextSibling("repo"));
  RepoUrl missing;
  EXPECT_FALSE(missing.ReadXml(&d.doc));
  EXPECT_EQ(missing.url(), nullptr);
  ASSERT_TRUE(d.doc.ToNextSibling("repo"));
  EXPECT_FALSE(missing.ReadXml(&d.doc));

  XmlDocument out("<r><repo/></r>");
  ASSERT_TRUE(out.ToPath("repo"));
  // A parsed document refuses changes until SetWritable is called, so the first write must fail.
  EXPECT_FALSE(repo.WriteXml(&out));  // not writable
  out.SetWritable();
  // This url is null after the failed reads and is written as an empty attribute.
  EXPECT_TRUE(missing.WriteXml(&out));
  char buffer[16];
  ASSERT_TRUE(out.GetAttribute("url", buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "");
}

// Element names are matched without regard to case: "manifest" finds "Manifest", and "F" is taken
// as an entry. Elements of another name, such as "x", are passed over.
TEST(PatchListRead, ReadsEveryListInDocumentOrder) {
  Doc d(
      "<doc><Manifest>"
      "<MANIFESTREPOS><repo url='m1'/><repo/></MANIFESTREPOS>"
      "<filerepos><repo url='f1'/></filerepos>"
      "<files><f n='a'/><x n='skipped'/><F n='b'/></files>"
      "<packs><p rpath='data' name='data.yav' nodelete='1'>"
      "<fsig id='2' v='AQID'/><files><f ph='1' sh='2'/><f ph='1' sh='3' ft='0'/></files></p>"
      "<p rpath='more' name='more.yav' nodelete='-1'><files/></p></packs>"
      "<delete><f n='old.dll'/></delete>"
      "<manifests><manifest n='sub.xml' ul='10'/></manifests>"
      "</Manifest></doc>",
      "manifest");
  ASSERT_TRUE(d.open);
  PatchList list;
  ASSERT_TRUE(list.ReadXml(&d.doc));
  EXPECT_STREQ(d.doc.ElementName(), "Manifest");
  ASSERT_EQ(list.manifestRepositories.size(), 2u);
  EXPECT_STREQ(list.manifestRepositories[0].url(), "m1");
  // A "repo" without a url keeps its place in the list, so users of the list must expect a null
  // url.
  EXPECT_EQ(list.manifestRepositories[1].url(), nullptr);
  ASSERT_EQ(list.fileRepositories.size(), 1u);
  ASSERT_EQ(list.files.size(), 2u);
  EXPECT_EQ(list.files[1].name.str(), "b");
  ASSERT_EQ(list.packs.size(), 2u);
  const PackInfo& pack = list.packs[0];
  EXPECT_EQ(pack.repositoryPath.str(), "data");
  EXPECT_EQ(pack.name.str(), "data.yav");
  EXPECT_TRUE(pack.noDelete);
  EXPECT_EQ(pack.packSignature.length(), 3);
  ASSERT_EQ(pack.entries.size(), 2u);
  EXPECT_EQ(pack.entries[1].id(), 0x100000003ull);
  EXPECT_EQ(pack.entries[1].packCompressionType, 0);
  EXPECT_FALSE(list.packs[1].noDelete);
  // An empty "files" makes a valid pack with no entries; leaving the element out does not.
  EXPECT_TRUE(list.packs[1].entries.empty());
  ASSERT_EQ(list.deletes.size(), 1u);
  EXPECT_EQ(list.deletes[0].name.str(), "old.dll");
  ASSERT_EQ(list.manifests.size(), 1u);
  // "ul" is hexadecimal 10, and without "cl" the stored length takes it over: 16.
  EXPECT_EQ(list.manifests[0].storedLength, 16u);
}

// The lists are optional, so a bare element succeeds with nothing read; a closed document fails.
TEST(PatchListRead, EmptyManifestReads) {
  Doc d("<doc><manifest/></doc>", "manifest");
  ASSERT_TRUE(d.open);
  PatchList list;
  EXPECT_TRUE(list.ReadXml(&d.doc));
  EXPECT_TRUE(list.files.empty() && list.packs.empty() && list.deletes.empty() &&
              list.manifests.empty() && list.manifestRepositories.empty());
  XmlDocument closed;
  EXPECT_FALSE(list.ReadXml(&closed));
}

// A pack that does not read would be compared as a pack that should hold
// nothing, and every file of the local pack would be deleted: the manifest
// must fail instead.
TEST(PatchListRead, BrokenPackFailsTheManifest) {
  // One fault per row: a signature that is not base64, one without "v", no "files", no "rpath", no
  // "name".
  const char* packs[] = {
      "<p rpath='d' name='d.yav'><fsig id='2' v='not base64'/><files><f ph='1'/></files></p>",
      "<p rpath='d' name='d.yav'><fsig id='2'/><files><f ph='1'/></files></p>",
      "<p rpath='d' name='d.yav'/>",
      "<p name='d.yav'><files><f ph='1'/></files></p>",
      "<p rpath='d'><files><f ph='1'/></files></p>",
  };
  for (const char* pack : packs) {
    Doc d(std::string("<doc><manifest><packs>") + pack + "</packs></manifest></doc>", "manifest");
    ASSERT_TRUE(d.open) << pack;
    PatchList list;
    EXPECT_FALSE(list.ReadXml(&d.doc)) << pack;
  }
  // Long texts: 1023 bytes are taken, 1024 are not.
  for (size_t length : {1023u, 1024u}) {
    Doc d("<doc><manifest><packs><p rpath='" + std::string(length, 'r') +
              "' name='n'><files/></p></packs></manifest></doc>",
          "manifest");
    PatchList list;
    // The empty "files" is valid, so the length of "rpath" alone decides the result.
    EXPECT_EQ(list.ReadXml(&d.doc), length == 1023u);
  }
}

}  // namespace
}  // namespace PatchClient
