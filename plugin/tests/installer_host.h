// Test stand-ins for the installer around the plug-in on the fake window
// system: a stack built as the installer builds it, and a main window with
// buttons 1-3 on a UI thread of its own that runs a message loop. A host
// is driven from the test's thread; its window lives on its UI thread.
#ifndef SARNIC_TESTS_INSTALLER_HOST_H_
#define SARNIC_TESTS_INSTALLER_HOST_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin/nsis_stack.h"
#include "plugin/window_system.h"

namespace SarnicTest {

class InstallerStack {
 public:
  explicit InstallerStack(int string_size = 1024) : string_size_(string_size) {}
  InstallerStack(const InstallerStack&) = delete;
  InstallerStack& operator=(const InstallerStack&) = delete;
  ~InstallerStack();

  // Pushes as the installer does (the text cut to string_size - 1 bytes).
  void Push(const std::string& text);
  // The texts from the top down.
  std::vector<std::string> Contents() const;
  Varnock::NSIS::StackNode** Top() { return &top_; }
  int StringSize() const { return string_size_; }

 private:
  int string_size_;
  Varnock::NSIS::StackNode* top_ = nullptr;
};

struct DialogCall {
  unsigned message;
  WindowSystem::WParam wparam;
};

class InstallerHost {
 public:
  // Starts the UI thread and makes the main window there, with the OK (1),
  // Cancel (2) and, when asked, Back (3) buttons.
  explicit InstallerHost(bool with_back_button = true);
  InstallerHost(const InstallerHost&) = delete;
  InstallerHost& operator=(const InstallerHost&) = delete;
  // Quits the UI thread's loop and joins it.
  ~InstallerHost();

  WindowSystem::WindowHandle Window() const { return window_; }
  WindowSystem::WindowHandle Button(int id) const;
  WindowSystem::ThreadId UiThread() const { return ui_thread_; }
  // Runs `task` on the UI thread and waits for it.
  void RunOnUiThread(const std::function<void()>& task);
  // Ends the UI thread's loop (the window stays) and joins the thread.
  void StopUiThread();

  // What the installer's own procedures saw.
  std::vector<DialogCall> DialogCalls() const;
  std::vector<unsigned> WindowCalls() const;
  // What the installer's dialog procedure answers the page-change message.
  void SetPageChangeAnswer(intptr_t answer) { page_change_answer_ = answer; }

  // The procedures the installer's window starts with.
  WindowSystem::WindowProc OriginalWindowProc() const { return original_window_proc_; }
  WindowSystem::DialogProc OriginalDialogProc() const { return original_dialog_proc_; }

 private:
  static intptr_t SARNIC_CALLBACK HostDialogProc(WindowSystem::WindowHandle window,
                                                 unsigned message, WindowSystem::WParam wparam,
                                                 WindowSystem::LParam lparam);
  static WindowSystem::LResult SARNIC_CALLBACK HostWindowProc(WindowSystem::WindowHandle window,
                                                              unsigned message,
                                                              WindowSystem::WParam wparam,
                                                              WindowSystem::LParam lparam);
  void Loop(bool with_back_button);

  std::thread thread_;
  WindowSystem::WindowHandle window_ = nullptr;
  WindowSystem::ThreadId ui_thread_ = 0;
  WindowSystem::WindowProc original_window_proc_ = nullptr;
  WindowSystem::DialogProc original_dialog_proc_ = nullptr;
  WindowSystem::WindowProc system_dialog_proc_ = nullptr;
  std::atomic<intptr_t> page_change_answer_{0};
  mutable std::mutex mu_;
  std::vector<DialogCall> dialog_calls_;
  std::vector<unsigned> window_calls_;
  bool stopped_ = false;
};

}  // namespace SarnicTest

#endif  // SARNIC_TESTS_INSTALLER_HOST_H_
