/*
 * Drives PatchController through runs against fakes of the patch engine, the UI, the clock and
 * process starts. A test scripts the fake engine's hooks (self patch start, product patch start,
 * resume), which report states back into the controller, then calls run(), which blocks until a
 * quit or an exit, and compares the recorded UI lines, engine calls, log and stored config with
 * what is expected. The engine and the process arguments must be in place before run(). Where a
 * test makes its own engine, the controller has to be reset before that engine leaves scope.
 * Threads are added where something must happen while run() is blocking.
 */
#include "app/patch_controller.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/command_line.h"
#include "app/string_keys.h"
#include "tests/support/capturing_logger.h"
#include "app/transgaming_helper.h"
#include "tests/support/fake_cider_layer.h"
#include "tests/support/fake_patch_client.h"
#include "tests/support/fake_time_source.h"
#include "tests/support/recording_processes.h"
#include "tests/support/recording_ui.h"
#include "tests/support/scoped_current_dir.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/utf16_text.h"
#include "tests/support/wait_until.h"
#include "tests/support/wide_string_printer.h"

namespace Trelvan {
namespace {

using testing_support::FakePatchClient;
using testing_support::FakeTimeSource;
using testing_support::RecordingProcesses;
using testing_support::RecordingUI;
using testing_support::ScopedTimeSource;
using testing_support::WaitUntil;
using Strings = std::vector<std::string>;

// Every key's text is its name without "STR_", except the formats.
std::u16string TableText() {
  // Builds the table in its file form, one "name, tab, text, CR LF" row per key. Because a text is
  // its own key, an expected box can be read straight off: STR_SELFPATCH_FAIL shows as
  // "SELFPATCH_FAIL".
  std::u16string text;
  // Starts at 1, so the entry at index 0 gets no row.
  for (int i = 1; i < kStringKeyCount; ++i) {
    const std::u16string name = kStringKeys[i].name;
    std::u16string value = name.substr(4);
    if (name == u"STR_STAT_RESTART_pD") value = u"restart in %d";
    if (name == u"STR_ACCOUNT_CLOSED_URL") value = u"https://acct.test/closed?a=%ls";
    // Takes two strings, the file and the detail number as text, so the order of the arguments
    // shows in the result: "cannot get f (4294967295 failed)".
    if (name == u"STR_ERR_FILE_RETRIEVE_FAILED") value = u"cannot get %ls (%ls failed)";
    // The unit texts carry their own leading space, which is where the blank in "0 B" or "20 KB"
    // comes from.
    if (name == u"STR_BYTE") value = u" B";
    if (name == u"STR_KILOBYTE") value = u" KB";
    if (name == u"STR_MEGABYTE") value = u" MB";
    if (name == u"STR_GIGABYTE") value = u" GB";
    if (name == u"STR_TERABYTE") value = u" TB";
    text += name + u"\t" + value + u"\r\n";
  }
  return text;
}

// Holds everything a controller needs for a run. The order of the members matters, since later
// ones use earlier ones and are destroyed before them.
class PatchControllerTest : public ::testing::Test {
 protected:
  // The table goes through the real parser as UTF-16 bytes with a leading mark. Only one argument
  // is counted here although the array has two, so "tok" does not reach the controller unless a
  // test sets the arguments again.
  PatchControllerTest() : here_(dir_.path()), clock_installed_(&clock_) {
    const std::string table = testing_support::Utf16Le(testing_support::WithMark(TableText()));
    strings_.parse(reinterpret_cast<const uint8_t*>(table.data()),
                   static_cast<int64_t>(table.size()));
    FakePatchClient::Install(&engine_);
    const char* arguments[] = {"/game/Trelvan", "tok"};
    setProcessArguments(1, arguments);
  }
  // This body runs before any member is destroyed, so the factory stops handing out engine_ while
  // engine_ still exists.
  ~PatchControllerTest() override {
    FakePatchClient::Install(nullptr);
    setProcessArguments(0, nullptr);
  }

  // Writes "patch_user.xml" with `body` below its root and loads it.
  void userConfig(const std::string& body) {
    dir_.WriteFile("patch_user.xml", "<UserConfig>" + body + "</UserConfig>");
    // A failed ASSERT in a helper marks the test as failed but leaves only the helper; the calling
    // test goes on.
    ASSERT_TRUE(config_.loadUserConfig());
  }

  // The fixture owns the result; the pointer is good until the next make() or controller_.reset().
  // The environment is set here, before run(), and a test that needs another one calls
  // setEnvironment() again afterwards.
  PatchController* make() {
    // reset() receives an already built controller, so the old one is destroyed only after the new
    // one has been constructed.
    controller_.reset(new PatchController(&ui_, &log_));
    PatchController::Environment environment;
    environment.config = &config_;
    environment.strings = &strings_;
    environment.noCider = true;
    environment.createEngine = &FakePatchClient::Factory;
    controller_->setEnvironment(environment);
    return controller_.get();
  }

  // Runs a controller whose self patch completes at once; `main` is what the
  // product patch reports on its start.
  void runThroughSelfPatch(std::function<void()> main) {
    engine_.onStartSelfPatch = [this] { engine_.report(PatchClient::kStateComplete); };
    // An empty function is fine when the product patch is expected not to start.
    engine_.onStartMainPatch = std::move(main);
    make()->run();
  }

  // Each recorded box reads "box title|text|number", in the order shown.
  Strings boxes() { return ui_.lines("box "); }

  testing_support::ScratchDir dir_;
  // Needs the path of dir_, so it must stay declared after it. Relative names such as
  // "patch_user.xml" then resolve inside the scratch directory.
  testing_support::ScopedCurrentDir here_;
  FakeTimeSource clock_;
  ScopedTimeSource clock_installed_;
  StringTable strings_;
  PatcherConfig config_;
  RecordingUI ui_;
  FakePatchClient engine_;
  testing_support::CapturingLogger log_;
  RecordingProcesses processes_;
  // Declared last and so destroyed first, while the UI, the log, the config, the strings and the
  // engine it was given still exist.
  std::unique_ptr<PatchController> controller_;
};

// The names are stored in one letter case and read back in another, so lookups must ignore case.
// Of the two module options, only the one for HTTP may show up as module.http: 7, not 9.
TEST_F(PatchControllerTest, VariablesBeforeTheSelfPatch) {
  userConfig(
      "<Variables><var name=\"User.Prefs.Language\" value=\"klingon\"/>"
      "<var name=\"a.b\" value=\"user\"/></Variables><ResourceSystem>"
      "<ModuleOption module=\"HTTP\" option=\"userandomnumberpostfix\" value=\"7\"/>"
      "<ModuleOption module=\"login\" option=\"UseRandomNumberPostfix\" value=\"9\"/>"
      "</ResourceSystem>");
  std::string seen;
  // Reading inside the start hook shows that the variables are already set when the self patch
  // begins, not merely at some point in the run.
  engine_.onStartSelfPatch = [this, &seen] {
    PatchClient::iVariableStore* v = engine_.variables();
    seen = FormatNarrow("%ls|%ls|%ls|%ls|%ls|%ls", v->get(u"system.os.name"),
                        v->get(u"system.environment.name"), v->get(u"user.prefs.language"),
                        v->get(u"A.B"), v->get(u"module.http.UseRandomNumberPostFix"),
                        v->get(u"client.setting.fullfilecheck"));
    engine_.report(PatchClient::kStateComplete);
  };
  PatchController* controller = make();
  // With this set, a completed self patch ends the run instead of leading on to the product patch.
  controller->setSelfPatchOnly(true);
  controller->run();
  EXPECT_EQ(seen, "win32|win32|klingon|user|7|1");
  EXPECT_TRUE(log_.Contains("Running under self-patch only directive. Exiting on completion.", 3));
  EXPECT_FALSE(engine_.called("startMainPatch"));
  EXPECT_TRUE(engine_.destroyed());
  EXPECT_EQ(ui_.controller(), nullptr);  // the library no longer sees us
  EXPECT_EQ(ui_.settings(), nullptr);
}

// The start goes window, engine, self patch. Without a window no engine is asked for and no box is
// shown; when the self patch fails to start, the engine already made must still be destroyed.
TEST_F(PatchControllerTest, FailedStartEndsTheRun) {
  struct Case {
    const char* name;
    bool window;
    bool engine;
    bool selfPatch;
    const char* box;  // null: none
  } cases[] = {
      {"no window", false, true, true, nullptr},
      {"no engine", true, false, true,
       "box Initialization Failed|Patch client initialization failed.|0"},
      {"no self patch", true, true, false, "box PATCH_FAILURE|SELFPATCH_FAIL|0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui_.clear();
    FakePatchClient engine;
    engine.startSelfPatchResult = c.selfPatch;
    // Installing null makes the factory come back without an engine.
    FakePatchClient::Install(c.engine ? &engine : nullptr);
    ui_.giveMainWindow = c.window;
    make()->run();
    EXPECT_EQ(boxes(), c.box ? Strings{c.box} : Strings{});
    EXPECT_EQ(engine.called("create"), c.window && c.engine);
    EXPECT_EQ(engine.destroyed(), c.window && c.engine);
    // The controller goes before this round's engine leaves scope.
    controller_.reset();
  }
  // Checked after the loop because log_ gathers the lines of all rounds; only ui_ is cleared in
  // between.
  EXPECT_TRUE(log_.Contains("Failed to initialize patch client library.", 0));
  EXPECT_TRUE(log_.Contains("Self patch failed!", 0));
}

// "exit" ends the run after the product patch without a launch. "play" asks the engine to launch;
// the fake's launch does not succeed, hence the box.
TEST_F(PatchControllerTest, CompletionActions) {
  struct Case {
    const char* action;
    bool launched;
    Strings boxes;
  } cases[] = {
      {"exit", false, {}},
      {"play", true, {"box PATCH_FAILURE|ERR_LAUNCHPROG_LAUNCH_FAILED|2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    ui_.clear();
    FakePatchClient engine;
    FakePatchClient::Install(&engine);
    userConfig(std::string("<Completion action=\"") + c.action + "\"/>");
    engine.onStartSelfPatch = [&engine] { engine.report(PatchClient::kStateComplete); };
    engine.onStartMainPatch = [&engine] { engine.report(PatchClient::kStateComplete); };
    make()->run();
    EXPECT_TRUE(engine.called("startMainPatch"));
    EXPECT_EQ(engine.called("launch"), c.launched);
    if (c.launched) {
      // The arguments passed on are those counted in the fixture's constructor: one, so "tok" is
      // absent.
      EXPECT_EQ(engine.lastArguments(), Strings{"/game/Trelvan"});
    }
    EXPECT_EQ(boxes(), c.boxes);
    // The product patch completes at once here, so mode 2, which ProgressDisplay sees during its
    // snapshots, does not occur.
    EXPECT_EQ(ui_.lines("main.setMode"),
              (Strings{"main.setMode 0", "main.setMode 1", "main.setMode 3"}));
    EXPECT_EQ(ui_.lines("main.productComplete").size(), 1u);
    controller_.reset();
  }
}

TEST_F(PatchControllerTest, WaitKeepsTheWindowUntilQuit) {
  userConfig("<Completion action=\"wait\"/>");
  // run() blocks the test's own thread, so the cancel has to come from a second one. It waits for
  // productComplete first; a cancel before that would not show that "wait" keeps the window open.
  std::thread player([this] {
    ASSERT_TRUE(WaitUntil([this] { return !ui_.lines("main.productComplete").empty(); }));
    ui_.mainListener()->onCancel();
  });
  // Returns only once the other thread has cancelled, which makes the join that follows short.
  runThroughSelfPatch([this] { engine_.report(PatchClient::kStateComplete); });
  player.join();
  EXPECT_FALSE(engine_.called("launch"));
  EXPECT_TRUE(engine_.called("abort"));
  EXPECT_TRUE(boxes().empty());
}

TEST_F(PatchControllerTest, NoProductAndNoListKeepsWaitingForQuit) {
  engine_.mainProduct = false;
  engine_.productList = false;
  // The box alone does not end the run. The thread waits until it has been shown and then cancels,
  // otherwise run() would go on waiting.
  std::thread player([this] {
    ASSERT_TRUE(WaitUntil([this] { return !ui_.lines("box ").empty(); }));
    ui_.mainListener()->onCancel();
  });
  runThroughSelfPatch(nullptr);
  player.join();
  EXPECT_EQ(boxes(), Strings{"box PATCH_FAILURE|NO_PROD_LIST|0"});
  EXPECT_FALSE(engine_.called("startMainPatch"));
  EXPECT_TRUE(log_.Contains("No product configured. No product list available. Failing patch.", 0));
}

TEST_F(PatchControllerTest, RequestPatchRestartsARunOrStartsANewOne) {
  // Idle after a completed product patch ("wait"): the library's request
  // starts the product patch again, on the main thread.
  std::atomic<int> mainPatches{0};
  std::thread library([this, &mainPatches] {
    ASSERT_TRUE(WaitUntil([this] { return !ui_.lines("main.productComplete").empty(); }));
    EXPECT_TRUE(ui_.controller()->requestPatch());
    // requestPatch() only asks for the start; the hook runs later on the thread inside run(). The
    // counter is therefore atomic and polled here instead of being compared at once.
    ASSERT_TRUE(WaitUntil([&mainPatches] { return mainPatches == 2; }));
    // From here the engine counts as running, so the request goes to the engine's requestRestart
    // and its answer, false, comes back to the caller. No third start follows: the count stays at
    // 2.
    engine_.running = true;
    engine_.requestRestartResult = false;
    EXPECT_FALSE(ui_.controller()->requestPatch());
    ui_.mainListener()->onCancel();
  });
  runThroughSelfPatch([this, &mainPatches] {
    ++mainPatches;
    // Only the first product patch completes. The second reports nothing and so stays under way,
    // which is the situation the refused request needs.
    if (mainPatches == 1) engine_.report(PatchClient::kStateComplete);
  });
  library.join();
  EXPECT_EQ(mainPatches, 2);
  EXPECT_EQ(ui_.lines("main.beginProductPatch").size(), 2u);
  EXPECT_TRUE(engine_.called("requestRestart"));
}

// The library's own thread keeps calling in through the start, the run and
// the shut-down.
TEST_F(PatchControllerTest, LibraryCallsThroughTheWholeRun) {
  userConfig(
      "<Completion action=\"wait\"/><Variables><var name=\"Gfx.Mode\" value=\"3\"/></Variables>");
  PatchController* controller = make();
  std::atomic<bool> done{false};
  // Starts before run(), so the first calls may find no variable store yet.
  std::thread library([controller, &done] {
    for (int i = 0; !done; ++i) {
      controller->onSettingChanged("Gfx.Mode");
      controller->requestPatch();
      // Ends the run, as "wait" would otherwise keep it open for good. The fiftieth turn may be
      // reached before run() has even begun, so an early quit request must not get lost.
      if (i == 50) controller->requestQuit();
    }
  });
  engine_.onStartSelfPatch = [this] { engine_.report(PatchClient::kStateComplete); };
  engine_.onStartMainPatch = [this] { engine_.report(PatchClient::kStateComplete); };
  controller->run();
  // Set only after run() has returned, so the calls go on through the shut-down and beyond it.
  done = true;
  library.join();
  EXPECT_TRUE(engine_.destroyed());
  // A call that finds no store must not be taken as "the setting was removed": the configured 3
  // has to survive.
  EXPECT_EQ(config_.getUserVariables().at(WideString(u"Gfx.Mode")), u"3");
}

// A library thread may call in at any moment of the shut-down: once it has
// begun, a call is refused and changes nothing, however much of the
// controller is still there.
TEST_F(PatchControllerTest, LibraryCallsDuringTheShutDownAreRefused) {
  userConfig("<Variables><var name=\"Gfx.Mode\" value=\"3\"/></Variables>");
  PatchController* controller = make();
  int calls = 0;
  // Both start as true, so that a false at the end can only come from the calls having been made
  // and refused.
  bool patch = true;
  bool saved = true;
  ui_.onSetController = [&](IUIController* set) {
    // The UI gets the controller at the start and null at the shut-down; only the latter is of
    // interest.
    if (set != nullptr) return;
    ++calls;
    // The calls come from another thread that is joined right here, in the middle of the
    // shut-down. If the controller held a lock across setController(nullptr) that these calls
    // need, the join would never return.
    std::thread library([&] {
      // The store may already be withdrawn from the UI. If it is still there, 5 is written to it,
      // yet the refused onSettingChanged must keep that out of the config, which stays at 3.
      if (ui_.settings() != nullptr) ui_.settings()->setValue("Gfx.Mode", "5");
      patch = controller->requestPatch();
      saved = controller->onSettingChanged("Gfx.Mode");
    });
    library.join();
  };
  engine_.onStartSelfPatch = [this] { controller_->requestQuit(); };
  controller->run();
  // The hook refers to locals of this test, while the controller lives on until the fixture is
  // destroyed; it must not be called after they are gone.
  ui_.onSetController = nullptr;
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(patch);
  EXPECT_FALSE(saved);
  EXPECT_EQ(config_.getUserVariables().at(WideString(u"Gfx.Mode")), u"3");
  EXPECT_FALSE(engine_.called("startMainPatch"));
}

// Both events are queued before either is handled. The quit comes first, so the error behind it
// must not bring up a box.
TEST_F(PatchControllerTest, EventsBehindQuitAreNotHandled) {
  engine_.onStartSelfPatch = [this] {
    controller_->requestQuit();
    engine_.report(PatchClient::kStateError, PatchClient::kErrorRetrieve);
  };
  make()->run();
  EXPECT_TRUE(boxes().empty());
  EXPECT_TRUE(engine_.called("abort"));
  EXPECT_TRUE(engine_.destroyed());
}

TEST_F(PatchControllerTest, ErrorStateShowsTheBoxAndQuits) {
  engine_.onStartSelfPatch = [this] {
    PatchStatus status;
    status.state = PatchClient::kStateError;
    status.errorCode = PatchClient::kErrorRetrieve;
    // text3 and detail fill the two places of the format, giving "cannot get data\x.bin (3
    // failed)".
    status.text3 = u"data\\x.bin";
    status.detail = 3;
    engine_.sink()->updateStatus(status, PatchClient::kFullReport);
  };
  make()->run();
  EXPECT_EQ(boxes(), Strings{"box STAT_PATCH_ERROR|cannot get data\\x.bin (3 failed)|2"});
  const Strings lines = ui_.lines("main.setText 3");
  ASSERT_FALSE(lines.empty());
  // Other texts may have been set on this line of the window earlier; the last one must be the
  // error.
  EXPECT_EQ(lines.back(), "main.setText 3 STAT_PATCH_ERROR");
  EXPECT_EQ(ui_.lines("main.show").size(), 1u);
}

// Neither formatter needs run(), only the string table from the environment. A size moves to the
// next unit once it amounts to at least 20 of it: 20479 stays in bytes, 20480 = 20 * 1024 becomes
// 20 KB. TB is the last unit, so 2^62 / 2^40 = 2^22 is written out as 4194304 TB.
TEST_F(PatchControllerTest, SizesAndErrorTexts) {
  PatchController* controller = make();
  struct SizeCase {
    int64_t value;
    const char16_t* text;
  } sizes[] = {
      {0, u"0 B"},
      {20479, u"20479 B"},
      {20480, u"20 KB"},
      {20971520, u"20 MB"},
      {int64_t(1) << 62, u"4194304 TB"},
  };
  for (const SizeCase& c : sizes) EXPECT_EQ(controller->formatSize(c.value), c.text) << c.value;

  struct ErrorCase {
    uint32_t code;
    const char16_t* text;
  } errors[] = {
      {1, u"ERR_WRITE_FAILED"}, {2, u"ERR_WRITE_FAILED"}, {3, u"ERR_UNKNOWN"},
      {17, u"ERR_UNKNOWN"},     {19, u"TOO_MANY_LOGINS"}, {22, u"ERR_ACCT_EXPIRED"},
      {24, u"ERR_UNKNOWN"},
  };
  // Several codes may share a text (1 and 2), and codes without one of their own, both between the
  // known ones and past them, fall back to ERR_UNKNOWN.
  for (const ErrorCase& c : errors) EXPECT_EQ(controller->errorText(c.code), c.text) << c.code;

  // A format that asks for more than it is given prints the fault visibly.
  PatchStatus status;
  status.errorCode = 5;
  status.text3 = u"f";
  // The largest 32-bit value shows that the detail is printed unsigned; as a signed number it
  // would read -1.
  status.detail = 4294967295u;
  EXPECT_EQ(controller->formatError(status), u"cannot get f (4294967295 failed)");
}

// Snapshots in the product patch: bars, title percentage and both lines.
TEST_F(PatchControllerTest, ProgressDisplay) {
  // The title shows whole percents cut off, not rounded: 419 of 1000 is 41.9 and stays 41, so no
  // new title is sent until 42 of 100 arrives. A step total of zero must not be divided by; 5 of 0
  // gives 5 * 100 = 500.
  struct Step {
    int32_t state;
    uint64_t overallDone, overallTotal, stepDone, stepTotal;
    const char16_t* text2;
  };
  const Step steps[] = {
      {5, 41, 100, 0, 100, u"comparing"},       // title 41, raw counts
      {5, 41, 100, 0, 100, u"comparing"},       // nothing new to send
      {6, 419, 1000, 5, 0, u"file.bin"},        // 41.9: no title; sizes; bar 500
      {6, 42, 100, 20480, 40960, u"file.bin"},  // title 42
      {8, 1, 100, 0, 100, u""},                 // complete: 100 whatever the counts
  };
  // Each handled snapshot begins with the step bar; that call reports the
  // next step, which the loop takes once the current one is done.
  size_t index = 0;
  // Keeps the step bar calls of the self patch from using up steps; it is set when the product
  // patch starts.
  bool armed = false;
  ui_.onNote = [&](const std::string& line) {
    if (!armed || line.compare(0, 14, "main.progress1") != 0) return;
    if (index == sizeof steps / sizeof steps[0]) return;
    // The index moves on before the report, so a bar call caused by that report finds the next
    // step and does not send the same one again.
    const Step& s = steps[index++];
    PatchStatus status;
    status.state = s.state;
    status.overallDone = s.overallDone;
    status.overallTotal = s.overallTotal;
    status.stepDone = s.stepDone;
    status.stepTotal = s.stepTotal;
    status.text2 = s.text2;
    // Counts 1 to 5. Without it the second step would equal the first in every field, and this
    // difference makes it a new snapshot although nothing on display changes.
    status.detail = static_cast<uint32_t>(index);  // never equal to the last
    engine_.sink()->updateStatus(status, PatchClient::kFullReport);
  };
  // The last step reports completion, and "exit" then ends the run without a launch.
  userConfig("<Completion action=\"exit\"/>");
  engine_.onStartSelfPatch = [this] { engine_.report(PatchClient::kStateComplete); };
  engine_.onStartMainPatch = [&] { armed = true; };
  make()->run();
  // The hook refers to locals that are gone before the fixture's members are, so it is removed
  // first.
  ui_.onNote = nullptr;
  ASSERT_EQ(index, 5u);
  EXPECT_EQ(ui_.lines("main.setMode 2").size(), 1u);
  // Segment k holds what step k (1-based) sent; segment 0 the self patch's.
  std::vector<Strings> traces;
  bool counting = false;
  for (const std::string& line : ui_.trace()) {
    if (line == "main.beginProductPatch") counting = true;
    if (!counting) continue;
    // A bar call opens a new segment and the lines after it belong to that segment. Five steps
    // plus the one before them make six; with the first erased, traces[k] belongs to steps[k].
    if (line.compare(0, 14, "main.progress1") == 0) traces.emplace_back();
    if (!traces.empty()) traces.back().push_back(line);
  }
  ASSERT_EQ(traces.size(), 6u);
  traces.erase(traces.begin());
  auto has = [](const Strings& trace, const std::string& line) {
    for (const std::string& l : trace) {
      if (l == line) return true;
    }
    return false;
  };
  auto count = [](const Strings& trace, const std::string& prefix) {
    int n = 0;
    // The comparison adds 1 or 0 to the sum.
    for (const std::string& l : trace) n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
  };
  EXPECT_TRUE(has(traces[0], "main.setText 0 41% APPWINDOW_TITLE"));
  EXPECT_TRUE(has(traces[0], "main.setText 3 STAT_CALC_PATCH [41 / 100]"));
  EXPECT_TRUE(has(traces[0], "main.setText 2 comparing"));
  // The second snapshot repeats the first, so no text at all may be sent, neither title nor lines.
  EXPECT_EQ(count(traces[1], "main.setText"), 0);
  EXPECT_EQ(count(traces[2], "main.setText 0"), 0);
  // State 5 shows raw counts, "[41 / 100]", while state 6 puts its numbers through the size
  // format.
  EXPECT_TRUE(has(traces[2], "main.setText 3 STAT_PATCH [419 B / 1000 B]"));
  EXPECT_TRUE(has(traces[2], "main.setText 2 file.bin [5 B / 0 B]"));
  EXPECT_TRUE(has(traces[2], "main.progress1 500"));
  EXPECT_TRUE(has(traces[3], "main.setText 0 42% APPWINDOW_TITLE"));
  EXPECT_TRUE(has(traces[3], "main.setText 2 file.bin [20 KB / 40 KB]"));
  // The last step carries 0 of 100 and 1 of 100, yet both bars and the title go to 100.
  EXPECT_TRUE(has(traces[4], "main.progress1 100"));
  EXPECT_TRUE(has(traces[4], "main.progress2 100"));
  EXPECT_TRUE(has(traces[4], "main.setText 0 100% APPWINDOW_TITLE"));
}

}  // namespace
}  // namespace Trelvan

namespace Trelvan {
namespace {

// Takes the whole length of the string, so zero bytes inside it are kept.
std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// The self patch asks for credentials (optionally with an account error)
// each time `asks` says so; every hand-over resumes it, and the next ask
// or the end follows.
class CredentialsTest : public PatchControllerTest {
 protected:
  // Each entry makes one request for credentials; its value is the account error sent along, 0 for
  // none.
  void runAsking(std::vector<int32_t> errors) {
    errors_ = std::move(errors);
    engine_.onStartSelfPatch = [this] { ask(); };
    engine_.onResume = [this] { ask(); };
    make()->run();
  }
  // Called at the start and again on each resume. With {0, 0} it asks, asks once more after the
  // first hand-over, and quits after the second, as nothing else would end the run.
  void ask() {
    if (asked_ < errors_.size()) {
      engine_.report(PatchClient::kStateCreated, errors_[asked_++], true);
    } else {
      controller_->requestQuit();
    }
  }
  std::vector<int32_t> errors_;
  // Not set back by runAsking(), so a second call in the same test would carry on from here. A
  // test with a second phase sets its own hooks instead.
  size_t asked_ = 0;
};

TEST_F(CredentialsTest, DialogHandsOverTheNameAsTypedAndStoresItLowerCased) {
  // The fields are the name, the password, the save box and whether the dialog was accepted.
  ui_.logins.push_back({"PlAyEr", "pw", true, true});
  runAsking({0});
  ASSERT_EQ(engine_.credentials().size(), 1u);
  // Each part is a four-byte length, lowest byte first, followed by its characters: 4 + 6 + 4 + 2
  // = 16. The size has to be given because the literal contains zero bytes.
  EXPECT_EQ(engine_.credentials()[0], Bytes(std::string("\x06\0\0\0PlAyEr\x02\0\0\0pw", 16)));
  EXPECT_EQ(testing_support::ScratchDir::ReadFile(dir_.Path("patch_user.xml")).find("player") !=
                std::string::npos,
            true);
  EXPECT_EQ(ui_.lines("login.run"), Strings{"login.run name= password= save=0"});
  // The password must not end up in the log.
  EXPECT_FALSE(log_.Contains("pw"));
}

TEST_F(CredentialsTest, SecondPromptSaysTheLoginWasInvalid) {
  userConfig("<Login name=\"stored\" password=\"old\"/>");
  ui_.logins.push_back({"a", "b", false, true});
  ui_.logins.push_back({"a", "c", false, true});
  runAsking({0, 0});
  // Every prompt begins with ENTER_LOGIN; the second then replaces it, so two prompts leave three
  // lines.
  EXPECT_EQ(ui_.lines("login.setText"),
            (Strings{"login.setText 0 ENTER_LOGIN", "login.setText 0 ENTER_LOGIN",
                     "login.setText 0 INVALID_LOGIN"}));
  EXPECT_EQ(ui_.lines("login.run").front(), "login.run name=stored password=old save=1");
  EXPECT_EQ(engine_.credentials().size(), 2u);
  // The save box was cleared: the stored Login goes.
  EXPECT_EQ(testing_support::ScratchDir::ReadFile(dir_.Path("patch_user.xml")).find("Login"),
            std::string::npos);
}

// A dialog that is cancelled and one that cannot be made end alike: no credentials, no resume, and
// the engine aborted.
TEST_F(CredentialsTest, RefusedOrImpossiblePromptQuitsWithoutHandOver) {
  struct Case {
    const char* name;
    bool dialog;
  } cases[] = {{"cancelled", true}, {"no dialog", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePatchClient engine;
    FakePatchClient::Install(&engine);
    ui_.giveLoginDialog = c.dialog;
    // Leaves exactly one answer for this round, even if the previous one was not used up.
    ui_.logins.clear();
    ui_.logins.push_back({"a", "b", false, false});
    engine.onStartSelfPatch = [&engine] { engine.report(0, 0, true); };
    make()->run();
    EXPECT_TRUE(engine.credentials().empty());
    EXPECT_FALSE(engine.called("resume"));
    EXPECT_TRUE(engine.called("abort"));
    controller_.reset();
  }
  EXPECT_TRUE(log_.Contains("Credentials entry refused.", 1));
}

// An automated login is handed over without the dialog, even without a password, which becomes a
// length of zero. The user variable asks for a full file check in both rounds, yet only the
// FullFileCheck element gives 1.
TEST_F(CredentialsTest, StoredCredentials) {
  struct Case {
    const char* config;
    std::string buffer;
    const char* fullCheck;
  } cases[] = {
      {"<Login name=\"Ab\" password=\"xyz\" automated=\"1\"/>",
       std::string("\x02\0\0\0Ab\x03\0\0\0xyz", 13), "0"},
      {"<Login name=\"Ab\" automated=\"1\"/><FullFileCheck/>",
       std::string("\x02\0\0\0Ab\0\0\0\0", 10), "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    FakePatchClient engine;
    FakePatchClient::Install(&engine);
    // A config of its own for each round, so that FullFileCheck or a password cannot carry over
    // from another.
    PatcherConfig config;
    dir_.WriteFile(
        "patch_user.xml",
        std::string("<u>") + c.config +
            "<Variables><var name=\"client.setting.fullfilecheck\" value=\"1\"/></Variables></u>");
    ASSERT_TRUE(config.loadUserConfig());
    std::string fullCheck;
    engine.onStartSelfPatch = [&engine] { engine.report(0, 0, true); };
    // Read on resume, after the hand-over. Before the self patch the same variable is 1 even with
    // no setting for it, as VariablesBeforeTheSelfPatch shows.
    engine.onResume = [this, &engine, &fullCheck] {
      fullCheck = FormatNarrow("%ls", engine.variables()->get(u"client.setting.fullfilecheck"));
      controller_->requestQuit();
    };
    make();
    PatchController::Environment environment;
    environment.config = &config;
    environment.strings = &strings_;
    environment.noCider = true;
    environment.createEngine = &FakePatchClient::Factory;
    // Replaces the environment from make(), whose config is the fixture's, and has to happen
    // before run().
    controller_->setEnvironment(environment);
    controller_->run();
    ASSERT_EQ(engine.credentials().size(), 1u);
    EXPECT_EQ(engine.credentials()[0], Bytes(c.buffer));
    EXPECT_EQ(fullCheck, c.fullCheck);
    EXPECT_TRUE(ui_.lines("login.").empty());
    // The controller has pointers to this round's engine and config, so it goes first.
    controller_.reset();
  }
}

TEST_F(CredentialsTest, CommandLineToken) {
  dir_.WriteFile("patch_system.xml", "");
  ASSERT_TRUE(testing_support::PutFile(dir_.path(), "data/patcher/patch_system.xml",
                                       "<s><Auth mode=\"cmdlinetoken\"/></s>"));
  userConfig("");
  // Makes sure the token mode is really on. Otherwise the run would ask through the dialog and the
  // rest would test something else.
  ASSERT_EQ(config_.getCommandLineToken(), 1);

  // Without the token: one box, quit, nothing handed over.
  runAsking({0});
  EXPECT_EQ(boxes(), Strings{"box PATCH_FAILURE|ERR_RUN_FROM_LAUNCHER|2"});
  EXPECT_TRUE(engine_.credentials().empty());
  controller_.reset();

  FakePatchClient engine;
  FakePatchClient::Install(&engine);
  const char* arguments[] = {"/game/Trelvan", "t0k", "more"};
  // "t0k" is handed over as its bare bytes, without the length in front that a name and password
  // get; the argument after it is left out.
  setProcessArguments(3, arguments);
  engine.onStartSelfPatch = [&engine] { engine.report(0, 0, true); };
  engine.onResume = [this] { controller_->requestQuit(); };
  make()->run();
  ASSERT_EQ(engine.credentials().size(), 1u);
  EXPECT_EQ(engine.credentials()[0], Bytes("t0k"));
}

TEST_F(CredentialsTest, AccountErrors) {
  // Terminated: the error, then a new prompt.
  ui_.logins.push_back({"n", "p", false, true});
  // Error 20 shows its box and then still prompts, so the login queued above is used and one
  // hand-over follows.
  runAsking({20});
  EXPECT_EQ(boxes(), Strings{"box STAT_PATCH_ERROR|ERR_ACCT_TERMINATED|2"});
  EXPECT_EQ(engine_.credentials().size(), 1u);
  controller_.reset();
  ui_.clear();

  // Expired after a login: the account page with the name made safe for an
  // address, no new prompt, and an orderly end.
  FakePatchClient engine;
  FakePatchClient::Install(&engine);
  ui_.logins.push_back({"a b&c=d", "p", false, true});
  int asked = 0;
  engine.onStartSelfPatch = [&] { engine.report(0, 0, true); };
  // Only the first resume brings error 22. A later one would ask again without an error, and a
  // second hand-over would then show up in the count of credentials.
  engine.onResume = [&] { engine.report(0, asked++ == 0 ? 22 : 0, true); };
  make()->run();
  EXPECT_EQ(boxes(), Strings{"box STAT_PATCH_ERROR|ERR_ACCT_EXPIRED|2"});
  EXPECT_TRUE(processes_.started.empty());
  // The blank, "&" and "=" in the name become %20, %26 and %3D; left as they are, the last two
  // would split the address into further parameters.
  EXPECT_EQ(processes_.urls, Strings{"https://acct.test/closed?a=a%20b%26c%3Dd"});
  EXPECT_EQ(engine.credentials().size(), 1u);
  EXPECT_TRUE(engine.called("abort"));
  // The controller leaves by returning from run(), not by ending the process.
  EXPECT_TRUE(processes_.exits.empty());
}

// ---- Stage ends, completion, restart

TEST_F(PatchControllerTest, StageEndsActOnlyInTheirPatch) {
  // "CIDER" counts in the self patch, "nda" does not; in the product patch
  // it is the other way round.
  engine_.onStartSelfPatch = [this] {
    engine_.stageCompleted(u"nda");
    // Stage names are matched without regard to case: "CIDER" acts here, and "NDA" does in the
    // product patch.
    engine_.stageCompleted(u"CIDER");
    engine_.report(PatchClient::kStateComplete);
  };
  engine_.onStartMainPatch = [this] {
    engine_.stageCompleted(u"cider");
    engine_.stageCompleted(u"Notes");
    engine_.stageCompleted(u"NDA");
  };
  engine_.onResume = [this] { controller_->requestQuit(); };
  make()->run();
  // One line from two stages of that name shows that the one in the product patch was passed over.
  EXPECT_EQ(log_.Count("checking for cider patch"), 1);
  EXPECT_TRUE(log_.Contains("Not running on Cider, skipping cider update check.", 4));
  EXPECT_TRUE(log_.Contains("No acceptable patch notes file found.", 1));
  EXPECT_EQ(log_.Count("Prompting for NDA"), 1);
}

TEST_F(PatchControllerTest, NdaDialog) {
  // The dialog's text comes from this archive, as UTF-16 with a leading mark like the string
  // table.
  ASSERT_TRUE(testing_support::WriteArchive(
      dir_.Path("nda.yav"), {{"data/strings/english/nda.txt",
                              testing_support::Utf16Le(testing_support::WithMark(u"Sign"))}}));
  // actions is played one letter per move and answers feeds the boxes. In the last case true keeps
  // the dialog open and false leaves it. The final "a" must stay unused: a dialog still open would
  // take it as an acceptance and resume.
  struct Case {
    const char* name;
    std::string actions;
    std::deque<bool> answers;
    bool resumed;
    Strings boxes;
  } cases[] = {
      {"accepted", "a", {}, true, {}},
      {"accept without reading, then read",
       "pa",
       {},
       true,
       {"box NDAWINDOW_TITLE|NEED_NDA_ACCEPT|0"}},
      {"decline, stay, decline",
       "cca",
       {true, false},
       false,
       {"box NDAWINDOW_TITLE|REJECT_NDA|1", "box NDAWINDOW_TITLE|REJECT_NDA|1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui_.clear();
    FakePatchClient engine;
    FakePatchClient::Install(&engine);
    ui_.ndaActions = c.actions;
    ui_.boxAnswers = c.answers;
    engine.onStartSelfPatch = [&engine] { engine.report(PatchClient::kStateComplete); };
    engine.onStartMainPatch = [&engine] { engine.stageCompleted(u"nda"); };
    // Reached only after an acceptance; a decline has to end the run by itself.
    engine.onResume = [this] { controller_->requestQuit(); };
    make()->run();
    EXPECT_TRUE(engine.called("blockRepack nda.yav"));
    EXPECT_EQ(engine.called("resume"), c.resumed);
    EXPECT_EQ(boxes(), c.boxes);
    EXPECT_EQ(ui_.lines("nda.setText"), Strings{"nda.setText 0 Sign"});
    controller_.reset();
  }

  // Without the text the dialog cannot be made.
  FakePatchClient::Install(&engine_);
  // remove() returns zero only if the file was deleted, so the text cannot still come from this
  // archive.
  ASSERT_EQ(std::remove(dir_.Path("nda.yav").c_str()), 0);
  ui_.clear();
  ui_.ndaActions = "a";
  engine_.onStartSelfPatch = [this] { engine_.report(PatchClient::kStateComplete); };
  engine_.onStartMainPatch = [this] { engine_.stageCompleted(u"nda"); };
  make()->run();
  EXPECT_EQ(boxes(), Strings{"box PATCH_FAILURE|ERR_NDA_MISSING|0"});
  EXPECT_FALSE(engine_.called("resume"));
}

TEST_F(PatchControllerTest, RestartCountdownShowsEachSecondOnce) {
  const char* arguments[] = {"/game/Trelvan", "tok", "/fullfilecheck"};
  setProcessArguments(3, arguments);
  engine_.onStartSelfPatch = [this] { engine_.report(PatchClient::kStateRestartIntoLaunch); };
  make()->run();
  const Strings lines = ui_.lines("main.setText 3 restart");
  EXPECT_EQ(lines, (Strings{"main.setText 3 restart in 5", "main.setText 3 restart in 4",
                            "main.setText 3 restart in 3", "main.setText 3 restart in 2",
                            "main.setText 3 restart in 1"}));
  // Time on the fake clock, so the countdown does not hold up the test.
  EXPECT_GE(clock_.slept_ms(), 5000);
  EXPECT_TRUE(engine_.called("restartPatcher"));
  // The restarted patcher gets all the arguments of this one, unchanged.
  EXPECT_EQ(engine_.lastArguments(), (Strings{"/game/Trelvan", "tok", "/fullfilecheck"}));
  EXPECT_EQ(boxes(), Strings{"box PATCH_FAILURE|ERR_RESTART_FAILED|2"});
}

// A finished copy restarts at once, with nothing slept. A patch restart counts down first, and a
// quit in that time calls it off.
TEST_F(PatchControllerTest, RestartStates) {
  struct Case {
    const char* name;
    int32_t state;
    bool quitDuringCountdown;
    bool restarted;
    int64_t maxSleptMs;
  } cases[] = {
      {"copy made: at once", PatchClient::kStateRestartIntoCopy, false, true, 0},
      {"patch restart", PatchClient::kStateRestartPatcher, false, true, 6000},
      {"quit during the countdown", PatchClient::kStateRestartPatcher, true, false, 6000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui_.clear();
    // A clock of its own for each round, since slept_ms() is a running total and the limits apply
    // to one round.
    FakeTimeSource clock;
    ScopedTimeSource installed(&clock);
    FakePatchClient engine;
    FakePatchClient::Install(&engine);
    const int32_t state = c.state;
    engine.onStartSelfPatch = [&engine, state] { engine.report(state); };
    if (c.quitDuringCountdown) {
      clock.set_sleep_hook([this, &clock](uint32_t) {
        // Compares for equality so that the cancel is sent once. The countdown's sleeps must
        // therefore add up to exactly 2000 at some point.
        if (clock.slept_ms() == 2000) ui_.mainListener()->onCancel();
      });
    }
    make()->run();
    EXPECT_EQ(engine.called("restartPatcher"), c.restarted);
    EXPECT_LE(clock.slept_ms(), c.maxSleptMs);
    if (c.state == PatchClient::kStateRestartPatcher) {
      EXPECT_FALSE(ui_.lines("main.setText 2 STAT_RESTART_PATCH").empty());
    }
    controller_.reset();
  }
}

TEST_F(PatchControllerTest, EventsBehindAQuitDuringTheCountdownAreNotHandled) {
  engine_.onStartSelfPatch = [this] { engine_.report(PatchClient::kStateRestartPatcher); };
  clock_.set_sleep_hook([this](uint32_t) {
    if (clock_.slept_ms() != 2000) return;
    ui_.mainListener()->onCancel();
    // Queued right behind the cancel. If it were still handled, the run could go on to a launch.
    ui_.mainListener()->onAccept();
  });
  make()->run();
  EXPECT_FALSE(engine_.called("launch"));
  EXPECT_FALSE(engine_.called("restartPatcher"));
  EXPECT_TRUE(boxes().empty());
}

TEST_F(PatchControllerTest, PatchRequestDuringTheCountdownLeavesTheRestart) {
  engine_.onStartSelfPatch = [this] { engine_.report(PatchClient::kStateRestartPatcher); };
  clock_.set_sleep_hook([this](uint32_t) {
    if (clock_.slept_ms() == 2000) {
      // The request is accepted, but the restart already counting down takes precedence and no
      // product patch starts.
      EXPECT_TRUE(ui_.controller()->requestPatch());
    }
  });
  make()->run();
  EXPECT_FALSE(engine_.called("startMainPatch"));
  EXPECT_TRUE(engine_.called("restartPatcher"));
}

}  // namespace
}  // namespace Trelvan

namespace Trelvan {
namespace {

TEST_F(PatchControllerTest, ChangedSettingsPersist) {
  std::string afterSet, afterRemove;
  bool saved = false;
  // Runs inside the run because the UI is given the variable store only for that time.
  engine_.onStartSelfPatch = [&] {
    ui_.settings()->setValue("Gfx.Mode", "3");
    saved = ui_.controller()->onSettingChanged("Gfx.Mode");
    // Read straight after the call, which shows that the file is written then and not at the end
    // of the run. A null value afterwards takes the entry out again.
    afterSet = testing_support::ScratchDir::ReadFile(dir_.Path("patch_user.xml"));
    ui_.settings()->setValue("Gfx.Mode", nullptr);
    ui_.controller()->onSettingChanged("Gfx.Mode");
    afterRemove = testing_support::ScratchDir::ReadFile(dir_.Path("patch_user.xml"));
    controller_->requestQuit();
  };
  make()->run();
  EXPECT_TRUE(saved);
  EXPECT_NE(afterSet.find("Gfx.Mode"), std::string::npos) << afterSet;
  EXPECT_NE(afterSet.find("\"3\""), std::string::npos) << afterSet;
  EXPECT_EQ(afterRemove.find("Gfx.Mode"), std::string::npos) << afterRemove;
}

// The library may call in before the store exists or while the run ends.
TEST_F(PatchControllerTest, SettingChangedWithoutAStoreKeepsTheStoredValue) {
  userConfig("<Variables><var name=\"Gfx.Mode\" value=\"3\"/></Variables>");
  engine_.onStartSelfPatch = [this] { controller_->requestQuit(); };
  PatchController* controller = make();
  // Before the run there is no store, and after it none any more. Both calls must be refused:
  // reading "no value" as a removal would delete the stored 3 from memory and file.
  EXPECT_FALSE(controller->onSettingChanged("Gfx.Mode"));
  controller->run();
  EXPECT_FALSE(controller->onSettingChanged("Gfx.Mode"));
  EXPECT_EQ(config_.getUserVariables().at(WideString(u"Gfx.Mode")), u"3");
  const std::string stored = testing_support::ScratchDir::ReadFile(dir_.Path("patch_user.xml"));
  EXPECT_NE(stored.find("Gfx.Mode"), std::string::npos) << stored;
}

}  // namespace
}  // namespace Trelvan

namespace Trelvan {
namespace {

TEST_F(PatchControllerTest, UnderTheCiderLayer) {
#ifdef _WIN32
  GTEST_SKIP() << "The fake Cider layer stands in for exports of ntdll.dll, which on Windows "
                  "is the system's own";
#endif
  // The system name decides the environment: MacOSX gives cider, linux cedega, anything else here
  // unknown. Only MacOSX gets an updater directory. If no update is required, the check passes and
  // the restart follows; a required one ends with a box, worded differently when verification
  // fails.
  struct Case {
    const char* os;
    int updateRequired;
    int verified;
    const char* variables;
    bool updaterDir;
    Strings boxes;
    bool restarted;
  } cases[] = {
      {"MacOSX", 1, 1, "MacOSX|cider", true, {"box PATCH_FAILURE|ERR_CIDER_PATCH_FAILED|2"}, false},
      {"MacOSX",
       1,
       0,
       "MacOSX|cider",
       true,
       {"box PATCH_FAILURE|ERR_CIDER_PATCH_CORRUPT|2"},
       false},
      {"linux", 0, 0, "linux|cedega", false, {"box PATCH_FAILURE|ERR_RESTART_FAILED|2"}, true},
      {"Win7", 1, 1, "Win7|unknown", false, {"box PATCH_FAILURE|ERR_CIDER_PATCH_FAILED|2"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.os);
    ui_.clear();
    testing_support::FakeCiderLayer layer("full");
    layer.SetUp(c.os, c.updateRequired, c.verified);
    // The fake layer must be set up before the helper is created on top of it.
    ASSERT_TRUE(OstrelTransgaming::TransgamingHelper::create());
    FakePatchClient engine;
    FakePatchClient::Install(&engine);
    std::string variables;
    engine.onStartSelfPatch = [&] {
      variables = FormatNarrow("%ls|%ls", engine.variables()->get(u"system.os.name"),
                               engine.variables()->get(u"system.environment.name"));
      engine.stageCompleted(u"cider");
      // The patcher changed: the countdown, which also takes the quit that a
      // failed check asked for.
      engine.report(PatchClient::kStateRestartIntoLaunch);
    };
    make();
    PatchController::Environment environment;
    environment.config = &config_;
    environment.strings = &strings_;
    environment.cider = OstrelTransgaming::TransgamingHelper::instance();
    environment.createEngine = &FakePatchClient::Factory;
    controller_->setEnvironment(environment);
    controller_->run();
    const std::string trace = layer.Trace();
    EXPECT_EQ(variables, c.variables);
#ifdef _WIN32
    const std::string updaterDir = dir_.path() + "\\cider\\";
#else
    const std::string updaterDir = dir_.path() + "/cider/";
#endif
    // Compares presence with the expected flag, so a directory set where none belongs also fails.
    // The bracket after the path makes the closing separator part of the check.
    EXPECT_EQ(trace.find("TGSetUpdaterDir [" + updaterDir + "]") != std::string::npos, c.updaterDir)
        << trace;
    EXPECT_EQ(boxes(), c.boxes);
    EXPECT_EQ(engine.called("restartPatcher"), c.restarted);
    // Taken down in the reverse order of creation: the controller uses the helper, and the helper
    // uses the layer, which goes at the end of the round.
    controller_.reset();
    OstrelTransgaming::TransgamingHelper::destroy();
  }
}

}  // namespace
}  // namespace Trelvan
