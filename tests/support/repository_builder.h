// A patch repository for tests: from a description of a product (stages,
// packages, criteria, manifests, loose files, packs and their entries,
// deletes, nested manifests, compression per file) it writes the folder an
// HTTP server serves, with every length, time, hash and check data filled in
// and signed with a test key. Options per file make deliberately broken
// inputs (wrong hashes, bad or missing check data); replaceFile and
// truncateFile break files after they were written.
// Threading: a builder is used by one thread at a time.
#ifndef TRELVAN_TESTS_SUPPORT_REPOSITORY_BUILDER_H_
#define TRELVAN_TESTS_SUPPORT_REPOSITORY_BUILDER_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/product_description.h"
#include "tests/support/test_keys.h"

namespace testing_support {

class ScriptedHttpServer;

// How a file's check data is written.
enum class Signing {
  kGood,       // signs the file's uncompressed bytes
  kWrongData,  // signs other bytes: well-formed, but fails verification
  kBadBase64,  // a "v" that is not base64 (a ".meta" record of garbage)
  kNone,       // no check data at all
};

struct LooseFileDesc {
  std::string name;     // "n", relative to the game folder
  std::string data;     // the file's uncompressed bytes
  int compression = 0;  // "ct": 0 as is, 1 zlib
  uint32_t time = 0;    // "t"
  Signing signing = Signing::kGood;
  bool wrongHash = false;  // an "rh" that does not match the stored bytes
  bool writeHash = true;   // false: no "rh" attribute
  bool writeFile = true;   // false: listed but not in the repository
};

struct PackEntryDesc {
  // The id; when `name` is not empty it is taken from the name instead.
  uint32_t idHigh = 0;
  uint32_t idLow = 0;
  std::string name;
  std::string data;                  // uncompressed bytes
  int compression = 0;               // "ct" as stored in the repository
  int packCompression = -1;          // "ft"; -1 writes no attribute
  uint32_t time = 0;                 // "t"
  Signing signing = Signing::kGood;  // the key-4 metadata record
  // Further metadata records (key, body), written after the key-4 one.
  std::vector<std::pair<uint16_t, std::string>> extraMetadata;
  bool withMetadata = true;        // false: no ".meta", "ml" 0
  bool wrongHash = false;          // "rh" off by one
  bool wrongMetadataHash = false;  // "mc" off by one
  bool writeFile = true;           // false: listed but not in the repository
};

struct PackDesc {
  std::string name;   // the archive's path in the game folder
  std::string rpath;  // its folder below the package's
  bool noDelete = false;
  Signing packSigning = Signing::kGood;  // "fsig"
  std::vector<PackEntryDesc> entries;
};

struct ManifestDesc {
  std::string name = "manifest.xml";  // below the package's folder
  int compression = 0;
  uint32_t time = 0;  // "t" of its entry; 0 writes none
  Signing signing = Signing::kGood;
  bool wrongHash = false;
  std::vector<std::string> manifestRepos;
  std::vector<std::string> fileRepos;
  std::vector<LooseFileDesc> files;
  std::vector<PackDesc> packs;
  std::vector<std::string> deletes;
  std::vector<ManifestDesc> subManifests;  // listed under "manifests"
  std::string extraXml;                    // written as it stands inside "manifest"
};

struct PackageDesc {
  std::string name;
  std::string rpath;
  std::string priority;      // attribute text; empty writes none
  std::string noDelete;      // attribute text; empty writes none
  bool hasCriteria = false;  // write "criteria" holding `criteria`
  std::string criteria;      // inner XML, written as it stands
  bool hasDownloadCriteria = false;
  std::string downloadCriteria;
  bool hasManifest = true;
  ManifestDesc manifest;
};

struct StageDesc {
  std::string name;
  std::string priority;        // attribute text; empty writes none
  std::string verifyUnpacked;  // attribute text; empty writes none
  bool pause = false;
  bool restartIfPatched = false;
  std::vector<PackageDesc> packages;
};

// A repository list entry written as a "repo" element without a "url".
extern const char kRepoWithoutUrl[];

struct ProductDesc {
  // The product description (engine configuration, product list).
  std::string name = "game";
  std::string description = "The game";
  std::string productFile = "game.prod";
  std::vector<std::string> descriptionRepos;
  // The product file.
  std::string serial, forceCheckSerial, launchFile, maxPatchSize, launchEnabled;  // empty: none
  std::vector<std::string> manifestRepos;
  std::vector<std::string> fileRepos;
  std::vector<StageDesc> stages;
  Signing signing = Signing::kGood;  // the ".sig" file
};

// The product description of `product` (name, description, product file,
// `descriptionRepos`).
PatchClient::ProductSpec MakeProductSpec(const ProductDesc& product);

class RepositoryBuilder {
 public:
  // Writes below `folder` (created when missing), signing under
  // `checkTypeId` with the process's test key pair.
  explicit RepositoryBuilder(const std::string& folder, uint16_t checkTypeId = 2);
  RepositoryBuilder(const std::string& folder, uint16_t checkTypeId, const TestKeyPair& key);

  RepositoryBuilder(const RepositoryBuilder&) = delete;
  RepositoryBuilder& operator=(const RepositoryBuilder&) = delete;

  // Writes the product file, its ".sig" file and, for every package, its
  // manifests ("<rpath>/<name>"), loose files ("<rpath>/unpacked/<id>") and
  // pack entries ("<rpath>/<pack rpath>/<id>" and ".meta"). False when a
  // file cannot be written.
  bool writeProduct(const ProductDesc& product);

  // Writes "productlist" with one "prod" per product, through the product
  // description writer: below a root "OstrelMFT" in "productList", or with
  // `asRoot` as the root "productList" itself.
  bool writeProductList(const std::vector<ProductDesc>& products, bool asRoot = false);

  // Breaks a written file on purpose (the server and the folder both see it).
  bool replaceFile(const std::string& path, const std::string& bytes);
  bool truncateFile(const std::string& path, size_t length);

  // Every file written: path relative to the folder ("/" separators) to bytes.
  const std::map<std::string, std::string>& files() const { return files_; }
  // A written file's bytes; "" when there is none.
  std::string file(const std::string& path) const;
  bool has(const std::string& path) const { return files_.count(path) != 0; }

  // Serves every written file at `prefix` + "/" + its path.
  void serveOn(ScriptedHttpServer* server, const std::string& prefix = "") const;

  // Off: files are written without being flushed to disk, for big
  // benchmark repositories that are rebuilt when lost anyway. On by default.
  void setFlushWrites(bool flush) { flushWrites_ = flush; }
  // Off: written files are not kept in memory (files() and file() then know
  // none of them). On by default.
  void setKeepCopies(bool keep) { keepCopies_ = keep; }

  const std::string& folder() const { return folder_; }
  uint16_t checkTypeId() const { return checkTypeId_; }
  // The public half of the signing key as a key packet.
  std::vector<uint8_t> keyPacket() const;

  // Names in the repository.
  static std::string LooseFileId(const std::string& name);  // "%08x%08x"
  static std::string PackEntryId(uint32_t high, uint32_t low);
  // "sig"'s "v" for `data`: base64 of the signature blocks.
  std::string signatureText(const std::string& data) const;
  // Metadata records {u16 key LE, u16 length LE, body}.
  static std::string MetadataRecord(uint16_t key, const std::string& body);

 private:
  struct EntryValues;
  bool put(const std::string& path, const std::string& bytes);
  std::string sigElement(const char* element, const std::string& data, Signing signing) const;
  bool writeManifest(const std::string& packagePath, const ManifestDesc& manifest,
                     std::string* entryXml, const char* element);
  bool writePack(const std::string& packagePath, const PackDesc& pack, std::string* xml);

  std::string folder_;
  uint16_t checkTypeId_;
  TestKeyPair key_;
  std::map<std::string, std::string> files_;
  bool flushWrites_ = true;
  bool keepCopies_ = true;
};

// zlib's compress format, as the repository stores type 1.
std::string ZlibCompress(const std::string& data);
// Attribute text with &, <, > and quotes escaped.
std::string XmlEscape(const std::string& text);

}  // namespace testing_support

#endif  // TRELVAN_TESTS_SUPPORT_REPOSITORY_BUILDER_H_
