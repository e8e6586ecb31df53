/*
 * Tests how a stage's patch set is built from manifests, which names a manifest may hold, and how
 * entries of the same key merge. Most tests describe a product, write it to a repository in a
 * scratch folder and run a new builder on it, with a fake source in place of the network. The
 * cache, the engine status, the log and the source's request list outlive one build within a test,
 * so a test that builds more than once clears what its checks depend on. A failed build is judged
 * by the engine's error code and the logged text, since false alone does not tell the reason. The
 * last two tests call the merge functions directly, without a repository.
 */
#include "engine/patch_set_builder.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine_state.h"
#include "engine/manifest_cache.h"
#include "engine/manifest_info.h"
#include "engine/remote_location.h"
#include "engine/variable_store.h"
#include "foundation/memory_buffer.h"
#include "foundation/parallel.h"
#include "foundation/xml_document.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/hidden_nesting.h"
#include "tests/support/repository_builder.h"
#include "tests/support/sized_stack.h"

namespace PatchClient {
namespace {

using testing_support::LooseFileDesc;
using testing_support::ManifestDesc;
using testing_support::PackageDesc;
using testing_support::PackDesc;
using testing_support::PackEntryDesc;
using testing_support::ProductDesc;
using testing_support::StageDesc;

// Serves the builder's files and counts what was asked.
class FakeSource : public iManifestSource {
 public:
  // Keeps the pointer without owning it, so the repository must outlive the source.
  explicit FakeSource(const testing_support::RepositoryBuilder* repo) : repo_(repo) {}
  // The path is recorded before it is looked up, so a request that gets no answer still counts.
  // Null is enough to signal a failure here: readManifest then sets kErrorRetrieve itself.
  DataIO::iMemoryBuffer* requestManifestFile(const RemoteLocation&, const char* path) override {
    requests.push_back(path);
    if (!repo_->has(path) || missing == path) return nullptr;
    const std::string bytes = repo_->file(path);
    // Ownership passes to the caller; readManifest takes the buffer into a unique_ptr.
    DataIO::DataMemoryBuffer* buffer =
        new DataIO::DataMemoryBuffer(static_cast<int64_t>(bytes.size()));
    // memcpy must not be given a null pointer even for zero bytes, so an empty file skips the
    // copy.
    if (!bytes.empty()) memcpy(buffer->GetData(), bytes.data(), bytes.size());
    return buffer;
  }
  // Paths in the order asked. A manifest taken from the cache leaves no trace here, which is how
  // the tests tell a cache hit from a fetch.
  std::vector<std::string> requests;
  // A path to answer with null although the repository has the file, as if the server had failed.
  std::string missing;

 private:
  const testing_support::RepositoryBuilder* repo_;
};

// The name doubles as the repository path, so the manifest of "base" is asked for as
// "base/manifest.xml" and its loose files get the remote path "base/".
PackageDesc Package(const std::string& name, std::vector<LooseFileDesc> files,
                    std::vector<std::string> deletes = {}) {
  PackageDesc package;
  package.name = name;
  package.rpath = name;
  package.manifest.files = std::move(files);
  package.manifest.deletes = std::move(deletes);
  return package;
}

// GoogleTest makes a new fixture for each test, so cache, variables and requests start afresh
// there, while builds inside one test share them.
class PatchSetBuilderTest : public ::testing::Test, public testing_support::EngineTest {
 protected:
  // Base classes are constructed before members, so the scratch folder exists by the time the
  // repository is placed in it.
  PatchSetBuilderTest() : repo(dir.Path("repo")), source(&repo) {}

  void SetUp() override {
    // A failed ASSERT in SetUp keeps the test body from running, so no test goes on with a cache
    // that did not open.
    ASSERT_TRUE(cache.open(WideString("mft.yav")));
    // The engine gets a pointer, and the builder takes a snapshot at the start of each stage.
    // Variables that a test sets before Build are therefore seen by the criteria.
    engine.setVariables(&variables);
    location.SetProductName(u"game");
  }

  // Returns false both when the product could not be written or read back and when the builder
  // failed. Tests that expect false therefore check the error code too, which a set-up failure
  // would not give them.
  bool Build(const ProductDesc& product, PatchSetList* out) {
    if (!repo.writeProduct(product)) return false;
    // The product file is read straight from the repository, not through the source, so it does
    // not show up among the requests.
    XmlDocument doc(repo.file(product.productFile).c_str());
    ManifestInfo info;
    if (!doc.ToPath("product") || !info.ReadXml(&doc)) return false;
    // The builder lives for one build; whatever a later build can reuse is in the cache.
    PatchSetBuilder builder(&engine, &cache, &source);
    return builder.determinePatchSet(location, info, out);
  }

  // Builds, from a fresh status, a product of one stage whose one package,
  // a.txt in "base", is as `change` leaves it.
  bool BuildChanged(const std::function<void(PackageDesc*)>& change, PatchSetList* out) {
    PackageDesc package = Package("base", {{"a.txt", "a"}});
    change(&package);
    ProductDesc product;
    product.stages = {StageDesc{"s", "", "", false, false, {package}}};
    // An error code left by the build before would satisfy the caller's checks even if this build
    // reported none.
    engine.status() = PatchStatus();
    return Build(product, out);
  }

  // A change of the stage's one package, named for the trace.
  struct Change {
    const char* what;
    // Runs on the description before it is written out, so it may add to the valid a.txt or
    // replace it.
    std::function<void(PackageDesc*)> change;
  };

  // These two are the tails of the lines readManifest logs for kGamePathReserved and kGamePathOwn.
  // They must be kept in step with its wording, or the checks for the absent line would pass
  // without testing anything.
  static constexpr const char* kDeviceLine = "a device or a name Windows alters.";
  static constexpr const char* kOwnLine = "a name the patcher keeps for its own files.";

  // Builds the stage once with each change: each build fails with the
  // error of a refused name and the log line ending in `line` (kDeviceLine
  // or kOwnLine, never the other) and gives no patch set, and no request
  // asks for `neverAsked` (a refused manifest's further manifests are never
  // fetched).
  void ExpectEachRefusedAsReserved(const std::vector<Change>& changes,
                                   const std::string& neverAsked, const char* line) {
    // Compared as a string, because == on two char pointers would compare addresses.
    const char* other = std::string(line) == kDeviceLine ? kOwnLine : kDeviceLine;
    for (const Change& c : changes) {
      SCOPED_TRACE(c.what);
      // The search for neverAsked below has to cover the requests of this build alone.
      source.requests.clear();
      PatchSetList sets;
      EXPECT_FALSE(BuildChanged(c.change, &sets));
      EXPECT_EQ(engine.status().state, kStateError);
      EXPECT_EQ(engine.status().errorCode, kErrorBadContents);
      EXPECT_TRUE(log.Contains(line, 0)) << log.Dump();
      EXPECT_FALSE(log.Contains(other)) << log.Dump();
      EXPECT_FALSE(log.Contains("outside the game folder")) << log.Dump();
      // determinePatchSet appends a set after its stage has succeeded, so a refused manifest
      // leaves the list empty.
      EXPECT_EQ(sets.First(), nullptr);
      for (const std::string& request : source.requests) {
        // A substring search, because requests carry the package's path in front of the manifest
        // name.
        EXPECT_EQ(request.find(neverAsked), std::string::npos) << request;
      }
      // Otherwise the line logged for this change would satisfy the check for the next one.
      log.Clear();
    }
  }

  // The names come in the order of the merge map, that is by the hash of the name and not as the
  // manifest lists them. A test that expects more than one name sorts them first.
  static std::vector<std::string> LooseNames(const PatchSet& set) {
    std::vector<std::string> names;
    for (const FileEntry& e : set.getLooseFiles()) names.push_back(e.name.str());
    return names;
  }

  // Hash order here too. The comparison step is not given the deletes, so these are the names as
  // merged.
  static std::vector<std::string> DeleteNames(const PatchSet& set) {
    std::vector<std::string> names;
    for (const FileEntry& e : set.getDeletes()) names.push_back(e.name.str());
    return names;
  }

  // Must stay declared before the source: members are constructed in this order, and the source is
  // given this object's address.
  testing_support::RepositoryBuilder repo;
  FakeSource source;
  ManifestCache cache;
  VariableStore variables;
  RemoteLocation location;
};

// Sets just the low part of the id, which is enough to tell entries apart within one pack.
PackEntryDesc SimpleEntry(uint32_t low, const std::string& data) {
  PackEntryDesc entry;
  entry.idLow = low;
  entry.data = data;
  return entry;
}

// Covers both kinds of criteria and both sorts in one product. The second stage carries the
// package cases; the other two exist to show the stage order and to add to the size.
TEST_F(PatchSetBuilderTest, StagesRunByPriorityAndPackagesMergeByTheirCriteria) {
  // With this value both criteria below, which ask for "mac", fail.
  variables.set(u"system.os.name", u"win");
  PackageDesc base = Package("base", {{"a.txt", "base a"}, {"b.txt", "base b"}}, {"old.txt"});
  // Lists a.txt again with a text of another length, 7 bytes against 6, so the length tells which
  // package won.
  PackageDesc later = Package("later", {{"a.txt", "later a"}}, {"older.txt"});
  later.priority = "5";
  PackageDesc other = Package("other", {{"c.txt", "c"}}, {"gone.txt"});
  // Fails its package criteria, so packageAction returns false and its manifest is not even read:
  // neither c.txt nor gone.txt may turn up.
  other.hasCriteria = true;
  other.criteria = "<MatchVariable name=\"system.os.name\" value=\"mac\"/>";
  // Fails just its download criteria. The manifest is still read, but with kActionKeep the loose
  // files and deletes are left out and the packs alone are merged.
  PackageDesc noDownload = Package("nodl", {{"d.txt", "d"}}, {"kept.txt"});
  noDownload.hasDownloadCriteria = true;
  noDownload.downloadCriteria = "<MatchVariable name=\"system.os.name\" value=\"mac\"/>";
  PackDesc pack;
  pack.name = "data/p.yav";
  pack.rpath = "p";
  pack.entries = {SimpleEntry(7, "seven")};
  noDownload.manifest.packs = {pack};

  // Listed with later ahead of base on purpose: without the sort by priority, base would be merged
  // last and its a.txt would win.
  StageDesc first{"first", "1", "", false, false, {later, base, other, noDownload}};
  StageDesc zeroth{"zeroth", "0", "", false, false, {Package("z", {{"z.txt", "z"}})}};
  StageDesc alsoFirst{"alsofirst", "1", "", false, false, {Package("y", {{"y.txt", "y"}})}};
  ProductDesc product;
  // The priorities are 1, 0 and 1 in list order. The two equal ones must keep that order, which
  // gives zeroth, first, alsofirst.
  product.stages = {first, zeroth, alsoFirst};

  PatchSetList sets;
  ASSERT_TRUE(Build(product, &sets)) << log.Dump();
  ASSERT_EQ(sets.Count(), 3u);
  std::vector<std::string> order;
  for (PatchSet* s = sets.First(); s != nullptr; s = sets.Next())
    order.push_back(s->getStage().name.str());
  EXPECT_EQ(order, (std::vector<std::string>{"zeroth", "first", "alsofirst"}));

  // First starts the walk over after the loop above ran to its end; the next set is the stage
  // named first.
  PatchSet* set = sets.First();
  set = sets.Next();
  // Packages by priority: base (0) before later (5), so later's a.txt wins.
  std::vector<std::string> names = LooseNames(*set);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt"}));
  for (const FileEntry& e : set->getLooseFiles()) {
    if (e.name.str() == "a.txt") {
      EXPECT_EQ(e.uncompressedLength, std::string("later a").size());
      // The remote path is the package's folder without the file name, and it follows the package
      // whose entry won.
      EXPECT_EQ(e.remotePath.str(), "later/");
    }
  }
  std::vector<std::string> deletes = DeleteNames(*set);
  std::sort(deletes.begin(), deletes.end());
  EXPECT_EQ(deletes, (std::vector<std::string>{"old.txt", "older.txt"}));
  // The non-downloading package's pack entry stays for the comparison,
  // which drops it: the pack is left alone.
  ASSERT_EQ(set->getPacks().size(), 1u);
  EXPECT_TRUE(log.Contains("Merging Pack [data/p.yav]", 7)) << log.Dump();
  EXPECT_EQ(set->getPacks()[0].entries.size(), 1u);
  // Action 0 marks an entry that is kept and not downloaded, so the size below leaves it out.
  EXPECT_EQ(set->getPacks()[0].entries[0].action, 0u);
  // 1 + 7 + 6 + 1 = 15 bytes. The five bytes of "seven" are missing from the sum because its entry
  // does not download.
  EXPECT_EQ(calculatePatchSize(&sets, nullptr),
            std::string("z").size() + std::string("later a").size() + std::string("base b").size() +
                std::string("y").size());
}

// The second build writes the same product again, so the manifest entry still vouches for the copy
// that the first build stored.
TEST_F(PatchSetBuilderTest, CachedManifestIsUsedWithoutARequest) {
  ProductDesc product;
  product.stages = {StageDesc{"s", "", "", false, false, {Package("base", {{"a.txt", "a"}})}}};
  PatchSetList first;
  ASSERT_TRUE(Build(product, &first));
  EXPECT_EQ(source.requests, (std::vector<std::string>{"base/manifest.xml"}));
  source.requests.clear();
  PatchSetList second;
  ASSERT_TRUE(Build(product, &second));
  EXPECT_TRUE(source.requests.empty());
}

// The cached copy is parsed while its check data is verified: a copy the
// manifest entry no longer vouches for, or one that is no XML at all, is
// fetched again: it is read, found outdated, fetched and parsed, logged in
// that order.
TEST_F(PatchSetBuilderTest, CachedManifestTheEntryNoLongerMatchesIsFetchedAgain) {
  // In the second round the cache still holds the b.txt manifest of the first, so the opening
  // build has to replace that one as well.
  for (bool garbage : {false, true}) {
    SCOPED_TRACE(garbage ? "cached copy is no XML" : "cached copy of an older release");
    ProductDesc product;
    product.stages = {StageDesc{"s", "", "", false, false, {Package("base", {{"a.txt", "a"}})}}};
    PatchSetList first;
    ASSERT_TRUE(Build(product, &first));
    if (garbage) {
      // Cut off inside a tag, so it cannot parse. Check and parse may run side by side, and
      // whichever finishes first, the copy must be dropped and fetched again.
      std::string text = "<manifest><files><f n=";
      DataIO::DataMemoryBuffer junk(&text[0], static_cast<int64_t>(text.size()));
      // The cache key is the package location's path plus the manifest name, with a backslash,
      // unlike the remote path with its slash.
      ASSERT_TRUE(cache.writeFile(location, WideString(u"base\\manifest.xml"), &junk));
    }
    // Changes the manifest, and with it the check data in the product's entry, so what the cache
    // holds no longer matches.
    product.stages[0].packages[0].manifest.files = {{"b.txt", "b"}};
    source.requests.clear();
    log.Clear();
    PatchSetList second;
    ASSERT_TRUE(Build(product, &second)) << log.Dump();
    EXPECT_EQ(source.requests, (std::vector<std::string>{"base/manifest.xml"}));
    EXPECT_EQ(LooseNames(*second.First()), (std::vector<std::string>{"b.txt"}));
    std::vector<std::string> order;
    // Keeps the four messages about reading and parsing and drops the rest. "Parsing manifest
    // data" appears once even if the outdated copy was parsed too, since ParseCheckedCopy logs
    // nothing.
    for (const std::string& text : log.Texts()) {
      if (text.find("manifest") != std::string::npos && text.find("data for") != std::string::npos)
        order.push_back(text);
    }
    EXPECT_EQ(order, (std::vector<std::string>{
                         "Reading cached data for [manifest.xml]",
                         "Cached data for [manifest.xml] is outdated. Retrieving from remote.",
                         "Parsing manifest data for [base\\manifest.xml]",
                         "Parsing XML data for [base\\manifest.xml]"}))
        << log.Dump();
    // The copy fetched now is what the cache holds for the next run.
    source.requests.clear();
    PatchSetList third;
    ASSERT_TRUE(Build(product, &third));
    EXPECT_TRUE(source.requests.empty());
    EXPECT_EQ(LooseNames(*third.First()), (std::vector<std::string>{"b.txt"}));
  }
}

// Nothing of a cached copy its entry does not vouch for is used, even when
// it parses as a manifest: with no answer from the server the build fails
// and names none of its files, with threads or without.
TEST_F(PatchSetBuilderTest, CachedCopyFailingItsCheckIsNeverUsed) {
  ProductDesc product;
  product.stages = {StageDesc{"s", "", "", false, false, {Package("base", {{"a.txt", "a"}})}}};
  PatchSetList first;
  ASSERT_TRUE(Build(product, &first));
  std::string forged = repo.file("base/manifest.xml");
  const size_t at = forged.find("a.txt");
  ASSERT_NE(at, std::string::npos);
  // Both names have five characters, so the rest of the text stays in place and still parses.
  forged.replace(at, 5, "e.txt");
  DataIO::DataMemoryBuffer copy(&forged[0], static_cast<int64_t>(forged.size()));
  ASSERT_TRUE(cache.writeFile(location, WideString(u"base\\manifest.xml"), &copy));
  // With the fetch failing as well, the build could succeed only by using the forged copy.
  source.missing = "base/manifest.xml";
  // With workers the parse may have filled the document before the check fails, so
  // ParseCheckedCopy has to close it. With none the check runs first and the parse is skipped.
  for (size_t workers : {size_t{3}, size_t{0}}) {
    SCOPED_TRACE(workers == 0 ? "one thread" : "threads");
    GenThread::ParallelPool pool(workers);
    GenThread::ParallelPool* previous = GenThread::SetParallelPool(&pool);
    engine.status() = PatchStatus();
    log.Clear();
    PatchSetList second;
    // EXPECT and not ASSERT: an early return would skip restoring the pool and leave the global
    // pointer on one that is already destroyed.
    EXPECT_FALSE(Build(product, &second));
    GenThread::SetParallelPool(previous);
    EXPECT_EQ(engine.status().errorCode, kErrorRetrieve);
    EXPECT_EQ(second.Count(), 0u);
    EXPECT_TRUE(
        log.Contains("Cached data for [manifest.xml] is outdated. Retrieving from remote.", 7))
        << log.Dump();
    // This line is logged once a document is about to be read, so its absence shows that
    // readManifest gave up before that.
    EXPECT_FALSE(log.Contains("Parsing XML data for [base\\manifest.xml]", 7)) << log.Dump();
  }
}

// The check data covers the plain text, so readManifest must decompress before it verifies. What
// it then stores in the cache is the plain text too.
TEST_F(PatchSetBuilderTest, CompressedManifestIsCheckedAfterDecompression) {
  PackageDesc package = Package("base", {{"a.txt", "a"}});
  package.manifest.compression = 1;
  ProductDesc product;
  product.stages = {StageDesc{"s", "", "", false, false, {package}}};
  PatchSetList sets;
  ASSERT_TRUE(Build(product, &sets)) << log.Dump();
  EXPECT_EQ(LooseNames(*sets.First()), (std::vector<std::string>{"a.txt"}));
}

// Neither case can be rescued by the cache: a manifest with wrong check data fails before it is
// stored, so the second case has to ask the source as well.
TEST_F(PatchSetBuilderTest, BadManifestsFailWithTheirError) {
  struct Case {
    const char* what;
    testing_support::Signing signing;
    bool served;
    // Wrong check data and a failed fetch must stay apart: the first gives kErrorBadData, the
    // second kErrorRetrieve.
    int32_t error;
  } cases[] = {
      {"wrong check data", testing_support::Signing::kWrongData, true, kErrorBadData},
      {"not served", testing_support::Signing::kGood, false, kErrorRetrieve},
  };
  for (const Case& c : cases) {
    PackageDesc package = Package("base", {{"a.txt", "a"}});
    package.manifest.signing = c.signing;
    ProductDesc product;
    product.stages = {StageDesc{"s", "", "", false, false, {package}}};
    source.missing = c.served ? "" : "base/manifest.xml";
    engine.status() = PatchStatus();
    PatchSetList sets;
    EXPECT_FALSE(Build(product, &sets)) << c.what;
    EXPECT_EQ(engine.status().state, kStateError) << c.what;
    EXPECT_EQ(engine.status().errorCode, c.error) << c.what;
    // Both failures report the remote path, with a slash. A manifest with bad contents reports the
    // cache key instead.
    EXPECT_EQ(engine.status().text3, WideString("base/manifest.xml")) << c.what;
  }
}

// Nesting that a simpler scan than TinyXML's misses makes a manifest
// invalid, on a stack smaller than any thread of the program has.
TEST_F(PatchSetBuilderTest, ManifestWithHiddenDeepNestingIsInvalid) {
  for (const testing_support::HiddenNesting& hidden : testing_support::HiddenNestings()) {
    PackageDesc package = Package("base", {{"a.txt", "a"}});
    package.manifest.extraXml = hidden.markup;
    ProductDesc product;
    product.stages = {StageDesc{"s", "", "", false, false, {package}}};
    engine.status() = PatchStatus();
    log.Clear();
    PatchSetList sets;
    // Starts as true so that a lambda that did not run would fail the check below.
    bool built = true;
    ASSERT_TRUE(testing_support::RunOnStackOf(testing_support::kSmallStackBytes,
                                              [&] { built = Build(product, &sets); }));
    EXPECT_FALSE(built) << hidden.how;
    EXPECT_EQ(engine.status().errorCode, kErrorBadContents) << hidden.how;
    EXPECT_TRUE(log.Contains("Invalid contents of manifest file [base\\manifest.xml].", 0))
        << hidden.how << log.Dump();
  }
}

// A manifest is outside input: no name in it may reach outside the game
// folder, whether it is to be written, packed into, deleted or read as a
// further manifest.
TEST_F(PatchSetBuilderTest, ManifestNamingAPathOutsideTheGameFolderIsRefused) {
  struct Case {
    const char* what;
    std::function<void(PackageDesc*)> change;
  } cases[] = {
      {"loose file up",
       [](PackageDesc* p) {
         // Replaces the file list, so the offending name is the one loose file in the manifest.
         p->manifest.files = {{"../evil.txt", "x"}};
       }},
      {"loose file absolute",
       [](PackageDesc* p) {
         p->manifest.files = {{"/tmp/evil.txt", "x"}};
       }},
      {"loose file drive",
       [](PackageDesc* p) {
         p->manifest.files = {{"C:\\evil.txt", "x"}};
       }},
      {"delete up", [](PackageDesc* p) { p->manifest.deletes = {"data\\..\\..\\victim.txt"}; }},
      {"pack up",
       [](PackageDesc* p) {
         PackDesc pack;
         pack.name = "../evil.yav";
         pack.rpath = "p";
         pack.entries = {SimpleEntry(1, "x")};
         p->manifest.packs = {pack};
       }},
      {"sub-manifest up",
       [](PackageDesc* p) {
         ManifestDesc sub;
         // Refused while the manifest that lists it is read, before anything is requested under
         // this name.
         sub.name = "../up.xml";
         p->manifest.subManifests = {sub};
       }},
  };
  for (const Case& c : cases) {
    PatchSetList sets;
    EXPECT_FALSE(BuildChanged(c.change, &sets)) << c.what;
    EXPECT_EQ(engine.status().errorCode, kErrorBadContents) << c.what;
    EXPECT_TRUE(log.Contains("outside the game folder")) << c.what;
    log.Clear();
  }
  // The rule looks at the parts of a name and does not resolve them: "data/x/../y.txt" would end
  // up inside the folder and is refused all the same. Dots inside a part, as in "file..name", are
  // ordinary, and a part that is a single dot means the folder itself.
  struct Name {
    const char* name;
    bool safe;
  } names[] = {
      {"a.txt", true},           {"data\\file..name", true}, {".hidden", true},
      {"./a.txt", true},         {"data/x/../y.txt", false}, {"data\\.. \\y.txt", false},
      {"data/.../y.txt", false}, {". ./y.txt", false},       {"..", false},
  };
  for (const Name& n : names) EXPECT_EQ(isSafeGamePath(n.name), n.safe) << n.name;
}

// Windows takes some names as devices and drops a trailing dot or blank;
// either way the file written or deleted would not be the one meant, so
// such a name is refused on every system, as one outside the game folder.
TEST_F(PatchSetBuilderTest, ManifestNamingADeviceOrANameWindowsAltersIsRefused) {
  // In "COM1 .txt" the part before the dot is "COM1 ", which becomes COM1 once the blank is
  // dropped. "COM10" has five bytes, but its fourth does not begin a superscript digit, so it is
  // ordinary. A single blank is Reserved and not Outside, because the rule for dots and blanks
  // needs at least two characters. "CON/.." is first marked Reserved, then the ".." part returns
  // Outside at once.
  struct Name {
    const char* name;
    GamePathFault fault;
  } names[] = {
      {"COM1", kGamePathReserved},
      {"aux", kGamePathReserved},
      {"LPT1.dat", kGamePathReserved},
      {"sub/CON.txt", kGamePathReserved},
      {"sub\\nul\\x.txt", kGamePathReserved},
      {"conout$", kGamePathReserved},
      {"CONIN$.log", kGamePathReserved},
      {"COM1 .txt", kGamePathReserved},
      {"prn  ", kGamePathReserved},
      {"com0", kGamePathReserved},
      {"Lpt9.x.y", kGamePathReserved},
      {"COM\xC2\xB9", kGamePathReserved},  // superscript one, two, three
      {"lpt\xC2\xB2.txt", kGamePathReserved},
      {"com\xC2\xB3", kGamePathReserved},
      {"x.", kGamePathReserved},
      {"y ", kGamePathReserved},
      {"data./a.txt", kGamePathReserved},
      {"data /a.txt", kGamePathReserved},
      {" ", kGamePathReserved},
      {"a.txt ", kGamePathReserved},
      // Near misses are ordinary names.
      {"COM10", kGamePathSafe},
      {"COM", kGamePathSafe},
      {"LPT", kGamePathSafe},
      {"console.txt", kGamePathSafe},
      {"auxiliary", kGamePathSafe},
      {"nul_file", kGamePathSafe},
      {"CON_", kGamePathSafe},
      {"xCON", kGamePathSafe},
      {".con", kGamePathSafe},
      {"COM\xC2\xB4", kGamePathSafe},  // an acute accent, no digit
      {"COM\xC2\xB9\xC2\xB9", kGamePathSafe},
      {"CONOUT", kGamePathSafe},
      {"CONOUT$$", kGamePathSafe},
      {" a.txt", kGamePathSafe},
      {"data/a b.txt", kGamePathSafe},
      {"./a.txt", kGamePathSafe},
      {"data/COM1x/a.txt", kGamePathSafe},
      // Leaving the folder is named as such, whatever else the name holds.
      {"../CON", kGamePathOutside},
      {"COM1:", kGamePathOutside},
      {"CON/..", kGamePathOutside},
  };
  for (const Name& n : names) {
    EXPECT_EQ(gamePathFault(n.name), n.fault) << n.name;
    EXPECT_EQ(isSafeGamePath(n.name), n.fault == kGamePathSafe) << n.name;
  }

  ExpectEachRefusedAsReserved(
      {
          {"loose file device",
           [](PackageDesc* p) {
             // Added beside the valid a.txt: one bad name refuses the whole manifest.
             p->manifest.files.push_back({"COM1", "x"});
           }},
          {"loose file in a device folder",
           [](PackageDesc* p) {
             p->manifest.files.push_back({"data\\aux\\x.txt", "x"});
           }},
          {"loose file with a trailing dot",
           [](PackageDesc* p) {
             p->manifest.files.push_back({"x.", "x"});
           }},
          {"delete device", [](PackageDesc* p) { p->manifest.deletes = {"conout$"}; }},
          {"delete with a trailing blank",
           [](PackageDesc* p) { p->manifest.deletes = {"old.txt "}; }},
          {"pack device",
           [](PackageDesc* p) {
             PackDesc pack;
             // Holds the device in the last part and with an extension, so both the split into
             // parts and the cut at the first dot are needed to find it.
             pack.name = "data/LPT1.yav";
             pack.rpath = "p";
             pack.entries = {SimpleEntry(1, "x")};
             p->manifest.packs = {pack};
           }},
          {"sub-manifest with a trailing dot",
           [](PackageDesc* p) {
             ManifestDesc sub;
             // The search text "sub.xml" is the start of this name, so a request for it would be
             // caught.
             sub.name = "sub.xml.";
             sub.files = {{"sub.txt", "s"}};
             p->manifest.subManifests = {sub};
           }},
      },
      "sub.xml", kDeviceLine);
}

// The writers' folder and the replacements' new files are the program's
// own: a release that wrote or deleted one could take a running writer's
// marker or ship a file the next start's sweep removes. Windows matches
// names in any case, so any case is refused, on every system.
TEST_F(PatchSetBuilderTest, ManifestNamingTheProgramsOwnBookkeepingIsRefused) {
  // Reserved outranks Own in either order. In ".trelvan.writers/CON" the later device overwrites
  // Own; in "aux/.trelvan.7.0.tmp" Own is not set because the fault is no longer kGamePathSafe.
  // The number of twenty nines does not fit in 64 bits, yet the name still counts as bookkeeping.
  struct Name {
    const char* name;
    GamePathFault fault;
  } names[] = {
      {".trelvan.writers", kGamePathOwn},
      {".trelvan.writers/7.0", kGamePathOwn},
      {"data\\.TRELVAN.WRITERS\\x", kGamePathOwn},
      {".Trelvan.Writers", kGamePathOwn},
      {".trelvan.7.0.tmp", kGamePathOwn},
      {"data/.Trelvan.12.034.TMP", kGamePathOwn},
      {".trelvan.0.0.tmp", kGamePathOwn},
      {".trelvan.99999999999999999999.1.tmp", kGamePathOwn},
      {"data/.trelvan.7.0.tmp/x.txt", kGamePathOwn},
      // A device or a name Windows alters is told as such wherever it
      // stands.
      {".trelvan.writers ", kGamePathReserved},
      {".trelvan.writers/CON", kGamePathReserved},
      {"aux/.trelvan.7.0.tmp", kGamePathReserved},
      {".trelvan.writers./7.0", kGamePathReserved},
      // Near misses are ordinary names.
      {".trelvan.writersx", kGamePathSafe},
      {"x.trelvan.writers", kGamePathSafe},
      {".trelvan.writers.txt", kGamePathSafe},
      {".trelvan.writer", kGamePathSafe},
      {"trelvan.writers", kGamePathSafe},
      {".trelvan.7.0.tmpx", kGamePathSafe},
      {".trelvan.7.0.tmp.txt", kGamePathSafe},
      {"x.trelvan.7.0.tmp", kGamePathSafe},
      {".trelvan.7.tmp", kGamePathSafe},
      {".trelvan.a.0.tmp", kGamePathSafe},
      {".trelvan..0.tmp", kGamePathSafe},
      {".trelvan.7..tmp", kGamePathSafe},
      {".trelvan.-7.0.tmp", kGamePathSafe},
      {".trelvan.7.0.1.tmp", kGamePathSafe},
      {"trelvan.7.0.tmp", kGamePathSafe},
      {".trelvan.7.0.tm", kGamePathSafe},
      // Leaving the folder is named as such, whatever else the name holds.
      {"../.trelvan.writers", kGamePathOutside},
      {".trelvan.writers/..", kGamePathOutside},
      {".trelvan.7.0.tmp:x", kGamePathOutside},
  };
  for (const Name& n : names) {
    EXPECT_EQ(gamePathFault(n.name), n.fault) << n.name;
    EXPECT_EQ(isSafeGamePath(n.name), n.fault == kGamePathSafe) << n.name;
  }

  ExpectEachRefusedAsReserved(
      {
          {"loose marker",
           [](PackageDesc* p) {
             p->manifest.files.push_back({".trelvan.writers/7.0", "x"});
           }},
          {"loose new file",
           [](PackageDesc* p) {
             // Upper case and below a folder: the name is matched in any case and in whichever
             // part it stands.
             p->manifest.files.push_back({"data\\.TRELVAN.7.0.TMP", "x"});
           }},
          {"delete marker", [](PackageDesc* p) { p->manifest.deletes = {".trelvan.writers/1.0"}; }},
          {"pack in the writers' folder",
           [](PackageDesc* p) {
             PackDesc pack;
             pack.name = ".Trelvan.Writers/x.yav";
             pack.rpath = "p";
             pack.entries = {SimpleEntry(1, "x")};
             p->manifest.packs = {pack};
           }},
          {"sub-manifest new file",
           [](PackageDesc* p) {
             ManifestDesc sub;
             // Also passed below as the text that no request may contain, so it has to stay the
             // same in both places.
             sub.name = ".trelvan.1.2.tmp";
             sub.files = {{"sub.txt", "s"}};
             p->manifest.subManifests = {sub};
           }},
      },
      ".trelvan.1.2.tmp", kOwnLine);
}

// The program reads a name's UTF-8 leniently when it makes it a path, so
// bytes that are not strict UTF-8 would be judged as one name and used as
// another ("\xC0\xAE" is "." there): such names are refused as leaving the
// game folder.
TEST_F(PatchSetBuilderTest, ManifestNameThatIsNotStrictUtf8IsRefused) {
  // A lenient reader joins the low bits without checking the form: C0 AE gives 0x2E, a dot; C1 83
  // gives 0x43, the letter C; C2 39 gives 0xB9, the superscript one, though 39 is no continuation
  // byte. The strict C2 B9 passes the UTF-8 test and is then refused as a device.
  struct Name {
    // Some literals below are split in two because a hex escape takes in every hex digit that
    // follows: the b after \xBA or the e after \xAF would otherwise become part of the escape.
    const char* name;
    GamePathFault fault;
  } names[] = {
      {"\xC0\xAE\xC0\xAE/outside.txt", kGamePathOutside},  // "../outside.txt"
      {"\xC0\xAE\xC0\xAE\\outside.del", kGamePathOutside},
      {"\xC1\x83ON.txt", kGamePathOutside},   // "CON.txt"
      {"COM\xC2\x39.txt", kGamePathOutside},  // "COM¹.txt"
      {"x\xC0\xAE", kGamePathOutside},        // "x."
      {"a\xC0\xBA"
       "b",
       kGamePathOutside},  // "a:b"
      {"\xC0\xAF"
       "etc/passwd",
       kGamePathOutside},  // "/etc/passwd"
      {"data/\xE0\x80\xAE\xE0\x80\xAE/x", kGamePathOutside},
      {"data/\xED\xA0\x80.txt", kGamePathOutside},      // a surrogate
      {"data/\xF4\x90\x80\x80.txt", kGamePathOutside},  // past U+10FFFF
      {"data/\xC3", kGamePathOutside},                  // cut short
      {".\xEF\xBB\xBF./x", kGamePathOutside},           // the dropped mark makes ".."
      {"C\xEF\xBB\xBFON", kGamePathOutside},
      // Strict UTF-8 is judged by the other rules.
      {"donn\xC3\xA9"
       "es/\xC3\xA9t\xC3\xA9.txt",
       kGamePathSafe},
      {"\xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9F\x98\x80.txt", kGamePathSafe},
      {"COM\xC2\xB9.txt", kGamePathReserved},
  };
  for (const Name& n : names) {
    EXPECT_EQ(gamePathFault(n.name), n.fault) << n.name;
    EXPECT_EQ(isSafeGamePath(n.name), n.fault == kGamePathSafe) << n.name;
  }

  // Reads as "../" to a lenient decoder. The slash is no hex digit, so this literal needs no
  // split.
  const char kUp[] = "\xC0\xAE\xC0\xAE/";
  struct Case {
    const char* what;
    std::function<void(PackageDesc*)> change;
  } cases[] = {
      {"loose file",
       [&](PackageDesc* p) {
         p->manifest.files.push_back({std::string(kUp) + "outside.txt", "x"});
       }},
      {"delete", [&](PackageDesc* p) { p->manifest.deletes = {std::string(kUp) + "outside.del"}; }},
      {"pack",
       [&](PackageDesc* p) {
         PackDesc pack;
         pack.name = std::string(kUp) + "evil.yav";
         pack.rpath = "p";
         pack.entries = {SimpleEntry(1, "x")};
         p->manifest.packs = {pack};
       }},
      {"sub-manifest",
       [&](PackageDesc* p) {
         ManifestDesc sub;
         sub.name = std::string(kUp) + "up.xml";
         sub.files = {{"sub.txt", "s"}};
         p->manifest.subManifests = {sub};
       }},
  };
  for (const Case& c : cases) {
    // Names the case in the output of the checks below, which do not print it themselves.
    SCOPED_TRACE(c.what);
    PatchSetList sets;
    EXPECT_FALSE(BuildChanged(c.change, &sets));
    EXPECT_EQ(engine.status().state, kStateError);
    EXPECT_EQ(engine.status().errorCode, kErrorBadContents);
    EXPECT_TRUE(log.Contains("outside the game folder.", 0)) << log.Dump();
    EXPECT_EQ(sets.First(), nullptr);
    log.Clear();
  }
}

// The manifests form a chain of three. In quick mode the top one still queues sub.xml, but
// sub.xml, being the second one read, no longer queues deepest.xml.
TEST_F(PatchSetBuilderTest, QuickModeReadsOnlyTheFirstLevelOfSubManifests) {
  ManifestDesc deepest;
  deepest.name = "deepest.xml";
  deepest.files = {{"deepest.txt", "3"}};
  ManifestDesc sub;
  sub.name = "sub.xml";
  sub.files = {{"sub.txt", "2"}};
  sub.subManifests = {deepest};
  PackageDesc package = Package("base", {{"top.txt", "1"}});
  package.manifest.subManifests = {sub};
  ProductDesc product;
  product.stages = {StageDesc{"s", "", "", false, false, {package}}};
  // The default mode runs first and leaves the three manifests in the cache, so deepest.txt is
  // missing in quick mode because of the mode and not because a manifest could not be had.
  for (int32_t mode : {kPatchModeDefault, kPatchModeQuick}) {
    engine.setPatchMode(mode);
    engine.verifyUnpacked = true;
    PatchSetList sets;
    ASSERT_TRUE(Build(product, &sets)) << log.Dump();
    std::vector<std::string> names = LooseNames(*sets.First());
    std::sort(names.begin(), names.end());
    if (mode == kPatchModeQuick) {
      EXPECT_EQ(names, (std::vector<std::string>{"sub.txt", "top.txt"}));
    } else {
      EXPECT_EQ(names, (std::vector<std::string>{"deepest.txt", "sub.txt", "top.txt"}));
    }
  }
}

TEST_F(PatchSetBuilderTest, LaterLooseEntryOfTheSameNameWins) {
  auto entry = [](const char* name, uint32_t length) {
    FileEntry e;
    e.name.assign(name);
    e.uncompressedLength = length;
    return e;
  };
  // Enough names that list order and key order differ.
  std::vector<FileEntry> first;
  // Each length equals the number in the name, so an entry that ended up under another name would
  // show. With the three repeats the list has 53 entries, more than the eight that
  // mergeUnpackedFiles fetches ahead.
  for (uint32_t i = 0; i < 50; ++i) first.push_back(entry(("f" + std::to_string(i)).c_str(), i));
  // Two repeats within one list: equal keys are sorted by their place in the list, so 101 is
  // assigned after 100.
  first.push_back(entry("f7", 100));
  first.push_back(entry("f7", 101));
  first.push_back(entry("f3", 102));
  LooseMap map;
  mergeUnpackedFiles(&first, &map);
  // Two entries for f3 with another name between them: 200 replaces the 102 already in the map,
  // then 202 replaces 200.
  std::vector<FileEntry> second = {entry("f3", 200), entry("new", 201), entry("f3", 202)};
  mergeUnpackedFiles(&second, &map);
  // 50 names from the first list and "new" from the second; the repeats add nothing.
  ASSERT_EQ(map.size(), 51u);
  std::map<std::string, uint32_t> lengths;
  for (const auto& item : map) {
    // The entries are moved in by sorted index, so this shows that key and entry still belong
    // together afterwards.
    EXPECT_EQ(item.first, looseEntryKey(item.second));
    lengths[item.second.name.str()] = item.second.uncompressedLength;
  }
  EXPECT_EQ(lengths["f7"], 101u);
  EXPECT_EQ(lengths["f3"], 202u);
  EXPECT_EQ(lengths["new"], 201u);
  EXPECT_EQ(lengths["f12"], 12u);
}

TEST_F(PatchSetBuilderTest, SamePackEntryKeepsTheDownloadingPackagesVersion) {
  std::map<uint64_t, PackFileEntry> map;
  PackFileEntry downloading;
  downloading.idLow = 1;
  downloading.storedLength = 10;
  // A copy, so both have the same id and differ in their length.
  PackFileEntry keeping = downloading;
  keeping.storedLength = 20;
  mergePackFiles({downloading}, 3, &map);
  // Action 0 does not erase what is there, and emplace leaves an existing key alone, so the length
  // stays 10.
  mergePackFiles({keeping}, 0, &map);
  EXPECT_EQ(map[1].storedLength, 10u);
  map.clear();
  mergePackFiles({keeping}, 0, &map);
  // The other order: a downloading entry erases the kept one first; without that, emplace would
  // leave the 20 in place.
  mergePackFiles({downloading}, 3, &map);
  EXPECT_EQ(map[1].storedLength, 10u);
  // The action comes from the argument and not from the source entry, whose own action was not set
  // here.
  EXPECT_EQ(map[1].action, 3u);
}

}  // namespace
}  // namespace PatchClient
