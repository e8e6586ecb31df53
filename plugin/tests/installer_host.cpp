/*
 * Plays the installer's side for the tests. The stack half allocates and frees nodes through the
 * same window-system calls as the plug-in, so either side can release the other's nodes. The host
 * half creates its window on a thread of its own, registers it in a global map, and then pumps
 * messages there; the static procedures use the map to get from a window to its host and record
 * what they see under the host's lock. Tests read copies of those records from another thread.
 */
#include "plugin/tests/installer_host.h"

#include <cstring>
#include <future>
#include <map>

#include "plugin/fake/fake_windows.h"

namespace SarnicTest {
namespace {

std::mutex hosts_mu;
std::map<WindowSystem::WindowHandle, InstallerHost*> hosts;

// The pointer is used after the lock is released, which relies on the host outliving its UI
// thread.
InstallerHost* HostOf(WindowSystem::WindowHandle window) {
  std::lock_guard<std::mutex> lock(hosts_mu);
  auto it = hosts.find(window);
  return it == hosts.end() ? nullptr : it->second;
}

}  // namespace

InstallerStack::~InstallerStack() {
  // Also frees nodes that the code under test pushed and left behind.
  while (top_ != nullptr) {
    Varnock::NSIS::StackNode* next = top_->next;
    WindowSystem::GlobalRelease(top_);
    top_ = next;
  }
}

void InstallerStack::Push(const std::string& text) {
  auto* node = static_cast<Varnock::NSIS::StackNode*>(WindowSystem::GlobalAllocZeroed(
      sizeof(Varnock::NSIS::StackNode) + static_cast<size_t>(string_size_)));
  // Same cut as the installer's: with a size of 8, at most 7 bytes are copied and the zero fill
  // ends the text.
  size_t n = text.size() < static_cast<size_t>(string_size_) - 1 ? text.size() : string_size_ - 1;
  std::memcpy(node->text, text.data(), n);
  node->next = top_;
  top_ = node;
}

std::vector<std::string> InstallerStack::Contents() const {
  std::vector<std::string> texts;
  for (const Varnock::NSIS::StackNode* node = top_; node != nullptr; node = node->next) {
    texts.emplace_back(node->text);
  }
  return texts;
}

InstallerHost::InstallerHost(bool with_back_button) {
  std::promise<void> ready;
  std::future<void> made = ready.get_future();
  thread_ = std::thread([this, with_back_button, &ready] {
    window_ = FakeWindows::CreateDialogWindow(&HostDialogProc);
    ui_thread_ = WindowSystem::CurrentThreadId();
    FakeWindows::CreateControl(window_, 1, "Next >", 0x50010001, 0x4);
    FakeWindows::CreateControl(window_, 2, "Cancel", 0x50010000, 0x4);
    if (with_back_button) FakeWindows::CreateControl(window_, 3, "< Back", 0x50010000, 0x4);
    {
      // Registered before the window procedure is replaced, so that HostWindowProc finds its host
      // from the first message on.
      std::lock_guard<std::mutex> lock(hosts_mu);
      hosts[window_] = this;
    }
    // The installer's window procedure sits in front of the system's one.
    system_dialog_proc_ = WindowSystem::SetWindowProcedure(window_, &HostWindowProc);
    original_window_proc_ = &HostWindowProc;
    original_dialog_proc_ = &HostDialogProc;
    ready.set_value();
    Loop(with_back_button);
  });
  // Until this returns, window_ and ui_thread_ may not be set; the accessors read them without a
  // lock.
  made.wait();
}

InstallerHost::~InstallerHost() {
  // The thread is joined before the map entry goes, so no message still in progress there can lose
  // its host.
  StopUiThread();
  std::lock_guard<std::mutex> lock(hosts_mu);
  hosts.erase(window_);
}

void InstallerHost::StopUiThread() {
  // Lets a test stop the thread early and the destructor run afterwards; a second join would
  // throw.
  if (stopped_) return;
  stopped_ = true;
  FakeWindows::PostQuit(ui_thread_);
  thread_.join();
}

void InstallerHost::Loop(bool) {
  FakeWindows::Message message;
  while (FakeWindows::GetMessage(&message)) FakeWindows::DispatchMessage(message);
}

WindowSystem::WindowHandle InstallerHost::Button(int id) const {
  return WindowSystem::DialogItem(window_, id);
}

// Must not be called on the UI thread, which would wait here for a task that its own loop has yet
// to run. Capturing by reference works because the caller stays blocked until the task is done.
void InstallerHost::RunOnUiThread(const std::function<void()>& task) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  FakeWindows::PostTask(ui_thread_, [&] {
    task();
    done.set_value();
  });
  finished.wait();
}

std::vector<DialogCall> InstallerHost::DialogCalls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dialog_calls_;
}

std::vector<unsigned> InstallerHost::WindowCalls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return window_calls_;
}

intptr_t SARNIC_CALLBACK InstallerHost::HostDialogProc(WindowSystem::WindowHandle window,
                                                       unsigned message,
                                                       WindowSystem::WParam wparam,
                                                       WindowSystem::LParam) {
  InstallerHost* host = HostOf(window);
  // Messages that arrive before the window is registered are answered 0 and not recorded.
  if (host == nullptr) return 0;
  {
    std::lock_guard<std::mutex> lock(host->mu_);
    host->dialog_calls_.push_back(DialogCall{message, wparam});
  }
  return message == WindowSystem::kMessageUser + 8 ? host->page_change_answer_.load() : 0;
}

WindowSystem::LResult SARNIC_CALLBACK
InstallerHost::HostWindowProc(WindowSystem::WindowHandle window, unsigned message,
                              WindowSystem::WParam wparam, WindowSystem::LParam lparam) {
  InstallerHost* host = HostOf(window);
  if (host == nullptr) return 0;
  {
    std::lock_guard<std::mutex> lock(host->mu_);
    host->window_calls_.push_back(message);
  }
  // Forwarded only after mu_ is released: HostDialogProc takes the same non-recursive lock and
  // would deadlock if this call led to it.
  return WindowSystem::CallWindowProcedure(host->system_dialog_proc_, window, message, wparam,
                                           lparam);
}

}  // namespace SarnicTest
