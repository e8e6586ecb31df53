#include "plugin/afx_window.h"

#include <map>

#include "plugin/afx_sync.h"

namespace {

struct HandleMap {
  CCriticalSection lock;
  std::map<WindowSystem::WindowHandle, CWnd*> permanent;
};

// Made as the file loads and destroyed as it unloads: a map left behind
// by every load would add up in an installer that loads us for each call.
HandleMap handle_map;

HandleMap& Map() { return handle_map; }

}  // namespace

CWnd::~CWnd() { Detach(); }

bool CWnd::Attach(WindowSystem::WindowHandle window) {
  if (window == nullptr || window_ != nullptr) return false;
  HandleMap& map = Map();
  CSingleLock lock(&map.lock);
  if (!map.permanent.emplace(window, this).second) return false;
  window_ = window;
  return true;
}

WindowSystem::WindowHandle CWnd::Detach() {
  WindowSystem::WindowHandle window = window_;
  if (window == nullptr) return nullptr;
  HandleMap& map = Map();
  CSingleLock lock(&map.lock);
  auto it = map.permanent.find(window);
  if (it != map.permanent.end() && it->second == this) map.permanent.erase(it);
  window_ = nullptr;
  return window;
}

CWnd* CWnd::FromHandlePermanent(WindowSystem::WindowHandle window) {
  HandleMap& map = Map();
  CSingleLock lock(&map.lock);
  auto it = map.permanent.find(window);
  return it == map.permanent.end() ? nullptr : it->second;
}
