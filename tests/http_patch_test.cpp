// One whole main patch through the built-in HTTP module: a signed test
// repository served over HTTP on 127.0.0.1, the game folder made current.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/patch_config.h"
#include "engine/patch_engine.h"
#include "engine/variable_store.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/os_test_tools.h"
#include "tests/support/repository_builder.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/wait_until.h"

namespace PatchClient {
namespace {

// A game folder made current, a scripted server, and an engine wired to a
// capturing logger, a recording sink and its own variables.
class HttpPatchTest : public ::testing::Test {
 protected:
  HttpPatchTest() {
    testing_support::RegisterEngineTestKey();
    made_ = testing_support::MakeFolder(dir.Path("game"));
    inGame_.reset(new testing_support::ScopedCurrentDir(dir.Path("game")));
  }

  void SetUp() override {
    ASSERT_TRUE(made_);
    ASSERT_TRUE(server.ok());
  }

  // A product of one stage "main" holding `base`, served from "/repo/".
  void Publish(const testing_support::PackageDesc& base) {
    Describe(base);
    Write();
  }
  void Describe(const testing_support::PackageDesc& base) {
    product.stages = {testing_support::StageDesc{"main", "", "", false, false, {base}}};
    const std::string url = server.Url("/repo/");
    product.descriptionRepos = {url};
    product.manifestRepos = {url};
    product.fileRepos = {url};
  }
  void Write() {
    repo.reset(new testing_support::RepositoryBuilder(dir.Path("repo")));
    ASSERT_TRUE(repo->writeProduct(product));
    repo->serveOn(&server, "/repo");
  }

  // An initialised engine patching the published product.
  void NewEngine() {
    GetPatchConfig().GetMainProduct() = testing_support::MakeProductSpec(product);
    engine.reset(new PatchClient());
    engine->setStatusSink(&sink);
    engine->setLogger(&log);
    engine->setVariables(&variables);
    ASSERT_TRUE(engine->initialize()) << log.Dump();
  }

  testing_support::ScratchDir dir;
  // Destroyed after the engine, so the engine ends inside the game folder.
  bool made_ = false;
  std::unique_ptr<testing_support::ScopedCurrentDir> inGame_;
  testing_support::ScriptedHttpServer server;
  testing_support::ProductDesc product;
  std::unique_ptr<testing_support::RepositoryBuilder> repo;
  testing_support::CapturingLogger log;
  testing_support::RecordingSink sink;
  VariableStore variables;
  std::unique_ptr<PatchClient> engine;
};

TEST_F(HttpPatchTest, MainPatchOverHttpInstallsTheProduct) {
  testing_support::PackageDesc base;
  base.name = "base";
  base.rpath = "base";
  base.manifest.files = {{"readme.txt", "read me", 1, 1500000000}};
  testing_support::PackDesc pack;
  pack.name = "data/game.yav";
  pack.rpath = "p";
  testing_support::PackEntryDesc entry;
  entry.idLow = 1;
  entry.data = "packed entry";
  pack.entries = {entry};
  base.manifest.packs = {pack};
  ASSERT_NO_FATAL_FAILURE(Publish(base));

  ASSERT_NO_FATAL_FAILURE(NewEngine());
  ASSERT_TRUE(engine->startMainPatch());
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !engine->isRunning(); }, 60000))
      << log.Dump();
  EXPECT_EQ(engine->state().status().state, kStateComplete) << log.Dump();
  engine.reset();
  EXPECT_EQ(testing_support::ScratchDir::ReadFile(dir.Path("game/readme.txt")), "read me");
  EXPECT_EQ(testing_support::PackFileIds("data/game.yav"),
            (std::vector<std::string>{"00000000-00000001"}));
}

TEST_F(HttpPatchTest, AbortDuringAStalledDownloadEndsTheRunUnfinished) {
  testing_support::PackageDesc base;
  base.name = "base";
  base.rpath = "base";
  base.manifest.files = {{"readme.txt", "read me", 0, 1500000000}};
  ASSERT_NO_FATAL_FAILURE(Publish(base));
  // The loose file's answer holds after its headers.
  server.On("/repo/base/unpacked/" + testing_support::RepositoryBuilder::LooseFileId("readme.txt"),
            [](const testing_support::HttpRecord&) {
              testing_support::HttpReply reply = testing_support::HttpReply::Ok("read me");
              reply.stallAfterHeaders = true;
              return reply;
            });

  ASSERT_NO_FATAL_FAILURE(NewEngine());
  ASSERT_TRUE(engine->startMainPatch());
  ASSERT_TRUE(server.WaitForStalls(1, 30000)) << log.Dump();
  EXPECT_TRUE(engine->abort());
  EXPECT_FALSE(engine->isRunning()) << log.Dump();
  EXPECT_NE(engine->state().status().state, kStateComplete);
  EXPECT_FALSE(engine->startMainPatch());
  server.ReleaseStalls();
  engine.reset();
  EXPECT_FALSE(testing_support::PathExists(dir.Path("game/readme.txt")));
}

// A list whose entries give no URL must fail the requests it is handed,
// not leave the run waiting for a list that never comes.
TEST_F(HttpPatchTest, RepositoryListWithoutAUrlEndsTheRunWithTheRetrieveError) {
  const std::vector<std::string> none, noUrl = {testing_support::kRepoWithoutUrl};
  const struct {
    const char* what;
    bool manifest;  // the product file's "manifestrepos", else its "filerepos"
    const std::vector<std::string>* repos;
  } cases[] = {
      // First, while no manifest is cached yet.
      {"manifest repository without a url", true, &noUrl},
      {"file repository without a url", false, &noUrl},
      {"file repositories without a repo", false, &none},
  };
  testing_support::PackageDesc base;
  base.name = "base";
  base.rpath = "base";
  base.manifest.files = {{"readme.txt", "read me", 0, 1500000000}};
  for (const auto& c : cases) {
    Describe(base);
    (c.manifest ? product.manifestRepos : product.fileRepos) = *c.repos;
    ASSERT_NO_FATAL_FAILURE(Write());
    log.Clear();
    ASSERT_NO_FATAL_FAILURE(NewEngine());
    ASSERT_TRUE(engine->startMainPatch()) << c.what;
    ASSERT_TRUE(testing_support::WaitUntil([&] { return !engine->isRunning(); }, 20000))
        << c.what << log.Dump();
    EXPECT_EQ(engine->state().status().state, kStateError) << c.what;
    EXPECT_EQ(engine->state().status().errorCode, kErrorRetrieve) << c.what;
    EXPECT_TRUE(log.Contains("No available file repositories")) << c.what << log.Dump();
    engine.reset();
    EXPECT_FALSE(testing_support::PathExists(dir.Path("game/readme.txt"))) << c.what;
  }
}

}  // namespace
}  // namespace PatchClient
