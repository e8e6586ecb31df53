// The login module end to end: its configuration from "patch.yav", the
// credentials prompts through the status sink, the outcome of each attempt,
// the account's properties as variables, the launch arguments and a
// shutdown in the middle of a prompt.
#include "login/login_module.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/patch_engine.h"
#include "engine/resource/module_factory.h"
#include "engine/variable_store.h"
#include "foundation/memory_buffer.h"
#include "foundation/xml_document.h"
#include "tests/support/capturing_logger.h"
#include "tests/support/login_config_text.h"
#include "tests/support/login_test_server.h"
#include "tests/support/scoped_current_dir.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wait_until.h"

namespace {

using testing_support::LoginTestAccount;
using testing_support::LoginTestServer;
using testing_support::WaitUntil;

std::vector<uint8_t> Credentials(const std::string& name, const std::string& password) {
  std::vector<uint8_t> out;
  for (const std::string* text : {&name, &password}) {
    const uint32_t n = static_cast<uint32_t>(text->size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    out.insert(out.end(), text->begin(), text->end());
  }
  return out;
}

struct Report {
  PatchStatus status;
  uint64_t mask;
};

// Records every report; answers each credentials prompt from a thread of
// its own (as the application's main thread would) with the next scripted
// answer, or not at all once the script is used up.
class PromptingSink : public PatchClient::iPatchStatusSink {
 public:
  ~PromptingSink() override { JoinAll(); }
  void updateStatus(const PatchStatus& status, uint64_t mask) override {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back({status, mask});
    if ((mask & PatchClient::kFieldCredentialsNeeded) == 0 || !status.credentialsNeeded) return;
    ++prompts_;
    if (next_ >= answers_.size() || module_ == nullptr) return;
    std::vector<uint8_t> answer = answers_[next_++];
    ResourceSystem::LoginModule* module = module_;
    threads_.emplace_back([module, answer] {
      DataIO::DataMemoryBuffer buffer(const_cast<uint8_t*>(answer.data()),
                                      static_cast<int64_t>(answer.size()));
      module->HandleUIResponse(&buffer);
    });
  }
  uint32_t addItem(const WideString&, uint64_t) override { return 0; }
  void updateItem(uint32_t, uint64_t) override {}
  void removeItem(uint32_t) override {}
  void stageStarted(const char16_t*) override {}
  void stageCompleted(const char16_t*) override {}

  void Script(ResourceSystem::LoginModule* module, std::vector<std::vector<uint8_t>> answers) {
    std::lock_guard<std::mutex> lock(mutex_);
    module_ = module;
    answers_ = std::move(answers);
    next_ = 0;
  }
  std::vector<Report> Reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  // The error codes shown with each prompt, in order.
  std::vector<int32_t> PromptErrors() {
    std::vector<int32_t> out;
    for (const Report& r : Reports()) {
      if (r.mask == 0x402 && r.status.credentialsNeeded) out.push_back(r.status.errorCode);
    }
    return out;
  }
  int Prompts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return prompts_;
  }
  void JoinAll() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
  }

 private:
  std::mutex mutex_;
  std::vector<Report> reports_;
  std::vector<std::vector<uint8_t>> answers_;
  size_t next_ = 0;
  int prompts_ = 0;
  ResourceSystem::LoginModule* module_ = nullptr;
  std::vector<std::thread> threads_;
};

class LoginModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LoginTestAccount good;
    good.password = "right";
    good.accountName = "Hero of Ages";
    good.token = "TOKEN-42";
    server_.AddAccount("hero", good);
    LoginTestAccount terminated;
    terminated.password = "pw";
    terminated.error = 14;
    server_.AddAccount("gone", terminated);
    LoginTestAccount tokenless;
    tokenless.password = "pw";
    tokenless.accountName = "No Token";
    server_.AddAccount("notoken", tokenless);
    server_.SetProperties({{7, 3}, {300, 4000000000u}});
    WritePatchYav(testing_support::LoginConfigXml({{server_.port()}}));
  }
  void TearDown() override {
    if (module_ != nullptr) {
      module_->Cleanup();
      sink_.JoinAll();
      module_.reset();
    }
    LoginService::SetThreaded(false);
  }
  void WritePatchYav(const std::string& text) {
    ASSERT_TRUE(testing_support::WriteLoginConfigPack("patch.yav", text));
  }
  // Creates and initializes the module on a "Module" element, with or
  // without its PreAuth child.
  void Start(bool preAuth) {
    module_.reset(new ResourceSystem::LoginModule());
    module_->SetLogger(&logger_);
    module_->SetUI(&sink_, ~uint64_t(0));
    module_->SetVariables(&variables_);
    XmlDocument document;
    ASSERT_TRUE(document.Parse(preAuth
                                   ? "<Config><Module name=\"login\"><PreAuth/></Module></Config>"
                                   : "<Config><Module name=\"login\"/></Config>"));
    ASSERT_TRUE(document.ToPath("Module"));
    ASSERT_TRUE(module_->Initialize(&document));
  }
  // PrePatch on a thread of its own, as the engine runs it; false when it
  // did not return within the time.
  bool RunPrePatch(bool* result) {
    std::atomic<bool> finished{false};
    std::thread engine([&] {
      *result = module_->PrePatch();
      finished = true;
    });
    const bool ok = WaitUntil([&] { return finished.load(); }, 15000);
    if (!ok) module_->Cleanup();
    engine.join();
    return ok;
  }

  testing_support::ScratchDir scratch_;
  testing_support::ScopedCurrentDir inScratch_{scratch_.path()};
  testing_support::CapturingLogger logger_{5};
  LoginTestServer server_;
  PromptingSink sink_;
  PatchClient::VariableStore variables_;
  std::unique_ptr<ResourceSystem::LoginModule> module_;
};

TEST_F(LoginModuleTest, WithoutPreAuthNothingIsAskedOrAdded) {
  Start(false);
  bool result = false;
  ASSERT_TRUE(RunPrePatch(&result));
  EXPECT_TRUE(result);
  EXPECT_EQ(sink_.Prompts(), 0);
  ResourceSystem::LaunchArguments arguments;
  module_->AddLaunchArguments(&arguments);
  EXPECT_TRUE(arguments.empty());
}

TEST_F(LoginModuleTest, TerminatedAccountShowsItsErrorWithTheNextPrompt) {
  Start(true);
  sink_.Script(module_.get(), {Credentials("gone", "pw"), Credentials("hero", "right")});
  bool result = false;
  ASSERT_TRUE(RunPrePatch(&result));
  EXPECT_TRUE(result) << logger_.Dump();
  EXPECT_EQ(sink_.PromptErrors(), (std::vector<int32_t>{0, 20}));
  EXPECT_TRUE(logger_.Contains("Authentication failed: Account Terminated."));
  EXPECT_EQ(variables_.get(u"account.property.index.7"), WideString(u"3"));
  EXPECT_EQ(variables_.get(u"account.property.index.300"), WideString(u"4000000000"));

  ResourceSystem::LaunchArguments arguments;
  arguments[WideString(u"--authtoken")] = WideString(u"kept");
  module_->AddLaunchArguments(&arguments);
  // "Hero of Ages" in standard base64 with padding; a name already given
  // stays as it is.
  EXPECT_EQ(arguments[WideString(u"--acctname")], WideString(u"SGVybyBvZiBBZ2Vz"));
  EXPECT_EQ(arguments[WideString(u"--authtoken")], WideString(u"kept"));
  ResourceSystem::LaunchArguments fresh;
  module_->AddLaunchArguments(&fresh);
  EXPECT_EQ(fresh[WideString(u"--authtoken")], WideString(u"TOKEN-42"));

  // A later main patch does not ask again.
  ASSERT_TRUE(RunPrePatch(&result));
  EXPECT_TRUE(result);
  EXPECT_EQ(sink_.Prompts(), 2);
  EXPECT_FALSE(logger_.Contains("right"));
  EXPECT_FALSE(logger_.Contains("TOKEN-42"));
}

TEST_F(LoginModuleTest, ThreeFailedAttemptsEndInError19) {
  Start(true);
  sink_.Script(module_.get(),
               {Credentials("hero", "wrong"), Credentials("x", "y"), Credentials("hero", "")});
  bool result = true;
  ASSERT_TRUE(RunPrePatch(&result));
  EXPECT_FALSE(result);
  EXPECT_EQ(sink_.Prompts(), 3);
  EXPECT_EQ(logger_.Count("Authentication failed, retrying..."), 3);
  const std::vector<Report> reports = sink_.Reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().mask, 0x3u);
  EXPECT_EQ(reports.back().status.state, PatchClient::kStateError);
  EXPECT_EQ(reports.back().status.errorCode, 19);
  ResourceSystem::LaunchArguments arguments;
  module_->AddLaunchArguments(&arguments);
  EXPECT_TRUE(arguments.empty());
}

TEST_F(LoginModuleTest, AServerThatClosesAfterARejectionCostsNoAttempt) {
  server_.SetCloseAfterRejection(true);
  Start(true);
  sink_.Script(module_.get(), {Credentials("hero", "wrong"), Credentials("hero", "right")});
  bool result = false;
  ASSERT_TRUE(RunPrePatch(&result));
  EXPECT_TRUE(result) << logger_.Dump();
  EXPECT_EQ(sink_.Prompts(), 2);
  EXPECT_EQ(logger_.Count("Authentication failed, retrying..."), 1);
  EXPECT_EQ(server_.ConnectionCount(), 2);
}

TEST_F(LoginModuleTest, SuccessWithoutATokenCountsAsAFailedAttempt) {
  Start(true);
  sink_.Script(module_.get(), {Credentials("notoken", "pw")});
  bool result = true;
  std::atomic<bool> finished{false};
  std::thread engine([&] {
    result = module_->PrePatch();
    finished = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return sink_.Prompts() == 2; }));
  EXPECT_TRUE(logger_.Contains("Authentication failed, retrying..."));
  module_->Cleanup();
  EXPECT_TRUE(WaitUntil([&] { return finished.load(); }));
  engine.join();
  EXPECT_FALSE(result);
  ResourceSystem::LaunchArguments arguments;
  module_->AddLaunchArguments(&arguments);
  EXPECT_TRUE(arguments.empty());
}

TEST_F(LoginModuleTest, CleanupEndsAPromptNobodyAnswers) {
  Start(true);
  bool result = true;
  std::atomic<bool> finished{false};
  std::thread engine([&] {
    result = module_->PrePatch();
    finished = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return sink_.Prompts() == 1; }));
  module_->Cleanup();
  EXPECT_TRUE(WaitUntil([&] { return finished.load(); }));
  engine.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(logger_.Contains("Authentication aborted due to shutdown."));
  EXPECT_FALSE(logger_.Contains("Failed to shut down Login Module processing thread"));
}

// A quit must end what PrePatch waits for: the player's answer, or the
// answer of a login server that accepted the request and keeps silent.
TEST_F(LoginModuleTest, AbortEndsThePromptAndTheWaitForTheServer) {
  struct Case {
    const char* name;
    bool answer;  // the player answers; the server never does
  } cases[] = {{"prompt nobody answers", false}, {"silent server", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetSilent(3, c.answer);
    const auto authenticates = [&] {
      int n = 0;
      for (const testing_support::LoginTestRequest& r : server_.Requests()) n += r.messageId == 3;
      return n;
    };
    const int sent = authenticates();
    const int aborted = logger_.Count("Authentication aborted due to shutdown.");
    const int asked = sink_.Prompts();
    Start(true);
    sink_.Script(module_.get(),
                 c.answer ? std::vector<std::vector<uint8_t>>{Credentials("hero", "right")}
                          : std::vector<std::vector<uint8_t>>{});
    bool result = true;
    std::atomic<bool> finished{false};
    std::thread engine([&] {
      result = module_->PrePatch();
      finished = true;
    });
    if (c.answer) {
      EXPECT_TRUE(WaitUntil([&] { return authenticates() == sent + 1; }));
    } else {
      EXPECT_TRUE(WaitUntil([&] { return sink_.Prompts() == asked + 1; }));
    }
    // Not ended by itself: the login library's time-out is 30 s away.
    EXPECT_FALSE(WaitUntil([&] { return finished.load(); }, 200));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(module_->AbortAllRequests());
    const bool ended = WaitUntil([&] { return finished.load(); }, 5000);
    EXPECT_TRUE(ended);
    if (!ended) module_->Cleanup();
    engine.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_FALSE(result);
    EXPECT_EQ(logger_.Count("Authentication aborted due to shutdown."), aborted + 1)
        << logger_.Dump();
    // No error shown for a quit, and no account for the launch.
    for (const Report& r : sink_.Reports()) EXPECT_NE(r.status.state, PatchClient::kStateError);
    ResourceSystem::LaunchArguments arguments;
    module_->AddLaunchArguments(&arguments);
    EXPECT_TRUE(arguments.empty());

    // Until the requests are resumed, a new PrePatch gives up at once;
    // afterwards it asks again (the library still holds the request the
    // silent server never answered, and refuses a second one).
    const int prompts = sink_.Prompts();
    EXPECT_FALSE(module_->PrePatch());
    EXPECT_EQ(sink_.Prompts(), prompts);
    server_.SetSilent(3, false);
    EXPECT_TRUE(module_->ResumeRequests());
    if (!c.answer) {
      sink_.Script(module_.get(), {Credentials("hero", "right")});
      ASSERT_TRUE(RunPrePatch(&result));
      EXPECT_TRUE(result) << logger_.Dump();
      EXPECT_EQ(sink_.Prompts(), prompts + 1);
    }
    TearDown();
  }
}

// The engine's abort reaches the module: a quit during the prompt ends the
// engine thread within abort's wait, and the engine can then go.
TEST_F(LoginModuleTest, EngineAbortDuringThePromptEndsTheRun) {
  // A name of its own: the registration of "login" is another test's
  // subject, in the same process on Windows.
  ResourceSystem::RegisterModuleFactory(u"quitting login", &ResourceSystem::CreateLoginModule);
  scratch_.WriteFile(
      "patch.cfg",
      "<PatchConfig><Config><ResourceModules><Module name=\"quitting login\"><PreAuth/>"
      "</Module></ResourceModules></Config></PatchConfig>");
  PatchClient::VariableStore variables;
  PatchClient::PatchClient* engine = new PatchClient::PatchClient();
  engine->setProgramPath(WideString(scratch_.Path("Trelvan.bin").c_str()));
  engine->setStatusSink(&sink_);
  engine->setLogger(&logger_);
  engine->setVariables(&variables);
  ASSERT_TRUE(engine->initialize()) << logger_.Dump();
  ResourceSystem::iModule* login = engine->resources().FindModule(u"login");
  ASSERT_NE(login, nullptr);
  ASSERT_TRUE(engine->startMainPatch());
  ASSERT_TRUE(WaitUntil([&] { return sink_.Prompts() == 1; }));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(engine->abort());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(engine->isRunning());
  std::atomic<bool> gone{false};
  std::thread owner([&] {
    delete engine;
    gone = true;
  });
  if (!WaitUntil([&] { return gone.load(); }, 15000)) {
    ADD_FAILURE() << "the engine cannot be deleted";
    // What the engine's shut-down would have done, had it come first.
    login->Cleanup();
  }
  owner.join();
  EXPECT_TRUE(logger_.Contains("Authentication aborted due to shutdown.")) << logger_.Dump();
}

TEST(LoginModuleSetupTest, MissingConfigurationFailsInitialize) {
  testing_support::ScratchDir scratch;
  testing_support::ScopedCurrentDir inScratch(scratch.path());
  testing_support::CapturingLogger logger(5);
  ResourceSystem::LoginModule module;
  module.SetLogger(&logger);
  XmlDocument document;
  ASSERT_TRUE(document.Parse("<Config><Module name=\"login\"><PreAuth/></Module></Config>"));
  ASSERT_TRUE(document.ToPath("Module"));
  EXPECT_FALSE(module.Initialize(&document));
  EXPECT_TRUE(logger.Contains("Failed to read login module config."));
}

}  // namespace

namespace {

TEST(LoginModuleFactoryTest, RegistrationPutsLoginIntoTheModuleTable) {
  ASSERT_TRUE(ResourceSystem::RegisterLoginModule());
  EXPECT_FALSE(ResourceSystem::RegisterLoginModule());
  ResourceSystem::ModuleFactory factory = ResourceSystem::FindModuleFactory(u"Login");
  ASSERT_NE(factory, nullptr);
  std::unique_ptr<ResourceSystem::iModule> module(factory());
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(WideString(module->GetName()), WideString(u"LOGIN"));
  EXPECT_EQ(module->GetEventNotifier(), nullptr);
}

}  // namespace
