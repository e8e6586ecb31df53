#include "plugin/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plugin/afx_exception.h"
#include "plugin/dispatcher_manager.h"
#include "plugin/exception.h"
#include "plugin/fake/fake_windows.h"
#include "plugin/tests/installer_host.h"
#include "plugin/window_invoke.h"

namespace {

using KDW::Threading::Dispatcher;
using KDW::Threading::DispatcherManager;
using KDW::Threading::DispatcherOperation;
using KDW::Threading::kOperationAborted;
using KDW::Threading::kOperationCompleted;
using KDW::Threading::kOperationPending;
using SarnicTest::InstallerHost;

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeWindows::Reset();
    dispatcher_ = Dispatcher::Current();
    ASSERT_TRUE(dispatcher_);
  }
  // What the thread's hook would do once the null messages are retrieved.
  void Drain() {
    FakeWindows::PumpPending();
    dispatcher_->ProcessQueue();
  }
  boost::function<void()> Record(const std::string& name) {
    return [this, name] { ran_.push_back(name); };
  }

  boost::shared_ptr<Dispatcher> dispatcher_;
  std::vector<std::string> ran_;
};

TEST_F(DispatcherTest, CurrentIsTheSameDispatcherEachTime) {
  EXPECT_EQ(Dispatcher::Current(), dispatcher_);
  EXPECT_EQ(dispatcher_->OwnerThreadId(), WindowSystem::CurrentThreadId());
}

TEST_F(DispatcherTest, InvokeOnTheOwnerThreadRunsAtOnce) {
  auto queued = dispatcher_->BeginInvoke(10, Record("queued"));
  auto now = dispatcher_->Invoke(1, Record("now"));
  EXPECT_EQ(ran_, std::vector<std::string>{"now"});
  EXPECT_EQ(now->Status(), kOperationCompleted);
  EXPECT_EQ(queued->Status(), kOperationPending);
  Drain();
  EXPECT_EQ(ran_, (std::vector<std::string>{"now", "queued"}));
}

TEST_F(DispatcherTest, HigherPrioritiesRunFirstInArrivalOrder) {
  dispatcher_->BeginInvoke(9, Record("A"));
  dispatcher_->BeginInvoke(9, Record("B"));
  dispatcher_->BeginInvoke(1, Record("low"));
  dispatcher_->BeginInvoke(10, Record("C"));
  dispatcher_->BeginInvoke(42, Record("above"));
  Drain();
  EXPECT_EQ(ran_, (std::vector<std::string>{"C", "above", "A", "B", "low"}));
}

TEST_F(DispatcherTest, WaitingMessagesHoldBackLowerPriorities) {
  WindowSystem::WindowHandle window = FakeWindows::CreateDialogWindow(nullptr);
  auto nine = dispatcher_->BeginInvoke(9, Record("nine"));
  auto ten = dispatcher_->BeginInvoke(10, Record("ten"));
  FakeWindows::PumpPending();

  // A message sent from another thread waits in this thread's queue.
  std::thread sender([window] { FakeWindows::SendMessage(window, 0x0401, 0, 0); });
  while (!(WindowSystem::QueueStatus().waiting & WindowSystem::kQueueSent))
    std::this_thread::yield();
  dispatcher_->ProcessQueue();
  EXPECT_EQ(ran_, std::vector<std::string>{"ten"});
  EXPECT_EQ(nine->Status(), kOperationPending);
  FakeWindows::PumpPending();
  sender.join();

  // A posted message lets 9 and above run, not 8.
  auto eight = dispatcher_->BeginInvoke(8, Record("eight"));
  FakeWindows::PumpPending();
  FakeWindows::PostMessage(window, 0x0402, 0, 0);
  dispatcher_->ProcessQueue();
  EXPECT_EQ(ran_, (std::vector<std::string>{"ten", "nine"}));
  EXPECT_EQ(eight->Status(), kOperationPending);
  Drain();
  EXPECT_EQ(ran_.back(), "eight");
}

TEST_F(DispatcherTest, HoldsItsThreadWithTheThreadsOwnAccess) {
  EXPECT_EQ(FakeWindows::AccessOf(dispatcher_->ThreadHandle()), FakeWindows::kThreadAllAccess);
}

TEST_F(DispatcherTest, WaitOnTheOwnerThreadFailsForPendingWork) {
  auto pending = dispatcher_->BeginInvoke(5, Record("x"));
  try {
    pending->Wait(0);
    FAIL();
  } catch (const Varnock::InvalidOperationException& e) {
    EXPECT_EQ(e.Message(),
              "Cannot wait on an operation that is pending to execute on the current thread.");
  }
  Drain();
  EXPECT_EQ(pending->Wait(0), kOperationCompleted);
}

TEST_F(DispatcherTest, ThrowingOperationsStillComplete) {
  std::vector<boost::function<void()>> throwers = {
      [] { throw Varnock::Exception("ours"); },
      [] { throw new Varnock::MFC::CWrappedException(Varnock::Exception("wrapped")); },
      [] { throw std::runtime_error("standard"); },
      [] { throw 42; },
  };
  for (const auto& thrower : throwers) {
    EXPECT_EQ(dispatcher_->Invoke(5, thrower)->Status(), kOperationCompleted);
    auto queued = dispatcher_->BeginInvoke(5, thrower);
    Drain();
    EXPECT_EQ(queued->Status(), kOperationCompleted);
  }
}

TEST_F(DispatcherTest, ShutdownAbortsQueuedAndLaterWork) {
  bool finished = false;
  dispatcher_->ShutdownFinished.connect([&] { finished = true; });
  auto never = dispatcher_->BeginInvoke(0, Record("never"));
  Drain();
  EXPECT_EQ(never->Status(), kOperationPending) << "priority 0 does not run";
  dispatcher_->InvokeShutdown();  // on the owner thread: drained at once
  EXPECT_TRUE(finished);
  EXPECT_EQ(never->Status(), kOperationAborted);
  EXPECT_EQ(never->Priority(), 10);
  auto late = dispatcher_->BeginInvoke(5, Record("late"));
  EXPECT_EQ(late->Status(), kOperationAborted);
  EXPECT_EQ(late->Wait(0), kOperationAborted);
  EXPECT_TRUE(ran_.empty());
}

TEST_F(DispatcherTest, AbortOnlyTakesPendingWork) {
  auto pending = dispatcher_->BeginInvoke(5, Record("x"));
  EXPECT_TRUE(pending->Abort());
  auto done = dispatcher_->Invoke(5, Record("y"));
  EXPECT_FALSE(done->Abort());
  Drain();
  EXPECT_EQ(ran_, std::vector<std::string>{"y"});
}

TEST(DispatcherThreadTest, WaiterSeesTheOwnerThreadEnd) {
  std::promise<boost::shared_ptr<Dispatcher>> made;
  std::promise<void> go;
  std::thread owner([&] {
    made.set_value(Dispatcher::Current());
    go.get_future().wait();
  });
  boost::shared_ptr<Dispatcher> dispatcher = made.get_future().get();
  bool ran = false;
  auto operation = dispatcher->BeginInvoke(5, [&] { ran = true; });
  go.set_value();
  EXPECT_EQ(operation->Wait(WindowSystem::kInfinite), kOperationAborted);
  owner.join();
  EXPECT_FALSE(ran);
  // Once the owner is gone a shutdown drains from the calling thread.
  auto queued = dispatcher->BeginInvoke(5, [] {});
  dispatcher->InvokeShutdown();
  EXPECT_EQ(dispatcher->State(), KDW::Threading::kDispatcherShutDown);
  EXPECT_EQ(queued->Status(), kOperationAborted);
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeWindows::Reset(); }
};

TEST_F(ManagerTest, WindowInvokeRunsOnTheWindowsThread) {
  InstallerHost host;
  auto manager = DispatcherManager::Instance();
  int hooks = FakeWindows::InstalledHooks();
  manager->RegisterThread(host.UiThread(), WindowSystem::PluginModule());
  manager->RegisterThread(host.UiThread(), WindowSystem::PluginModule());
  EXPECT_EQ(FakeWindows::InstalledHooks(), hooks + 1) << "registered twice, hooked twice";
  WindowSystem::ThreadId ran_on = 0;
  KDW::Threading::WindowInvoke([&] { ran_on = WindowSystem::CurrentThreadId(); }, host.Window());
  EXPECT_EQ(ran_on, host.UiThread());
  // From the window's own thread it runs in place.
  host.RunOnUiThread([&] {
    KDW::Threading::WindowInvoke([&] { ran_on = 1; }, host.Window());
    EXPECT_EQ(ran_on, 1u);
  });
}

// A hook ahead of the dispatcher's: once armed, the next null message the
// thread retrieves has another thread send a message to `sent_to` and
// waits until it is queued, so that the dispatcher's pass finds it waiting.
std::atomic<bool> send_on_next_null{false};
WindowSystem::WindowHandle sent_to = nullptr;
std::thread sender;

WindowSystem::LResult SARNIC_CALLBACK SendWhileRetrieving(int code, WindowSystem::WParam wparam,
                                                          WindowSystem::LParam lparam) {
  const auto* message = reinterpret_cast<const FakeWindows::Message*>(lparam);
  if (message->message == WindowSystem::kMessageNull && send_on_next_null.exchange(false)) {
    sender = std::thread([] { FakeWindows::SendMessage(sent_to, 0x0401, 0, 0); });
    while (!(WindowSystem::QueueStatus().waiting & WindowSystem::kQueueSent))
      std::this_thread::yield();
  }
  return WindowSystem::CallNextHook(code, wparam, lparam);
}

TEST_F(ManagerTest, WorkHeldBackBySentMessagesRunsOnceTheyAreAnswered) {
  InstallerHost host;
  WindowSystem::HookHandle first = WindowSystem::InstallMessageHook(
      &SendWhileRetrieving, WindowSystem::PluginModule(), host.UiThread());
  auto manager = DispatcherManager::Instance();
  manager->RegisterThread(host.UiThread(), WindowSystem::PluginModule());
  boost::shared_ptr<Dispatcher> dispatcher = manager->DispatcherForThread(host.UiThread());
  ASSERT_TRUE(dispatcher);
  // Let the thread finish the pass that made its dispatcher first.
  host.RunOnUiThread([] {});
  sent_to = host.Window();
  send_on_next_null = true;
  auto operation = dispatcher->BeginInvoke(KDW::Threading::kWindowInvokePriority, [] {});
  // The thread answers the sent message and then has nothing to retrieve;
  // a window invoke waits without time-out, this wait is bounded.
  EXPECT_EQ(operation->Wait(5000), kOperationCompleted);
  host.RunOnUiThread([] {});
  ASSERT_TRUE(sender.joinable());
  sender.join();
  WindowSystem::RemoveHook(first);
}

// The hook runs within the retrieval, which has just looked at the queue:
// messages posted before it still wait, though none arrived since.
TEST_F(ManagerTest, MessagesWaitingBeforeTheRetrievalHoldBackLowerPriorities) {
  InstallerHost host;
  auto manager = DispatcherManager::Instance();
  manager->RegisterThread(host.UiThread(), WindowSystem::PluginModule());
  boost::shared_ptr<Dispatcher> dispatcher = manager->DispatcherForThread(host.UiThread());
  ASSERT_TRUE(dispatcher);
  host.RunOnUiThread([] {});

  std::mutex mu;
  std::vector<std::string> ran;
  auto record = [&](const std::string& name) {
    return [&, name] {
      std::lock_guard<std::mutex> lock(mu);
      ran.push_back(name);
    };
  };
  // The thread is busy while the work and two messages queue up behind it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  FakeWindows::PostTask(host.UiThread(), [released] { released.wait(); });
  auto five = dispatcher->BeginInvoke(5, record("five"));
  FakeWindows::PostTask(host.UiThread(), record("first"));
  FakeWindows::PostTask(host.UiThread(), record("second"));
  release.set_value();
  // Anything posted from here on would wait behind the work too.
  EXPECT_EQ(five->Wait(5000), kOperationCompleted);
  host.RunOnUiThread([] {});
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "five", "second"}))
      << "priority 5 runs only once no posted message waits";
}

TEST_F(ManagerTest, WindowInvokeNeedsARegisteredThread) {
  InstallerHost host;
  try {
    KDW::Threading::WindowInvoke([] {}, host.Window());
    FAIL();
  } catch (const Varnock::Win32::UI::WinUIException& e) {
    EXPECT_EQ(e.Message().rfind(
                  "Window invoke failed because a dispatcher does not exist for the UI thread.", 0),
              0u);
  }
}

TEST_F(ManagerTest, QuitMessageShutsTheThreadsDispatcherDown) {
  InstallerHost host;
  auto manager = DispatcherManager::Instance();
  manager->RegisterThread(host.UiThread(), WindowSystem::PluginModule());
  boost::shared_ptr<Dispatcher> dispatcher = manager->DispatcherForThread(host.UiThread());
  ASSERT_TRUE(dispatcher);
  host.StopUiThread();  // the loop ends on WM_QUIT, which the hook sees first
  EXPECT_EQ(dispatcher->State(), KDW::Threading::kDispatcherShutDown);
  EXPECT_EQ(dispatcher->BeginInvoke(9, [] {})->Status(), kOperationAborted);
}

TEST_F(ManagerTest, FailedHookLeavesTheThreadUnregistered) {
  InstallerHost host;
  auto manager = DispatcherManager::Instance();
  FakeWindows::FailHooks(true);
  try {
    manager->RegisterThread(host.UiThread(), WindowSystem::PluginModule());
    FAIL();
  } catch (const Varnock::Win32::UI::WinUIException& e) {
    EXPECT_EQ(e.Message().rfind("Failed to register windows hook.", 0), 0u);
  }
  EXPECT_FALSE(manager->DispatcherForThread(host.UiThread()));
  FakeWindows::FailHooks(false);
  manager->RegisterThread(host.UiThread(), WindowSystem::PluginModule());
  EXPECT_TRUE(manager->DispatcherForThread(host.UiThread()));
}

TEST_F(ManagerTest, UnknownThreadCannotBeRegistered) {
  try {
    DispatcherManager::Instance()->RegisterThread(987654, WindowSystem::PluginModule());
    FAIL();
  } catch (const Varnock::Win32::Win32Exception& e) {
    EXPECT_EQ(e.Message().rfind("Failed to open a thread.", 0), 0u);
    EXPECT_EQ(e.ErrorCode(), 87u);
  }
}

// The manager cannot come back after an unload, and a silent thread makes
// a release wait its full time: these run in a process of their own.
class ManagerLifetimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FakeWindows::Reset();
  }
};

TEST_F(ManagerLifetimeTest, NoThreadSlotLeftFailsTheFirstUse) {
  EXPECT_EXIT(
      {
        FakeWindows::ExhaustTlsSlots(true);
        try {
          DispatcherManager::Instance();
        } catch (const std::bad_alloc& e) {
          std::exit(std::string(e.what()) == "Out of TLS indexes" ? 0 : 2);
        }
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ManagerTest, ReleaseShutsDownAndUnhooksALiveThreadAndAllowsANewManager) {
  DispatcherManager::Release();  // what earlier tests left
  InstallerHost host;
  int hooks = FakeWindows::InstalledHooks();
  auto manager = DispatcherManager::Instance();
  manager->RegisterThread(host.UiThread(), WindowSystem::PluginModule());
  auto dispatcher = manager->DispatcherForThread(host.UiThread());
  ASSERT_TRUE(dispatcher);
  manager.reset();
  DispatcherManager::Release();
  EXPECT_EQ(dispatcher->State(), KDW::Threading::kDispatcherShutDown);
  EXPECT_EQ(FakeWindows::InstalledHooks(), hooks);
  EXPECT_FALSE(DispatcherManager::Existing());
  // The thread still retrieves messages; none of them brings a manager back.
  host.RunOnUiThread([] {});
  EXPECT_FALSE(DispatcherManager::Existing());
  // The next use starts afresh, and the thread is registered and hooked anew.
  manager = DispatcherManager::Instance();
  ASSERT_TRUE(manager);
  manager->RegisterThread(host.UiThread(), WindowSystem::PluginModule());
  EXPECT_EQ(FakeWindows::InstalledHooks(), hooks + 1);
  WindowSystem::ThreadId ran_on = 0;
  KDW::Threading::WindowInvoke([&] { ran_on = WindowSystem::CurrentThreadId(); }, host.Window());
  EXPECT_EQ(ran_on, host.UiThread());
  manager.reset();
  DispatcherManager::Release();
  EXPECT_EQ(FakeWindows::InstalledHooks(), hooks);
}

TEST_F(ManagerTest, LateHookCallMakesNoManager) {
  // A hook call already on its way when the manager was let go of: a new
  // manager made here would know this thread without its hook.
  DispatcherManager::Release();
  FakeWindows::Message message{};
  KDW::Threading::DispatcherHookProc(0, 0, reinterpret_cast<WindowSystem::LParam>(&message));
  EXPECT_FALSE(DispatcherManager::Existing());
}

TEST_F(ManagerTest, RegisteringAThreadThatMadeItsOwnDispatcherHooksIt) {
  // A thread that asked for its dispatcher itself has none of our hooks;
  // work queued for it from another thread would wait for ever.
  InstallerHost host;
  host.RunOnUiThread([] { Dispatcher::Current(); });
  auto manager = DispatcherManager::Instance();
  int hooks = FakeWindows::InstalledHooks();
  manager->RegisterThread(host.UiThread(), WindowSystem::PluginModule());
  EXPECT_EQ(FakeWindows::InstalledHooks(), hooks + 1);
  auto dispatcher = manager->DispatcherForThread(host.UiThread());
  ASSERT_TRUE(dispatcher);
  auto operation = dispatcher->BeginInvoke(KDW::Threading::kWindowInvokePriority, [] {});
  EXPECT_EQ(operation->Wait(5000), kOperationCompleted);
  manager.reset();
  DispatcherManager::Release();
}

TEST_F(ManagerLifetimeTest, ReleaseDoesNotWaitForeverOnASilentThread) {
  EXPECT_EXIT(
      {
        // Alive, with a dispatcher, but never retrieving a message.
        std::promise<WindowSystem::ThreadId> id;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::thread silent([&] {
          Dispatcher::Current();  // it has a dispatcher that nobody drains
          id.set_value(WindowSystem::CurrentThreadId());
          released.wait();
        });
        WindowSystem::ThreadId thread = id.get_future().get();
        DispatcherManager::Instance()->RegisterThread(thread, WindowSystem::PluginModule());
        DispatcherManager::Release();
        bool ok = FakeWindows::InstalledHooks() == 0 && !DispatcherManager::Existing();
        release.set_value();
        silent.join();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ManagerLifetimeTest, UnloadNeverWaitsAndRemovesTheHooks) {
  // The unload runs under the system's loader lock, which the thread to
  // be waited for may itself be waiting for.
  EXPECT_EXIT(
      {
        std::promise<WindowSystem::ThreadId> id;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::thread silent([&] {
          Dispatcher::Current();
          id.set_value(WindowSystem::CurrentThreadId());
          released.wait();
        });
        WindowSystem::ThreadId thread = id.get_future().get();
        DispatcherManager::Instance()->RegisterThread(thread, WindowSystem::PluginModule());
        uint64_t start = WindowSystem::MonotonicMs();
        DispatcherManager::Unload(false);
        bool quick = WindowSystem::MonotonicMs() - start < KDW::Threading::kUnloadWaitMs / 2;
        bool ok = FakeWindows::InstalledHooks() == 0 && !DispatcherManager::Instance();
        release.set_value();
        silent.join();
        std::exit(quick && ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ManagerLifetimeTest, UnloadAtProcessExitSkipsTheWaits) {
  EXPECT_EXIT(
      {
        std::promise<WindowSystem::ThreadId> id;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::thread silent([&] {
          Dispatcher::Current();  // it has a dispatcher that nobody drains
          id.set_value(WindowSystem::CurrentThreadId());
          released.wait();
        });
        WindowSystem::ThreadId thread = id.get_future().get();
        DispatcherManager::Instance()->RegisterThread(thread, WindowSystem::PluginModule());
        uint64_t start = WindowSystem::MonotonicMs();
        DispatcherManager::Unload(true);
        bool skipped = WindowSystem::MonotonicMs() - start < KDW::Threading::kUnloadWaitMs / 2;
        bool gone = !DispatcherManager::Instance();
        release.set_value();
        silent.join();
        std::exit(skipped && gone ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
