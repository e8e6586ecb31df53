#include "engine/resource/http_module.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/file_entry.h"
#include "engine/patch_status.h"
#include "engine/resource/resource_manager.h"
#include "engine/variable_store.h"
#include "foundation/data_serializer.h"
#include "foundation/lookup3.h"
#include "foundation/memory_buffer.h"
#include "platform/thread.h"
#include "tests/support/capturing_logger.h"
#include "tests/support/fake_time_source.h"
#include "tests/support/os_test_tools.h"
#include "tests/support/recording_sink.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/wait_until.h"

namespace ResourceSystem {
namespace {

using testing_support::CapturingLogger;
using testing_support::FakeTimeSource;
using testing_support::HttpAuthScript;
using testing_support::HttpRecord;
using testing_support::HttpReply;
using testing_support::RecordingSink;
using testing_support::ScopedTimeSource;
using testing_support::ScriptedHttpServer;
using testing_support::WaitUntil;

WideString W(const std::string& utf8) { return WideString(utf8.c_str()); }

std::string Bytes(DataIO::iMemoryBuffer* buffer) {
  if (buffer == nullptr) return "<null>";
  return std::string(reinterpret_cast<const char*>(buffer->GetData()), size_t(buffer->GetSize()));
}

// Passes every call to `inner` and counts the reservations that reached
// their wait: the limiter looks at the abort check only just before it waits.
class WaitingReservations : public iMemoryLimiter {
 public:
  explicit WaitingReservations(iMemoryLimiter* inner) : inner_(inner) {}
  void SetLimit(int64_t bytes) override { inner_->SetLimit(bytes); }
  bool Reserve(int64_t bytes) override { return inner_->Reserve(bytes); }
  void ForceReserve(int64_t bytes) override { inner_->ForceReserve(bytes); }
  void Release(int64_t bytes) override { inner_->Release(bytes); }
  int64_t GetAvailable() override { return inner_->GetAvailable(); }
  int64_t GetLimit() override { return inner_->GetLimit(); }
  void WakeWaiters() override { inner_->WakeWaiters(); }
  bool ReserveUnlessAborted(int64_t bytes, iTransferProgress* abortListener) override {
    Check check(abortListener, &waits_);
    return inner_->ReserveUnlessAborted(bytes, abortListener == nullptr ? nullptr : &check);
  }
  int waits() const { return waits_.load(); }

 private:
  class Check : public iTransferProgress {
   public:
    Check(iTransferProgress* inner, std::atomic<int>* waits) : inner_(inner), waits_(waits) {}
    void ReportProgress(uint64_t read, uint64_t total, uint64_t rate) override {
      inner_->ReportProgress(read, total, rate);
    }
    bool IsAborted() override {
      ++*waits_;
      return inner_->IsAborted();
    }

   private:
    iTransferProgress* const inner_;
    std::atomic<int>* const waits_;
  };

  iMemoryLimiter* const inner_;
  std::atomic<int> waits_{0};
};

// User name and password as the application hands them over.
std::unique_ptr<DataIO::DataSerializerBuffer> Credentials(const std::vector<std::string>& parts) {
  auto buffer = std::make_unique<DataIO::DataSerializerBuffer>();
  for (const std::string& part : parts) {
    buffer->WriteUInt32(uint32_t(part.size()));
    int64_t length = int64_t(part.size());
    buffer->Write(part.data(), &length);
  }
  return buffer;
}

class HttpModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    manager_.SetLogger(&log_);
    manager_.SetLimit(kEngineMemoryLimit);
    module_ = new HttpModule;
    module_->SetLogger(&log_);
    ASSERT_TRUE(module_->Initialize(nullptr));
    ASSERT_EQ(manager_.RegisterModule(module_), kModuleCreated);
    manager_.SetUI(&sink_, 0x388);
    manager_.SetVariables(variables_.get());
  }

  void TearDown() override { manager_.Shutdown(); }

  // Replaces the module by a fresh one: options and credentials only ever
  // accumulate in a module.
  void FreshModule() {
    manager_.Shutdown();
    module_ = new HttpModule;
    module_->SetLogger(&log_);
    ASSERT_TRUE(module_->Initialize(nullptr));
    ASSERT_EQ(manager_.RegisterModule(module_), kModuleCreated);
    manager_.SetUI(&sink_, 0x388);
  }

  void UseRepositories(const std::vector<std::string>& paths) {
    RepositoryList list;
    for (const std::string& path : paths) list.push_back(W(server_.Url(path)));
    manager_.ClearRepositories();
    manager_.SetRepositories(list);
  }

  static ResourceRequest* NewRequest(uint32_t kind, const std::string& path) {
    auto* request = new ResourceRequest;
    request->kind = kind;
    request->relativePath = W(path);
    request->displayName = W("shown " + path);
    return request;
  }

  // Submits and waits (bounded) for the answer, which the caller owns.
  std::unique_ptr<ResourceRequest> Fetch(ResourceRequest* request) {
    EXPECT_TRUE(manager_.Submit(request));
    ResourceRequest* back = nullptr;
    EXPECT_TRUE(WaitUntil([&] { return (back = manager_.GetResponse(false)) != nullptr; }))
        << log_.Dump();
    return std::unique_ptr<ResourceRequest>(back);
  }

  std::vector<std::string> Paths() {
    std::vector<std::string> paths;
    for (const HttpRecord& r : server_.Requests()) paths.push_back(r.path);
    return paths;
  }

  FakeTimeSource time_;
  ScopedTimeSource scopedTime_{&time_};
  ScriptedHttpServer server_;
  CapturingLogger log_;
  RecordingSink sink_;
  std::unique_ptr<PatchClient::iVariableStore> variables_{PatchClient::CreateVariableStore()};
  // Outlives the manager, whose workers may hold it.
  WaitingReservations reservations_{&manager_};
  ResourceManager manager_;
  HttpModule* module_ = nullptr;
};

TEST_F(HttpModuleTest, NoWorkerBeforeTheFirstRequest) {
  platform::Sleep(50);
  EXPECT_EQ(module_->GetWorkerCount(), 0);
  server_.Serve("/repo/a", "A");
  // Resuming after the switch of repositories wakes the monitor.
  UseRepositories({"/repo/"});
  EXPECT_TRUE(WaitUntil([&] { return module_->GetWorkerCount() == 1; }));
  EXPECT_EQ(Fetch(NewRequest(kRequestData, "a"))->status, kRequestDone);
  EXPECT_EQ(module_->GetWorkerCount(), 1);
}

TEST_F(HttpModuleTest, DownloadsChargesHashesAndReports) {
  const std::string body(40000, 'q');
  server_.Serve("/repo/dir/file.bin", body);
  UseRepositories({"/repo/"});
  std::unique_ptr<ResourceRequest> back = Fetch(NewRequest(kRequestData, "dir/file.bin"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, kRequestDone);
  EXPECT_EQ(Bytes(back->data), body);
  EXPECT_EQ(back->dataHash, Lookup3Hash(body.data(), body.size(), 0));
  EXPECT_EQ(back->metadata, nullptr);
  EXPECT_EQ(module_->GetWorkerCount(), 1);
  // The body stays charged until the engine gives it back.
  EXPECT_EQ(manager_.GetAvailable(), kEngineMemoryLimit - int64_t(body.size()));
  EXPECT_EQ(manager_.GetReservations(), 1u);

  bool named = false, progressed = false;
  for (const RecordingSink::Report& r : sink_.reports()) {
    if (r.mask == PatchClient::kFieldText2 && r.status.text2 == u"shown dir/file.bin") named = true;
    if (r.mask == 0x380 && r.status.stepDone == body.size() && r.status.stepTotal == body.size())
      progressed = true;
    EXPECT_EQ(r.mask & ~uint64_t(0x388), 0u);
  }
  EXPECT_TRUE(named);
  EXPECT_TRUE(progressed);
}

TEST_F(HttpModuleTest, DataAndMetadata) {
  server_.Serve("/repo/p/e", "DATA");
  server_.Serve("/repo/p/e.meta", "META!");
  server_.Status("/repo/bad", 404);
  UseRepositories({"/repo/"});

  std::unique_ptr<ResourceRequest> both = Fetch(NewRequest(kRequestDataAndMetadata, "p/e"));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->status, kRequestDone);
  EXPECT_EQ(Bytes(both->data), "DATA");
  EXPECT_EQ(Bytes(both->metadata), "META!");
  EXPECT_EQ(both->metadataHash, Lookup3Hash("META!", 5, 0));
  EXPECT_EQ(manager_.GetReservations(), 2u);

  std::unique_ptr<ResourceRequest> meta = Fetch(NewRequest(kRequestMetadata, "p/e"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->status, kRequestDone);
  EXPECT_EQ(meta->data, nullptr);
  EXPECT_EQ(Bytes(meta->metadata), "META!");

  // Data already in hand is not fetched again.
  ResourceRequest* held = NewRequest(kRequestData, "p/e");
  held->data = new DataIO::DataMemoryBuffer(int64_t(3));
  const size_t before = server_.Requests().size();
  std::unique_ptr<ResourceRequest> kept = Fetch(held);
  EXPECT_EQ(kept->status, kRequestDone);
  EXPECT_EQ(server_.Requests().size(), before);

  // Failed data: no ".meta" request.
  std::unique_ptr<ResourceRequest> failed = Fetch(NewRequest(kRequestDataAndMetadata, "bad"));
  EXPECT_EQ(failed->status, kRequestFailed);
  for (const std::string& path : Paths()) EXPECT_NE(path, "/repo/bad.meta");

  std::unique_ptr<ResourceRequest> odd = Fetch(NewRequest(7, "p/e"));
  EXPECT_EQ(odd->status, kRequestUnknownKind);
}

// An empty body has lookup3's value of nothing, as the manifest gives it.
TEST_F(HttpModuleTest, AnEmptyBodyHasTheHashOfNothing) {
  server_.Serve("/repo/empty", "");
  UseRepositories({"/repo/"});
  std::unique_ptr<ResourceRequest> back = Fetch(NewRequest(kRequestData, "empty"));
  ASSERT_EQ(back->status, kRequestDone);
  EXPECT_EQ(back->data->GetSize(), 0);
  EXPECT_EQ(back->dataHash, 0xdeadbeefu);
}

TEST_F(HttpModuleTest, QueryOptions) {
  server_.OnPrefix("/repo/", [](const HttpRecord&) { return HttpReply::Ok("x"); });
  struct Case {
    const char* hash;
    const char* random;
    std::string pattern;
  } cases[] = {
      {nullptr, nullptr, ""},
      {"TRUE", nullptr, "h=000000FF"},
      {nullptr, "1", "a="},
      {"true", "true", "h=000000FF&a="},
  };
  UseRepositories({"/repo/"});
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(index);
    FreshModule();
    variables_.reset(PatchClient::CreateVariableStore());
    if (c.hash) variables_->set(u"module.http.UseHashPostFix", W(c.hash).Text());
    if (c.random) variables_->set(u"module.http.UseRandomNumberPostFix", W(c.random).Text());
    manager_.SetVariables(variables_.get());
    UseRepositories({"/repo/"});
    ResourceRequest* request = NewRequest(kRequestData, "f" + std::to_string(index));
    request->dataHash = 255;
    std::unique_ptr<ResourceRequest> back = Fetch(request);
    ASSERT_EQ(back->status, kRequestDone);
    const HttpRecord last = server_.Requests().back();
    EXPECT_EQ(last.path, "/repo/f" + std::to_string(index));
    // The pattern, then for "a=" a non-negative decimal number.
    ASSERT_EQ(last.query.compare(0, c.pattern.size(), c.pattern), 0) << last.query;
    const std::string number = last.query.substr(c.pattern.size());
    if (c.random) {
      EXPECT_FALSE(number.empty());
      EXPECT_LE(number.size(), 10u);
      EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << number;
    } else {
      EXPECT_TRUE(number.empty());
    }
    ++index;
  }
}

// The hash option, once on, reaches every existing and every later worker
// and stays on.
TEST_F(HttpModuleTest, HashOptionReachesLaterWorkers) {
  server_.OnPrefix("/repo/", [](const HttpRecord&) { return HttpReply::Ok("x"); });
  UseRepositories({"/repo/"});
  Fetch(NewRequest(kRequestData, "warm"));
  variables_->set(u"module.http.UseHashPostFix", u"TRUE");
  manager_.SetVariables(variables_.get());
  variables_->set(u"module.http.UseHashPostFix", u"0");
  manager_.SetVariables(variables_.get());
  ASSERT_TRUE(module_->SetThreadCount(3));
  for (int i = 0; i < 9; ++i) Fetch(NewRequest(kRequestData, "n" + std::to_string(i)));
  for (const HttpRecord& r : server_.Requests())
    if (r.path != "/repo/warm") {
      EXPECT_EQ(r.query, "h=00000000") << r.path;
    }
}

// Idle workers wait for a request; the ones let go must still end and be
// joined, and the one kept goes on working.
TEST_F(HttpModuleTest, ThePoolShrinks) {
  server_.Serve("/repo/a", "A");
  UseRepositories({"/repo/"});
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(module_->SetThreadCount(3));
    EXPECT_EQ(module_->GetWorkerCount(), 3);
    ASSERT_TRUE(module_->SetThreadCount(0));
    EXPECT_EQ(module_->GetWorkerCount(), 1);
  }
  EXPECT_TRUE(log_.Contains("3 threads running. 1 threads desired. Shutting down thread.", 5));
  EXPECT_EQ(Fetch(NewRequest(kRequestData, "a"))->status, kRequestDone);
}

TEST_F(HttpModuleTest, AttemptsRotateOverTheRepositories) {
  for (const char* base : {"/r1/", "/r2/", "/r3/"})
    server_.OnPrefix(base, [](const HttpRecord&) { return HttpReply::Status(404); });
  UseRepositories({"/r1/", "/r2/", "/r3/"});
  std::unique_ptr<ResourceRequest> first = Fetch(NewRequest(kRequestData, "a"));
  EXPECT_EQ(first->status, kRequestFailed);
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/r1/a", "/r2/a", "/r3/a", "/r1/a"}));
  std::unique_ptr<ResourceRequest> second = Fetch(NewRequest(kRequestData, "b"));
  EXPECT_EQ(second->status, kRequestFailed);
  const std::vector<std::string> paths = Paths();
  ASSERT_EQ(paths.size(), 8u);
  EXPECT_EQ(paths[4], "/r2/b");
}

TEST_F(HttpModuleTest, UnusableRepositories) {
  struct Case {
    std::vector<std::string> urls;
    uint32_t status;
  } cases[] = {
      {{"https://127.0.0.1:1/"}, kRequestFailed},
      {{"ftp://127.0.0.1/"}, kRequestFailed},
      // A list handed over empty is answered, not waited on.
      {{}, kRequestNoRepositories},
  };
  for (const Case& c : cases) {
    RepositoryList list;
    for (const std::string& url : c.urls) list.push_back(W(url));
    manager_.ClearRepositories();
    manager_.SetRepositories(list);
    std::unique_ptr<ResourceRequest> back = Fetch(NewRequest(kRequestData, "x"));
    ASSERT_NE(back, nullptr) << c.urls.size();
    EXPECT_EQ(back->status, c.status);
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HttpModuleTest, ClearedRepositoriesRefuseRequests) {
  server_.Serve("/repo/a", "A");
  UseRepositories({"/repo/"});
  manager_.ClearRepositories();
  ResourceRequest refused;
  EXPECT_FALSE(manager_.Submit(&refused));
  UseRepositories({"/repo/"});
  EXPECT_EQ(Fetch(NewRequest(kRequestData, "a"))->status, kRequestDone);

  log_.Clear();
  EXPECT_TRUE(module_->AbortAllRequests());
  EXPECT_TRUE(module_->AbortAllRequests());
  EXPECT_EQ(log_.Count("Early-out. Processing aborted."), 1);
  EXPECT_TRUE(module_->ResumeRequests());
  EXPECT_FALSE(module_->ResumeRequests());
}

TEST_F(HttpModuleTest, AuthenticationRetriesTheSameRepository) {
  HttpAuthScript script;
  script.user = "player";
  script.password = "secret";
  script.offers = {"Basic"};
  server_.On("/r1/f", ScriptedHttpServer::Authenticated(script, HttpReply::Ok("granted")));
  server_.OnPrefix("/r2/", [](const HttpRecord&) { return HttpReply::Ok("wrong"); });
  std::vector<std::thread> answers;
  sink_.onCredentials = [&] {
    answers.emplace_back([&] {
      std::unique_ptr<DataIO::DataSerializerBuffer> c = Credentials({"player", "secret"});
      manager_.HandleUIResponse(c.get());
    });
  };
  UseRepositories({"/r1/", "/r2/"});
  std::unique_ptr<ResourceRequest> back = Fetch(NewRequest(kRequestData, "f"));
  for (std::thread& t : answers) t.join();
  ASSERT_EQ(back->status, kRequestDone);
  EXPECT_EQ(Bytes(back->data), "granted");
  EXPECT_EQ(sink_.prompts(), 1);
  for (const std::string& path : Paths()) EXPECT_EQ(path, "/r1/f");
}

// Only a buffer of exactly two strings is a user name and password.
TEST_F(HttpModuleTest, CredentialsBuffers) {
  HttpAuthScript script;
  script.user = "u";
  script.password = "p";
  script.offers = {"Basic"};
  server_.OnPrefix("/repo/", ScriptedHttpServer::Authenticated(script, HttpReply::Ok("ok")));
  std::vector<std::thread> answers;
  sink_.onCredentials = [&] {
    answers.emplace_back([&] {
      std::unique_ptr<DataIO::DataSerializerBuffer> c = Credentials({"u", "p"});
      manager_.HandleUIResponse(c.get());
    });
  };

  auto longLength = std::make_unique<DataIO::DataSerializerBuffer>();
  longLength->WriteUInt32(1);
  longLength->WriteUInt8('u');
  longLength->WriteUInt32(5);
  longLength->WriteUInt8('p');
  struct Case {
    const char* name;
    std::unique_ptr<DataIO::DataSerializerBuffer> buffer;
    bool accepted;
  } cases[] = {
      {"third string", Credentials({"u", "p", "x"}), false},
      {"length past the end", std::move(longLength), false},
      {"token", Credentials({"tokenbytes"}), false},
      {"name and password", Credentials({"u", "p"}), true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshModule();
    UseRepositories({"/repo/"});
    manager_.HandleUIResponse(c.buffer.get());
    const int prompts = sink_.prompts();
    std::unique_ptr<ResourceRequest> back = Fetch(NewRequest(kRequestData, c.name));
    EXPECT_EQ(back->status, kRequestDone);
    EXPECT_EQ(sink_.prompts(), prompts + (c.accepted ? 0 : 1));
  }
  for (std::thread& t : answers) t.join();
}

// An empty answer (the player pressed OK on empty fields) leaves the
// connection's working credentials alone.
TEST_F(HttpModuleTest, EmptyCredentialsKeepTheWorkingOnes) {
  HttpAuthScript script;
  script.user = "u";
  script.password = "p";
  script.offers = {"Basic"};
  server_.OnPrefix("/repo/", ScriptedHttpServer::Authenticated(script, HttpReply::Ok("ok")));
  std::vector<std::thread> answers;
  sink_.onCredentials = [&] {
    answers.emplace_back([&] {
      std::unique_ptr<DataIO::DataSerializerBuffer> c = Credentials({"u", "p"});
      manager_.HandleUIResponse(c.get());
    });
  };
  UseRepositories({"/repo/"});
  EXPECT_EQ(Fetch(NewRequest(kRequestData, "a"))->status, kRequestDone);
  const int prompts = sink_.prompts();
  EXPECT_EQ(prompts, 1);
  struct Case {
    const char* name;
    std::vector<std::string> answer;
  } cases[] = {
      {"both empty", {"", ""}},
      {"empty password", {"u", ""}},
      {"empty name", {"", "p"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<DataIO::DataSerializerBuffer> empty = Credentials(c.answer);
    manager_.HandleUIResponse(empty.get());
    EXPECT_EQ(Fetch(NewRequest(kRequestData, c.name))->status, kRequestDone);
    EXPECT_EQ(sink_.prompts(), prompts);
  }
  for (std::thread& t : answers) t.join();
}

// A body that ends before its Content-Length says so where it fails.
TEST_F(HttpModuleTest, ACutBodyLogsWhatCameAndWhatWasAnnounced) {
  HttpReply cut;
  cut.framing = HttpReply::Framing::kAnnounce;
  cut.announced = 5000;
  cut.body = std::string(1200, 'c');
  server_.On("/repo/cut", [cut](const HttpRecord&) { return cut; });
  UseRepositories({"/repo/"});
  EXPECT_EQ(Fetch(NewRequest(kRequestData, "cut"))->status, kRequestFailed);
  EXPECT_TRUE(
      log_.Contains("Body of file [cut] ended after [1200] of its announced [5000] bytes.", 1))
      << log_.Dump();
  EXPECT_EQ(manager_.GetAvailable(), kEngineMemoryLimit);
}

TEST_F(HttpModuleTest, AnnouncedLengthsBeyondTheEntryAreRefused) {
  server_.Serve("/repo/big", std::string(5000, 'b'));
  server_.Serve("/repo/big.meta", std::string(300, 'm'));
  UseRepositories({"/repo/"});
  struct Case {
    const char* name;
    uint32_t kind;
    uint32_t storedLength;
    uint16_t metadataLength;
    bool pack;
    uint32_t status;
  } cases[] = {
      {"loose file as announced", kRequestData, 5000, 0, false, kRequestDone},
      {"loose file longer than its entry", kRequestData, 4999, 0, false, kRequestFailed},
      {"pack entry longer than its entry", kRequestData, 100, 0, true, kRequestFailed},
      {"metadata longer than its entry", kRequestMetadata, 5000, 299, true, kRequestFailed},
      {"metadata as announced", kRequestMetadata, 5000, 300, true, kRequestDone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.AbortAll();
    ResourceRequest* request = NewRequest(c.kind, "big");
    if (c.pack) {
      request->packFileEntry = new PatchClient::PackFileEntry;
      request->packFileEntry->marks =
          PatchClient::kMarkStoredLength | PatchClient::kMarkMetadataLength;
      request->packFileEntry->storedLength = c.storedLength;
      request->packFileEntry->metadataLength = c.metadataLength;
    } else {
      request->fileEntry = new PatchClient::FileEntry;
      request->fileEntry->marks = PatchClient::kMarkStoredLength;
      request->fileEntry->storedLength = c.storedLength;
    }
    std::unique_ptr<ResourceRequest> back = Fetch(request);
    EXPECT_EQ(back->status, c.status);
    if (c.status != kRequestDone) {
      // Nothing stays charged for a refused body.
      EXPECT_EQ(manager_.GetAvailable(), kEngineMemoryLimit);
      EXPECT_EQ(manager_.GetReservations(), 0u);
    }
  }
  EXPECT_TRUE(
      log_.Contains("Announced length [5000] of file [big] exceeds the expected [4999] bytes.", 1));

  // Without an entry the whole budget is the bound.
  manager_.AbortAll();
  manager_.SetLimit(4000);
  EXPECT_EQ(Fetch(NewRequest(kRequestData, "big"))->status, kRequestFailed);
  EXPECT_EQ(manager_.GetAvailable(), 4000);
}

// The abort must release a worker that waits for the user or for memory,
// or the engine's abort would wait for ever.
class AbortReleaseTest : public HttpModuleTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AbortReleaseTest, AbortReleasesAWaitingWorker) {
  const bool memory = GetParam();
  HttpAuthScript script;
  script.user = "u";
  script.password = "p";
  script.offers = {"Basic"};
  server_.On("/repo/locked", ScriptedHttpServer::Authenticated(script, HttpReply::Ok("ok")));
  server_.Serve("/repo/big", std::string(100, 'b'));
  // Before any worker exists: each takes the limiter it is made with.
  if (memory) module_->SetMemoryLimiter(&reservations_);
  UseRepositories({"/repo/"});
  manager_.SetLimit(100);
  if (memory) manager_.ForceReserve(90);  // another body is outstanding
  ASSERT_TRUE(manager_.Submit(NewRequest(kRequestData, memory ? "big" : "locked")));
  if (memory) {
    ASSERT_TRUE(WaitUntil([&] { return reservations_.waits() > 0; })) << log_.Dump();
  } else {
    ASSERT_TRUE(WaitUntil([&] { return sink_.prompts() == 1; }));
  }
  std::atomic<bool> aborted{false};
  std::thread engine([&] {
    manager_.AbortAll();
    aborted = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return aborted.load(); }));
  if (!aborted.load()) module_->Cleanup();  // let the join end
  engine.join();
  EXPECT_EQ(manager_.GetResponse(false), nullptr);
  EXPECT_EQ(manager_.GetAvailable(), 100);
  EXPECT_EQ(manager_.GetReservations(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Waits, AbortReleaseTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Memory" : "Credentials");
                         });

// A body that stalls after its headers does not keep the module from being
// cleaned up, and the worker is joined before it is destroyed.
TEST_F(HttpModuleTest, ShutdownDuringAStalledBody) {
  if (testing_support::RunningUnderWine())
    GTEST_SKIP() << "Wine: WinHTTP does not end a blocked read when its request handle is closed";
  HttpReply stall = HttpReply::Ok(std::string(100000, 's'));
  stall.stallAfterHeaders = true;
  server_.On("/repo/stall", [stall](const HttpRecord&) { return stall; });
  UseRepositories({"/repo/"});
  ASSERT_TRUE(manager_.Submit(NewRequest(kRequestData, "stall")));
  ASSERT_TRUE(server_.WaitForStalls(1, 10000));
  std::atomic<bool> done{false};
  std::thread owner([&] {
    manager_.Shutdown();
    done = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
  owner.join();
  server_.ReleaseStalls();
  EXPECT_EQ(manager_.FindModule(u"http"), nullptr);
}

// A repository that takes the request and never answers: the abort (a
// quit, a repository switch, a restart) returns without waiting out the
// receive time-out, and the request comes back unhandled.
TEST_F(HttpModuleTest, AbortDuringTheWaitForHeaders) {
  if (testing_support::RunningUnderWine())
    GTEST_SKIP() << "Wine: WinHTTP never times out a wait for response headers and does not "
                    "end it when the request handle is closed";
  HttpReply silent = HttpReply::Ok("late");
  silent.delayMs = 60000;
  server_.On("/repo/silent", [silent](const HttpRecord&) { return silent; });
  UseRepositories({"/repo/"});
  ASSERT_TRUE(manager_.Submit(NewRequest(kRequestData, "silent")));
  ASSERT_TRUE(server_.WaitForRequests(1, 10000));
  std::atomic<bool> aborted{false};
  const auto start = std::chrono::steady_clock::now();
  std::thread engine([&] {
    manager_.AbortAll();
    aborted = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return aborted.load(); }, 5000));
  const auto took = std::chrono::steady_clock::now() - start;
  engine.join();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 2000);
  EXPECT_EQ(server_.Requests().size(), 1u);
}

// The first pass after a wake makes one worker; once a speed is known the
// count settles once, by the speed and latency it stores in the variables.
TEST_F(HttpModuleTest, MonitorSettlesTheWorkerCount) {
  server_.Serve("/repo/large", std::string(150000, 'L'));
  UseRepositories({"/repo/"});
  std::unique_ptr<ResourceRequest> back = Fetch(NewRequest(kRequestData, "large"));
  ASSERT_EQ(back->status, kRequestDone);
  // The monitor may settle as soon as the speed is known. The count and the
  // decision change together under the module's lock, so a count read before
  // a decision that has not come yet is the first pass's.
  const int firstCount = module_->GetWorkerCount();
  if (!module_->IsDecided()) {
    EXPECT_EQ(firstCount, 1);
  }
  ASSERT_TRUE(WaitUntil([&] { return module_->IsDecided(); })) << log_.Dump();
  const long speed = std::stol(variables_->get(u"client.stats.xferspeed").Utf8());
  const long latency = std::stol(variables_->get(u"client.stats.xferlatency").Utf8());
  const int expected = speed < 17000 ? 1 : latency < 80 ? 2 : 3;
  EXPECT_EQ(module_->GetWorkerCount(), expected);
  EXPECT_TRUE(log_.Contains(
      expected == 1 ? "Using 1 context." : "Using " + std::to_string(expected) + " contexts.", 5));
}

}  // namespace
}  // namespace ResourceSystem
