/*
 * Builds a sample repository in a scratch folder and reads it back with the engine's own parsers.
 * The checks follow the chain a client would take: product file, package manifest, nested
 * manifest, then loose files and pack entries, recomputing lengths, hashes and signatures at each
 * step. One test sets the builder's switches for broken output and expects the matching checks to
 * fail while neighbouring ones still pass. The others cover file ids and the two forms of the
 * product list.
 */
#include "tests/support/repository_builder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/manifest_info.h"
#include "engine/patch_list.h"
#include "engine/product_description.h"
#include "foundation/lookup3.h"
#include "foundation/sha256_digest.h"
#include "foundation/signature.h"
#include "foundation/xml_document.h"
#include "tests/support/scratch_dir.h"

namespace testing_support {
namespace {

using PatchClient::FileEntry;
using PatchClient::ManifestInfo;
using PatchClient::PackFileEntry;
using PatchClient::PatchList;
using PatchClient::SignatureBlob;

// Whether `blocks` decode, with the builder's public key, to the digest of
// `data`: the check the engine makes.
bool Verifies(const RepositoryBuilder& builder, const uint8_t* blocks, size_t length,
              const std::string& data) {
  // Only the public key packet is used, so a pass shows that the published half of the key is
  // enough to check the data.
  const std::vector<uint8_t> packet = builder.keyPacket();
  SignatureKey* key = CreateSignatureKey(packet.data(), packet.size());
  if (key == nullptr) return false;
  uint8_t out[128];
  // Goes in as the capacity of the buffer and comes back as the number of decoded bytes, which is
  // why it is compared with the digest size below.
  size_t outLength = sizeof(out);
  const int result = DecodeSignatureBlocksType2(key, blocks, length, out, &outLength);
  // Freed before any comparison, so a failed check cannot leave the key behind.
  FreeSignatureKey(key);
  unsigned char digest[kSha256DigestSize];
  Sha256Digest(digest, data.data(), static_cast<int64_t>(data.size()));
  // The order matters: the decoded bytes are compared only when decoding succeeded and gave
  // exactly one digest. A longer result fails even if it begins with the right digest.
  return result == kSignatureOk && outLength == kSha256DigestSize &&
         std::memcmp(out, digest, kSha256DigestSize) == 0;
}

// The type id is compared first, so blocks that are correct but carry another id than the
// builder's count as a failure.
bool Verifies(const RepositoryBuilder& builder, const SignatureBlob& blob,
              const std::string& data) {
  return blob.checkTypeId() == builder.checkTypeId() &&
         Verifies(builder, blob.data(), blob.length(), data);
}

// Treats any type but 0 as zlib. The buffer has exactly the announced size, so a longer stream
// makes uncompress fail and a shorter one is caught by the length comparison. The marker text is
// returned instead of asserting, because one test expects the failure.
std::string Unpack(const std::string& stored, int compression, uint32_t length) {
  if (compression == 0) return stored;
  std::string out(length, '\0');
  uLongf outLength = length;
  if (uncompress(reinterpret_cast<Bytef*>(&out[0]), &outLength,
                 reinterpret_cast<const Bytef*>(stored.data()), stored.size()) != Z_OK ||
      outLength != length) {
    return "<bad>";
  }
  return out;
}

// Has to use the same function and seed 0 as the builder's own hash, or each hash comparison here
// would fail.
uint32_t Hash(const std::string& bytes) { return Lookup3Hash(bytes.data(), bytes.size(), 0); }

// Checks a fetched file against its entry as the engine does: stored length
// and "rh" over the stored bytes, check data over the uncompressed ones.
std::string CheckedData(const RepositoryBuilder& builder, const std::string& path,
                        const FileEntry& entry) {
  // Uses EXPECT because gtest's fatal ASSERT macros need a function returning void. After a
  // failure it carries on and returns whatever it could unpack, and the path in the message tells
  // which file was meant.
  EXPECT_TRUE(builder.has(path)) << path;
  const std::string stored = builder.file(path);
  EXPECT_EQ(stored.size(), entry.storedLength) << path;
  // Asked before the comparison because "rh" is optional; without the mark the number below would
  // not come from the manifest.
  EXPECT_TRUE(entry.has(PatchClient::kMarkDataHash)) << path;
  EXPECT_EQ(Hash(stored), entry.dataHash) << path;
  // The hash above covers the stored bytes, but the signature covers the original ones, so the
  // data has to be unpacked between the two checks.
  const std::string data = Unpack(stored, entry.compressionType, entry.uncompressedLength);
  EXPECT_EQ(data.size(), entry.uncompressedLength) << path;
  EXPECT_TRUE(Verifies(builder, entry.signature, data)) << path;
  return data;
}

PatchList ReadManifest(const std::string& xml) {
  XmlDocument doc(xml.c_str());
  PatchList list;
  // Steps below the root element first, and ReadXml runs only if that worked. On failure the text
  // is printed and the caller still gets the list, so callers assert its sizes before indexing.
  EXPECT_TRUE(doc.ToPath("manifest") && list.ReadXml(&doc)) << xml;
  return list;
}

// Covers most of the builder's features with fixed values. The tests index stages, files and
// entries by position, so a change of order here has to be followed there.
ProductDesc SampleProduct() {
  ProductDesc product;
  product.descriptionRepos = {"http://m/"};
  product.manifestRepos = {"http://m/"};
  product.fileRepos = {"http://f/"};
  product.maxPatchSize = "100000";
  product.launchFile = "game.exe";

  StageDesc base;
  base.name = "base";
  // Read back as hexadecimal: "20" becomes 0x20, which is 32. maxPatchSize above is read as
  // decimal.
  base.priority = "20";
  base.verifyUnpacked = "0";
  base.pause = true;
  PackageDesc core;
  core.name = "core";
  core.rpath = "core";
  core.priority = "2";
  core.hasCriteria = true;
  // Inserted into the product file without escaping, so it has to be well-formed XML by itself.
  core.criteria = "<MatchVariable name='system.os.name' value='win32'/>";
  core.manifest.compression = 1;
  // The values are name, data, compression and time, in the order of the struct's members. The
  // remaining members keep their defaults, so both files are signed correctly and written.
  core.manifest.files = {
      {"Game.exe", std::string(3000, 'g'), 1, 0x5F000000u},
      {"readme.txt", "read me", 0, 7},
  };
  PackDesc pack;
  pack.name = "data\\core.yav";
  pack.rpath = "packs/core";
  pack.noDelete = true;
  PackEntryDesc first;
  // An entry with no name keeps these numbers, which makes its file name predictable:
  // "0000000100abcdef".
  first.idHigh = 1;
  first.idLow = 0xabcdef;
  first.data = std::string(500, 'p');
  // Two separate settings: the entry is compressed in the repository ("ct" 1) but marked 0 for the
  // archive ("ft"). The second entry leaves "ft" out, so both ways of writing it are covered.
  first.compression = 1;
  first.packCompression = 0;
  first.extraMetadata = {{7, "extra"}};
  PackEntryDesc second;
  second.name = "textures\\sky.dds";
  second.data = "sky";
  pack.entries = {first, second};
  core.manifest.packs = {pack};
  core.manifest.deletes = {"old.dll"};
  ManifestDesc sub;
  // Listed by the core manifest and written beside it. Its loose file ends up in the same
  // "core/unpacked" folder.
  sub.name = "core-more.xml";
  sub.files = {{"more.txt", "more", 0, 9}};
  core.manifest.subManifests = {sub};
  base.packages = {core};

  StageDesc extra;
  extra.name = "extra";
  PackageDesc optional;
  optional.name = "optional";
  optional.rpath = "opt";
  // The flag is set without any text, so an empty element is written. The first test expects the
  // reader to make a criteria object even from that.
  optional.hasDownloadCriteria = true;
  // The explicit length is needed because the data starts with a zero byte, where a plain C string
  // would end.
  optional.manifest.files = {{"opt.bin", std::string("\0\1\2", 3), 0, 1}};
  extra.packages = {optional};

  product.stages = {base, extra};
  return product;
}

TEST(RepositoryBuilder, ProductReadsBackAndEverythingVerifies) {
  ScratchDir dir;
  RepositoryBuilder builder(dir.path());
  const ProductDesc product = SampleProduct();
  ASSERT_TRUE(builder.writeProduct(product));

  // The folder holds what the map says.
  for (const auto& file : builder.files()) {
    // Later checks read from the map alone, so this loop is what ties them to the files on disk.
    EXPECT_EQ(ScratchDir::ReadFile(dir.Path(file.first)), file.second) << file.first;
  }

  // Product file and its signature file.
  const std::string productFile = builder.file("game.prod");
  // The signature is in a file of its own, and it is checked against the product file's text
  // exactly as written, before any parsing.
  XmlDocument sigDoc(builder.file("game.prod.sig").c_str());
  ASSERT_TRUE(sigDoc.ToPath("signature"));
  SignatureBlob productCheck;
  ASSERT_TRUE(productCheck.ReadXml(&sigDoc));
  EXPECT_TRUE(Verifies(builder, productCheck, productFile));

  XmlDocument productDoc(productFile.c_str());
  ASSERT_TRUE(productDoc.ToPath("product"));
  ManifestInfo info;
  ASSERT_TRUE(info.ReadXml(&productDoc));
  EXPECT_EQ(info.maxPatchSize, 100000u);
  EXPECT_STREQ(info.launchFile.get(), "game.exe");
  ASSERT_EQ(info.fileRepositories.size(), 1u);
  EXPECT_STREQ(info.fileRepositories[0].url(), "http://f/");
  ASSERT_EQ(info.stages.size(), 2u);
  const PatchClient::StageInfo& base = info.stages[0];
  // The attribute text is "20", so this pins down the hexadecimal reading.
  EXPECT_EQ(base.priority, 0x20);
  EXPECT_FALSE(base.verifyUnpacked);
  EXPECT_TRUE(base.pause);
  ASSERT_EQ(base.packages.size(), 1u);
  const PatchClient::PackageInfo& core = base.packages[0];
  EXPECT_EQ(core.priority, 2u);
  ASSERT_NE(core.criteria, nullptr);
  PatchClient::VariableMap variables;
  // The criterion says "win32" and the variable "Win32", so evaluating to true also shows that the
  // match ignores case.
  variables[WideString(u"system.os.name")] = WideString(u"Win32");
  EXPECT_TRUE(core.criteria->Evaluate(variables));
  EXPECT_NE(info.stages[1].packages[0].downloadCriteria, nullptr);

  // The package's manifest, stored compressed, checked after decompression.
  EXPECT_EQ(core.manifest.compressionType, 1);
  // The entry inside the product file describes the manifest, so its hash and signature are
  // checked before the text is parsed. The files checked further down get their expected values
  // from this text.
  const std::string manifestXml = CheckedData(builder, "core/manifest.xml", core.manifest);
  const PatchList list = ReadManifest(manifestXml);

  ASSERT_EQ(list.files.size(), 2u);
  const FileEntry& exe = list.files[0];
  EXPECT_EQ(exe.name.str(), "Game.exe");
  EXPECT_EQ(exe.time, 0x5F000000u);
  // The manifest lists "Game.exe" while the id is built from "game.exe"; both lead to the same
  // file because the id folds case.
  EXPECT_EQ(
      CheckedData(builder, "core/unpacked/" + RepositoryBuilder::LooseFileId("game.exe"), exe),
      std::string(3000, 'g'));
  EXPECT_EQ(CheckedData(builder, "core/unpacked/" + RepositoryBuilder::LooseFileId("readme.txt"),
                        list.files[1]),
            "read me");

  ASSERT_EQ(list.packs.size(), 1u);
  const PatchClient::PackInfo& pack = list.packs[0];
  EXPECT_EQ(pack.name.str(), "data\\core.yav");
  EXPECT_TRUE(pack.noDelete);
  // 2 is the builder's default check type. Only the id is compared here, not the signature over
  // the pack's name.
  EXPECT_EQ(pack.packSignature.checkTypeId(), 2u);
  ASSERT_EQ(pack.entries.size(), 2u);
  uint32_t skyHigh = 0, skyLow = 0;
  // 16 is the length of the name without its terminator: 8 for the folder, 1 for the backslash and
  // 7 for "sky.dds". The name is hashed as spelled, which pack entries require.
  Lookup3Hash2("textures\\sky.dds", 16, &skyHigh, &skyLow);
  EXPECT_EQ(pack.entries[1].idHigh, skyHigh);
  EXPECT_EQ(pack.entries[1].idLow, skyLow);
  // -1 stands for a missing "ft", so it can be told apart from the written 0 of the first entry.
  EXPECT_EQ(pack.entries[1].packCompressionType, -1);
  EXPECT_EQ(pack.entries[0].packCompressionType, 0);
  const std::string expected[] = {std::string(500, 'p'), "sky"};
  for (int i = 0; i < 2; ++i) {
    const PackFileEntry& entry = pack.entries[i];
    const std::string path =
        "core/packs/core/" + RepositoryBuilder::PackEntryId(entry.idHigh, entry.idLow);
    ASSERT_TRUE(builder.has(path)) << path;
    const std::string stored = builder.file(path);
    EXPECT_EQ(stored.size(), entry.storedLength);
    EXPECT_EQ(Hash(stored), entry.dataHash);
    const std::string data = Unpack(stored, entry.compressionType, entry.uncompressedLength);
    EXPECT_EQ(data, expected[i]);
    // The ".meta" companion: records {u16 key, u16 length}, key 4 first.
    const std::string meta = builder.file(path + ".meta");
    EXPECT_EQ(meta.size(), entry.metadataLength);
    EXPECT_EQ(Hash(meta), entry.metadataHash);
    // Six bytes are the least that can be read below: a header of four and a check-type id of two.
    // The assertion stops the test before it reads past the end.
    ASSERT_GE(meta.size(), 6u);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(meta.data());
    // The record header is little-endian, while the id inside the body is big-endian, hence the
    // opposite shifts two checks further down.
    EXPECT_EQ(bytes[0] | bytes[1] << 8, 4);
    const size_t recordLength = bytes[2] | bytes[3] << 8;
    // Guards the pointer arithmetic below, where the record's own length decides how far Verifies
    // reads.
    ASSERT_LE(4 + recordLength, meta.size());
    EXPECT_EQ(bytes[4] << 8 | bytes[5], 2);  // the check-type id, big-endian
    // The blocks begin after the four header bytes and the two id bytes, and the record length
    // counts those two id bytes as well.
    EXPECT_TRUE(Verifies(builder, bytes + 6, recordLength - 2, data));
    if (i == 0) {
      // Compares everything after the first record, so it also shows that exactly one further
      // record follows and nothing after it.
      EXPECT_EQ(meta.substr(4 + recordLength), RepositoryBuilder::MetadataRecord(7, "extra"));
    }
  }

  ASSERT_EQ(list.deletes.size(), 1u);
  EXPECT_EQ(list.deletes[0].name.str(), "old.dll");
  ASSERT_EQ(list.manifests.size(), 1u);
  // The nested manifest goes through the same check as the package's one, with its expected values
  // taken from the parent manifest.
  const PatchList sub = ReadManifest(CheckedData(builder, "core/core-more.xml", list.manifests[0]));
  ASSERT_EQ(sub.files.size(), 1u);
  EXPECT_EQ(CheckedData(builder, "core/unpacked/" + RepositoryBuilder::LooseFileId("more.txt"),
                        sub.files[0]),
            "more");
}

TEST(RepositoryBuilder, LooseFileIdsFoldCaseAndUseTheFirst128Bytes) {
  const std::string id = RepositoryBuilder::LooseFileId("Data\\File.TXT");
  EXPECT_EQ(id, RepositoryBuilder::LooseFileId("data\\file.txt"));
  ASSERT_EQ(id.size(), 16u);
  uint32_t high = 0, low = 0;
  // 13 is the length of the lower-case name, so the id must equal the hash of the folded text with
  // both seeds 0.
  Lookup3Hash2("data\\file.txt", 13, &high, &low);
  EXPECT_EQ(id, RepositoryBuilder::PackEntryId(high, low));
  EXPECT_EQ(RepositoryBuilder::PackEntryId(0xA, 0xB), "0000000a0000000b");
  // With 128 equal characters in front, the differing digit is byte 129 and is cut off, so the ids
  // match. Dropping one "x" makes the digit byte 128, which is still hashed, and the ids differ.
  const std::string stem(128, 'x');
  EXPECT_EQ(RepositoryBuilder::LooseFileId(stem + "1"), RepositoryBuilder::LooseFileId(stem + "2"));
  EXPECT_NE(RepositoryBuilder::LooseFileId(stem.substr(1) + "1"),
            RepositoryBuilder::LooseFileId(stem.substr(1) + "2"));
}

TEST(RepositoryBuilder, DeliberatelyBrokenInputs) {
  ScratchDir dir;
  // Uses type 7 in place of the default 2, which shows that the id given to the constructor
  // reaches the signature file.
  RepositoryBuilder builder(dir.path(), 7);
  ProductDesc product = SampleProduct();
  product.signing = Signing::kWrongData;
  // A reference into product, so the changes below alter the description itself. They have to be
  // made before writeProduct, which computes the hashes and signatures.
  ManifestDesc& manifest = product.stages[0].packages[0].manifest;
  manifest.wrongHash = true;
  manifest.files[0].signing = Signing::kWrongData;
  manifest.files[1].signing = Signing::kBadBase64;
  manifest.files[1].wrongHash = true;
  manifest.packs[0].entries[0].wrongMetadataHash = true;
  manifest.packs[0].entries[1].signing = Signing::kNone;
  manifest.packs[0].entries[1].writeFile = false;
  ASSERT_TRUE(builder.writeProduct(product));

  XmlDocument sigDoc(builder.file("game.prod.sig").c_str());
  ASSERT_TRUE(sigDoc.ToPath("signature"));
  SignatureBlob productCheck;
  ASSERT_TRUE(productCheck.ReadXml(&sigDoc));
  EXPECT_EQ(productCheck.checkTypeId(), 7u);
  EXPECT_FALSE(Verifies(builder, productCheck, builder.file("game.prod")));

  XmlDocument productDoc(builder.file("game.prod").c_str());
  ManifestInfo info;
  ASSERT_TRUE(productDoc.ToPath("product") && info.ReadXml(&productDoc));
  const FileEntry& entry = info.stages[0].packages[0].manifest;
  const std::string stored = builder.file("core/manifest.xml");
  // The switch changes only "rh". The signature is made from the real text, so it still verifies
  // below, and the two faults can be tested separately.
  EXPECT_NE(Hash(stored), entry.dataHash);
  const std::string xml = Unpack(stored, 1, entry.uncompressedLength);
  EXPECT_TRUE(Verifies(builder, entry.signature, xml));

  const PatchList list = ReadManifest(xml);
  EXPECT_FALSE(Verifies(builder, list.files[0].signature, std::string(3000, 'g')));
  // For a loose file, check data that is not base64 leaves the signature mark unset while the
  // manifest as a whole still reads. A pack signature of that kind, at the end of this test, makes
  // the whole manifest fail.
  EXPECT_FALSE(list.files[1].has(PatchClient::kMarkSignature));
  EXPECT_NE(Hash(builder.file("core/unpacked/" + RepositoryBuilder::LooseFileId("readme.txt"))),
            list.files[1].dataHash);
  const PackFileEntry& first = list.packs[0].entries[0];
  const std::string firstPath = "core/packs/core/" + RepositoryBuilder::PackEntryId(1, 0xabcdef);
  EXPECT_NE(Hash(builder.file(firstPath + ".meta")), first.metadataHash);
  // Still listed with its id although its file was never written, which is the case of a download
  // that is missing on the server.
  const PackFileEntry& second = list.packs[0].entries[1];
  EXPECT_FALSE(builder.has("core/packs/core/" +
                           RepositoryBuilder::PackEntryId(second.idHigh, second.idLow)));

  // A manifest cut short no longer decompresses; the folder sees the cut too.
  ASSERT_TRUE(builder.truncateFile("core/manifest.xml", stored.size() / 2));
  EXPECT_EQ(builder.file("core/manifest.xml").size(), stored.size() / 2);
  EXPECT_EQ(ScratchDir::ReadFile(dir.Path("core/manifest.xml")).size(), stored.size() / 2);
  EXPECT_EQ(Unpack(builder.file("core/manifest.xml"), 1, entry.uncompressedLength), "<bad>");
  EXPECT_FALSE(builder.truncateFile("no/such/file", 1));

  // A pack signature that is not base64 fails the manifest.
  ProductDesc badPack = SampleProduct();
  // Without compression the stored bytes are the XML itself and can be handed to the parser
  // directly. Writing with the same builder also replaces the truncated manifest.
  badPack.stages[0].packages[0].manifest.compression = 0;
  badPack.stages[0].packages[0].manifest.packs[0].packSigning = Signing::kBadBase64;
  ASSERT_TRUE(builder.writeProduct(badPack));
  XmlDocument broken(builder.file("core/manifest.xml").c_str());
  PatchList brokenList;
  ASSERT_TRUE(broken.ToPath("manifest"));
  EXPECT_FALSE(brokenList.ReadXml(&broken));
}

TEST(RepositoryBuilder, ProductListInBothForms) {
  ScratchDir dir;
  RepositoryBuilder builder(dir.path());
  ProductDesc a = SampleProduct();
  ProductDesc b;
  b.name = "other";
  b.description = "Other & more";
  b.productFile = "other.prod";
  b.descriptionRepos = {"http://x/", "http://y/"};
  // Both rounds write the same "productlist", the second over the first. The reader has to find
  // the list both below a root element and as the root itself.
  for (bool asRoot : {false, true}) {
    ASSERT_TRUE(builder.writeProductList({a, b}, asRoot));
    XmlDocument doc(builder.file("productlist").c_str());
    ASSERT_TRUE(PatchClient::ToProductList(&doc)) << builder.file("productlist");
    std::vector<PatchClient::ProductSpec> list;
    PatchClient::ReadProductList(&doc, &list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_STREQ(list[0].name(), "game");
    // The "&" has to be escaped on writing and restored on reading, so this text checks the round
    // trip.
    EXPECT_STREQ(list[1].description(), "Other & more");
    ASSERT_EQ(list[1].manifestRepositories().size(), 2u);
    EXPECT_STREQ(list[1].manifestRepositories()[1].url(), "http://y/");
  }
}

}  // namespace
}  // namespace testing_support
