// The class library's window object: wraps one window handle and keeps the
// process-wide map from handles to their permanent window objects, so that
// window procedures can find the object of the window they serve. The map
// is safe to use from any thread; one object is used by its window's thread.
#ifndef SARNIC_AFX_WINDOW_H_
#define SARNIC_AFX_WINDOW_H_

#include <atomic>

#include "plugin/window_system.h"

class CWnd {
 public:
  CWnd() = default;
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;
  // Lets go of the window if still attached; the window itself lives on.
  virtual ~CWnd();

  // Makes this the window's permanent object. Fails (false) when this object
  // is attached already, the handle is null or another object holds it.
  bool Attach(WindowSystem::WindowHandle window);
  // Removes this object from the map; returns the handle it held.
  WindowSystem::WindowHandle Detach();
  WindowSystem::WindowHandle GetSafeHwnd() const { return window_.load(); }

  // The permanent object of `window`, or null.
  static CWnd* FromHandlePermanent(WindowSystem::WindowHandle window);

 private:
  // Atomic: a destroy on the window's thread detaches while the owner of
  // the object may be asking from its own thread.
  std::atomic<WindowSystem::WindowHandle> window_{nullptr};
};

#endif  // SARNIC_AFX_WINDOW_H_
