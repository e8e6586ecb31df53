/*
 * Exercises the resource manager through scripted fake modules, covering its memory budget, its
 * configuration from XML, the routing of requests and its broadcasts. The fakes write each
 * recorded call to a shared list, so a test can compare the order of calls across modules, and
 * they finish an accepted request inside the submitting call. A response can therefore be fetched
 * at once without waiting. Only the budget tests that need a blocked reservation start a second
 * thread. The manager takes modules over on registration, whereas a finished request comes back to
 * the test, which deletes it.
 */
#include "engine/resource/resource_manager.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/resource/module_factory.h"
#include "engine/resource/transfer_progress.h"
#include "foundation/memory_buffer.h"
#include "foundation/xml_document.h"
#include "tests/support/capturing_logger.h"
#include "tests/support/wait_until.h"

namespace ResourceSystem {
namespace {

using testing_support::CapturingLogger;
using testing_support::WaitUntil;

// A module that records its calls and answers as scripted. An accepting
// module finishes a request at once with `finishWith` on the response queue.
class FakeModule : public iModule {
 public:
  // The list is borrowed and shared by the modules of a test, so it must outlive them; even
  // Cleanup still writes to it.
  FakeModule(std::u16string name, std::vector<std::string>* calls)
      : name_(std::move(name)), calls_(calls) {}

  // The comma operator records the call first and then yields the scripted flag, so a failing
  // answer is logged too.
  bool Initialize(XmlDocument*) override { return Note("Initialize"), initializes; }
  void Cleanup() override { Note("Cleanup"); }
  bool PrePatch() override { return Note("PrePatch"), prePatch; }
  bool PostPatch() override { return Note("PostPatch"), true; }
  void SetLogger(Logger::iLogger*) override {}
  const char16_t* GetName() override { return name_.c_str(); }
  void HandleUIResponse(DataIO::iMemoryBuffer*) override { Note("HandleUIResponse"); }
  void AddLaunchArguments(LaunchArguments*) override {}
  void SetVariables(PatchClient::iVariableStore*) override { Note("SetVariables"); }
  void SetUI(PatchClient::iPatchStatusSink*, uint64_t) override {}
  void SetResponseQueue(ResponseQueue* queue) override { queue_ = queue; }
  bool Submit(ResourceRequest* r) override { return Take(r, "Submit"); }
  bool SubmitFront(ResourceRequest* r) override { return Take(r, "SubmitFront"); }
  bool AbortAllRequests() override { return Note("Abort"), true; }
  bool ResumeRequests() override { return Note("Resume"), true; }
  void SetRepositories(const RepositoryList&) override { Note("SetRepositories"); }
  void ClearRepositories() override { Note("ClearRepositories"); }
  void SetMemoryLimiter(iMemoryLimiter* limiter) override { limiter_ = limiter; }
  iEventNotifier* GetEventNotifier() override { return nullptr; }

  bool accepts = true;
  bool initializes = true;
  bool prePatch = true;
  uint32_t finishWith = kRequestDone;
  iMemoryLimiter* limiter_ = nullptr;
  ResponseQueue* queue_ = nullptr;

 private:
  // Copies UTF-16 units into chars one by one, which keeps a name readable only while it is plain
  // ASCII, as the names here are.
  void Note(const char* what) {
    std::string line(name_.begin(), name_.end());
    calls_->push_back(line + "." + what);
  }
  // The call is recorded before the refusal, so a list of calls shows refused offers as well. On
  // acceptance the status must be set before the push, because from then on the request belongs to
  // the response queue. `queue_` has to be set by then, which registration with the manager sees
  // to.
  bool Take(ResourceRequest* r, const char* how) {
    Note(how);
    if (!accepts) return false;
    r->status = finishWith;
    queue_->PushBack(r);
    return true;
  }

  std::u16string name_;
  std::vector<std::string>* calls_;
};

class ResourceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { manager_.SetLogger(&log_); }
  // Some tests have already shut the manager down themselves, so Shutdown has to bear a second
  // call.
  void TearDown() override { manager_.Shutdown(); }

  // The returned pointer is only borrowed, for scripting the module and looking at it; it must not
  // be used once the manager has shut down.
  FakeModule* Add(const char16_t* name) {
    auto* module = new FakeModule(name, &calls_);
    EXPECT_EQ(manager_.RegisterModule(module), kModuleCreated);
    return module;
  }

  // Members are destroyed in reverse order, so the manager goes first, while the list and the log
  // that it and its modules write to still exist.
  std::vector<std::string> calls_;
  CapturingLogger log_;
  ResourceManager manager_;
};

// ---- limiter -----------------------------------------------------------------

TEST_F(ResourceManagerTest, ALoneBodyLargerThanTheBudgetIsTaken) {
  manager_.SetLimit(100);
  // With nothing outstanding there is no release to wait for, so a body over the budget is let
  // through and the balance goes negative: 100 - 150 = -50.
  EXPECT_TRUE(manager_.Reserve(150));
  EXPECT_EQ(manager_.GetAvailable(), -50);
  EXPECT_EQ(manager_.GetReservations(), 1u);
  manager_.Release(150);
  EXPECT_EQ(manager_.GetAvailable(), 100);
  EXPECT_EQ(manager_.GetReservations(), 0u);
}

TEST_F(ResourceManagerTest, AReservationWaitsForAnotherToBeReleased) {
  manager_.SetLimit(100);
  ASSERT_TRUE(manager_.Reserve(70));  // available 30, one outstanding
  // Written by the waiting thread and polled by this one, hence atomic.
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    EXPECT_TRUE(manager_.Reserve(50));
    done = true;
  });
  // It must still be waiting: nothing was released.
  EXPECT_FALSE(WaitUntil([&] { return done.load(); }, 100));
  // Raises the balance from 30 to 70, which covers the waiting 50 and leaves the 20 checked below.
  manager_.Release(40);
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
  waiter.join();
  EXPECT_EQ(manager_.GetAvailable(), 20);
}

TEST_F(ResourceManagerTest, ShutdownFailsOnlyTheReservationsThatWouldWait) {
  manager_.SetLimit(100);
  ASSERT_TRUE(manager_.Reserve(90));
  manager_.Shutdown();
  // AbortAll inside Shutdown gave the budget back.
  EXPECT_EQ(manager_.GetAvailable(), 100);
  // Shutdown keeps the limit of 100: this leaves 40, so a second 60 would have to wait and is
  // refused instead. After the release nothing is outstanding, and even 500 passes.
  ASSERT_TRUE(manager_.Reserve(60));   // enough
  EXPECT_FALSE(manager_.Reserve(60));  // too little, one outstanding: no wait
  manager_.Release(60);
  EXPECT_TRUE(manager_.Reserve(500));  // none outstanding
}

// The flag is set by the test's thread and read by the one that waits in the reservation, so it is
// atomic.
class FlagAbort : public iTransferProgress {
 public:
  void ReportProgress(uint64_t, uint64_t, uint64_t) override {}
  bool IsAborted() override { return aborted.load(); }
  std::atomic<bool> aborted{false};
};

TEST_F(ResourceManagerTest, AnAbortedReservationStopsWaiting) {
  manager_.SetLimit(100);
  ASSERT_TRUE(manager_.Reserve(90));
  FlagAbort abort;
  // -1 means the call has not returned yet, 0 that the reservation was given up and 1 that it was
  // granted.
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = manager_.ReserveUnlessAborted(50, &abort) ? 1 : 0; });
  EXPECT_FALSE(WaitUntil([&] { return result.load() != -1; }, 50));
  // The flag must be set before the wake-up; a waiter woken earlier would find nothing changed.
  abort.aborted = true;
  manager_.WakeWaiters();
  EXPECT_TRUE(WaitUntil([&] { return result.load() != -1; }));
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  // The reservation given up took nothing: the balance is still 100 - 90 and only the first
  // reservation counts.
  EXPECT_EQ(manager_.GetAvailable(), 10);
  EXPECT_EQ(manager_.GetReservations(), 1u);
}

// The engine gives memory back for responses that an abort already
// forgot; the count must not wrap, or a large body would wait for ever.
TEST_F(ResourceManagerTest, AStrayReleaseDoesNotWrapTheCount) {
  manager_.SetLimit(100);
  ASSERT_TRUE(manager_.Reserve(40));
  manager_.AbortAll();
  // AbortAll has already brought the count to 0, so this release has no reservation left to match.
  manager_.Release(40);
  EXPECT_EQ(manager_.GetReservations(), 0u);
  // 1000 exceeds the whole limit and can pass only as a lone reservation, so this succeeds only
  // when the count really is 0.
  EXPECT_TRUE(manager_.Reserve(1000));
}

// ---- configuration -------------------------------------------------------------

int CountModules(ResourceManager* manager, const char16_t* name) {
  return manager->FindModule(name) != nullptr ? 1 : 0;
}

// Factories are plain functions without arguments, so the list for the modules they make has to
// reach them through this global. It must be set before a configuration creates a module.
std::vector<std::string>* g_factoryCalls = nullptr;
// The module calls itself LOGIN although its factory is registered as "login", so the lookups
// below also depend on names being compared without regard to case.
iModule* NewFakeLogin() { return new FakeModule(u"LOGIN", g_factoryCalls); }
iModule* NewBrokenModule() {
  auto* module = new FakeModule(u"broken", g_factoryCalls);
  module->initializes = false;
  return module;
}

TEST_F(ResourceManagerTest, ConfiguredModulesThenTheBuiltInHttp) {
  g_factoryCalls = &calls_;
  ASSERT_TRUE(RegisterModuleFactory(u"login", &NewFakeLogin));
  ASSERT_TRUE(RegisterModuleFactory(u"broken", &NewBrokenModule));
  // The built-in module's name cannot be taken over, even when written in capitals.
  EXPECT_FALSE(RegisterModuleFactory(u"HTTP", &NewFakeLogin));

  // In the fourth case ftp has no factory, the next entry has no name and broken fails to
  // initialize. Each is logged and skipped without failing the configuration, so login is
  // registered first and http is added behind it. The fifth shows that a second login is turned
  // down and that the element name may be in lower case.
  struct Case {
    const char* config;
    std::vector<std::u16string> modules;  // in order
    std::vector<std::string> logged;
  } cases[] = {
      {"<PatchConfig/>", {u"http"}, {}},
      {"<PatchConfig><Config/></PatchConfig>", {u"http"}, {}},
      {"<X><Config><ResourceModules><Module name=\"HTTP\"/></ResourceModules></Config></X>",
       {u"http"},
       {}},
      {"<PatchConfig><Config><ResourceModules>"
       "<Module name=\"ftp\"/><Module/><Module name=\"broken\"/>"
       "<Module name=\"login\"><PreAuth/></Module>"
       "</ResourceModules></Config></PatchConfig>",
       {u"LOGIN", u"http"},
       {"Unhandled configured resource module [ftp]",
        "Module configuration entry missing name attribute",
        "Failed to initialize module [broken]"}},
      {"<PatchConfig><Config><ResourceModules>"
       "<Module name=\"login\"/><module name=\"Login\"/>"
       "</ResourceModules></Config></PatchConfig>",
       {u"LOGIN", u"http"},
       {"Attempted registration of duplicate module [LOGIN]", "Failed to register module [Login]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    ResourceManager manager;
    CapturingLogger log;
    manager.SetLogger(&log);
    XmlDocument doc;
    ASSERT_TRUE(doc.Parse(c.config));
    EXPECT_TRUE(manager.ConfigureModules(&doc));
    // The first module is offered requests first.
    ASSERT_TRUE(manager.CurrentModule());
    EXPECT_TRUE(std::u16string(manager.CurrentModule()->GetName()) == c.modules[0]);
    for (const std::u16string& name : c.modules) EXPECT_TRUE(manager.FindModule(name.c_str()));
    int count = 0;
    // Asks for every name the cases use, so a module that should have been dropped, such as
    // broken, makes the sum too large.
    for (const char16_t* name : {u"http", u"login", u"broken", u"ftp"})
      count += CountModules(&manager, name);
    EXPECT_EQ(count, int(c.modules.size()));
    for (const std::string& line : c.logged)
      EXPECT_TRUE(log.Contains(line)) << line << "\n" << log.Dump();
    manager.Shutdown();
  }
  // A name of 128 bytes is too long to be one.
  ResourceManager manager;
  CapturingLogger log;
  manager.SetLogger(&log);
  XmlDocument doc;
  // An overlong name is reported just like a missing one.
  ASSERT_TRUE(doc.Parse(("<M name=\"" + std::string(128, 'h') + "\"/>").c_str()));
  EXPECT_EQ(manager.CreateModule(&doc, false), kModuleNoName);
  EXPECT_TRUE(log.Contains("Module configuration entry missing name attribute", 1));
}

// ---- routing ---------------------------------------------------------------------

TEST_F(ResourceManagerTest, RefusedRequestsMoveTheCurrentModuleOn) {
  FakeModule* login = Add(u"login");
  FakeModule* http = Add(u"http");
  login->accepts = false;
  auto* first = new ResourceRequest;
  ASSERT_TRUE(manager_.Submit(first));
  // Keeps the index of the first module offered the request, login at 0, although http at 1 took
  // it.
  EXPECT_EQ(first->firstModule, 0);
  EXPECT_EQ(manager_.CurrentModule(), http);
  auto* second = new ResourceRequest;
  ASSERT_TRUE(manager_.SubmitFront(second));
  // The refusal moved the current module on to index 1, so this request starts at http and login
  // is not asked again.
  EXPECT_EQ(second->firstModule, 1);
  EXPECT_EQ(calls_, (std::vector<std::string>{"login.Submit", "http.Submit", "http.SubmitFront"}));
  delete manager_.GetResponse(false);
  delete manager_.GetResponse(false);

  http->accepts = false;
  // A refused request stays with its caller, which is why it can live on the stack here.
  ResourceRequest refused;
  EXPECT_FALSE(manager_.Submit(&refused));
}

TEST_F(ResourceManagerTest, NoModulesRefuseEverything) {
  ResourceRequest request;
  EXPECT_FALSE(manager_.Submit(&request));
  EXPECT_FALSE(manager_.SubmitFront(&request));
  EXPECT_EQ(manager_.CurrentModule(), nullptr);
  EXPECT_EQ(manager_.GetResponse(false), nullptr);
  // With no module to object, both broadcasts count as successful.
  EXPECT_TRUE(manager_.PrePatch());
  EXPECT_TRUE(manager_.PostPatch());
}

TEST_F(ResourceManagerTest, FailedRequestsAreOfferedToTheOtherModules) {
  struct Case {
    const char* name;
    // Runs parallel to `accepts`, and its length sets how many modules are registered. The entry
    // of a refusing module is never used.
    std::vector<uint32_t> finishes;  // per module
    std::vector<bool> accepts;
    // When every module fails, the last one's status stands: a fails, b does not handle it, c has
    // no repositories, and the round ends because the next module would be a again.
    uint32_t expected;
    std::vector<std::string> calls;
  } cases[] = {
      {"one module keeps its failure", {kRequestFailed}, {true}, kRequestFailed, {"a.Submit"}},
      {"no repositories", {kRequestNoRepositories}, {true}, kRequestNoRepositories, {"a.Submit"}},
      {"unknown kind is final",
       {kRequestUnknownKind, kRequestDone},
       {true, true},
       kRequestUnknownKind,
       {"a.Submit"}},
      {"the next module satisfies it",
       {kRequestFailed, kRequestDone},
       {true, true},
       kRequestDone,
       {"a.Submit", "b.SubmitFront"}},
      {"every module fails",
       {kRequestFailed, kRequestNotHandled, kRequestNoRepositories},
       {true, true, true},
       kRequestNoRepositories,
       {"a.Submit", "b.SubmitFront", "c.SubmitFront"}},
      // The login module refuses, http fails: the module after http is the
      // one the request was first offered to.
      {"refused then failed",
       {kRequestDone, kRequestFailed},
       {false, true},
       kRequestFailed,
       {"a.Submit", "b.Submit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> calls;
    ResourceManager manager;
    const char16_t* names[] = {u"a", u"b", u"c"};
    for (size_t i = 0; i < c.finishes.size(); ++i) {
      auto* module = new FakeModule(names[i], &calls);
      module->finishWith = c.finishes[i];
      module->accepts = c.accepts[i];
      ASSERT_EQ(manager.RegisterModule(module), kModuleCreated);
    }
    auto* request = new ResourceRequest;
    ASSERT_TRUE(manager.Submit(request));
    // One call that does not block covers the whole round, since each fake answers within its
    // SubmitFront.
    ResourceRequest* back = manager.GetResponse(false);
    ASSERT_EQ(back, request);
    EXPECT_EQ(back->status, c.expected);
    EXPECT_EQ(calls, c.calls);
    // The request must come back once only, with no copy of its pointer left in the queue.
    EXPECT_EQ(manager.GetResponse(false), nullptr);
    delete back;
    manager.Shutdown();
  }
}

// A request whose first module is not in the list (pushed by a module on
// its own) comes back after one round instead of circling.
TEST_F(ResourceManagerTest, AStrayResponseDoesNotCircle) {
  FakeModule* a = Add(u"a");
  FakeModule* b = Add(u"b");
  // Neither module may succeed, or the request would come back for that reason and prove nothing
  // about the round.
  a->finishWith = b->finishWith = kRequestFailed;
  auto* request = new ResourceRequest;
  // With two modules the indexes are 0 and 1, so comparing with 7 can never end the round.
  request->firstModule = 7;
  request->status = kRequestFailed;
  // Goes straight onto the response queue, past Submit, which would have set the index.
  a->queue_->PushBack(request);
  ResourceRequest* back = manager_.GetResponse(false);
  ASSERT_EQ(back, request);
  EXPECT_EQ(back->status, kRequestFailed);
  delete back;
}

TEST_F(ResourceManagerTest, AbortAllDropsResponsesAndRestoresTheBudget) {
  FakeModule* a = Add(u"a");
  Add(u"b");
  // The manager itself is the limiter its modules are given.
  EXPECT_EQ(a->limiter_, &manager_);
  manager_.SetLimit(1000);
  ASSERT_TRUE(manager_.Reserve(300));
  // Takes more than the 700 left without waiting, which brings the balance to 1000 - 1200 = -200.
  manager_.ForceReserve(900);
  for (int i = 0; i < 3; ++i) {
    auto* request = new ResourceRequest;
    // The buffer belongs to the request and is destroyed with it when the abort drops the
    // response.
    request->data = new DataIO::DataMemoryBuffer(int64_t(10));
    ASSERT_TRUE(manager_.Submit(request));
  }
  calls_.clear();
  manager_.AbortAll();
  EXPECT_EQ(manager_.GetResponse(false), nullptr);
  EXPECT_EQ(manager_.GetAvailable(), 1000);
  EXPECT_EQ(manager_.GetReservations(), 0u);
  // Every module is stopped before the first one resumes.
  EXPECT_EQ(calls_, (std::vector<std::string>{"a.Abort", "b.Abort", "a.Resume", "b.Resume"}));
}

TEST_F(ResourceManagerTest, BroadcastsReachEveryModuleInOrder) {
  FakeModule* a = Add(u"a");
  Add(u"b");
  FakeModule* c = Add(u"c");
  manager_.SetRepositories(RepositoryList{WideString(u"http://x/")});
  manager_.ClearRepositories();
  manager_.HandleUIResponse(nullptr);
  manager_.SetVariables(nullptr);
  EXPECT_EQ(calls_, (std::vector<std::string>{
                        "a.SetRepositories", "b.SetRepositories", "c.SetRepositories",
                        "a.ClearRepositories", "b.ClearRepositories", "c.ClearRepositories",
                        "a.HandleUIResponse", "b.HandleUIResponse", "c.HandleUIResponse",
                        "a.SetVariables", "b.SetVariables", "c.SetVariables"}));
  calls_.clear();
  // The last module's refusal fails the broadcast after all three were asked. Once a refuses as
  // well, the round stops there, which adds the single fourth entry below.
  c->prePatch = false;
  EXPECT_FALSE(manager_.PrePatch());
  a->prePatch = false;
  EXPECT_FALSE(manager_.PrePatch());
  EXPECT_EQ(calls_,
            (std::vector<std::string>{"a.PrePatch", "b.PrePatch", "c.PrePatch", "a.PrePatch"}));
  // The fakes offer no notifier, so nobody receives the event.
  EXPECT_FALSE(manager_.NotifyEvent(1, u""));
  calls_.clear();
  // Shutdown aborts and resumes all modules before it cleans up the first, and then forgets them,
  // so `a` and `c` must not be used after this.
  manager_.Shutdown();
  EXPECT_EQ(calls_,
            (std::vector<std::string>{"a.Abort", "b.Abort", "c.Abort", "a.Resume", "b.Resume",
                                      "c.Resume", "a.Cleanup", "b.Cleanup", "c.Cleanup"}));
  EXPECT_EQ(manager_.FindModule(u"a"), nullptr);
}

}  // namespace
}  // namespace ResourceSystem
