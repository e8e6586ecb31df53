#include "plugin/nsis_frame.h"

#include <exception>
#include <memory>
#include <string>

#include "plugin/afx_exception.h"
#include "plugin/afx_module_state.h"
#include "plugin/afx_sync.h"
#include "plugin/dispatcher_manager.h"
#include "plugin/exception.h"

namespace Varnock {
namespace NSIS {
namespace {

void PushError(NsisStack& stack, const std::string& message, const std::string& code) {
  stack.PushResult(message);
  stack.PushResult(code);
  stack.PushResult("error");
}

// Class-library carriers of our own and of standard exceptions are taken
// apart so that the result shows what they carry.
[[noreturn]] void Unwrap(CException* exception) {
  if (auto* wrapped = dynamic_cast<Varnock::MFC::CWrappedException*>(exception)) {
    std::unique_ptr<Varnock::Exception> carried(wrapped->Carried().Clone());
    exception->Delete();
    carried->Raise();
  }
  if (auto* standard = dynamic_cast<Varnock::MFC::CStdException*>(exception)) {
    std::exception_ptr carried;
    try {
      standard->Rethrow();
    } catch (...) {
      carried = std::current_exception();
    }
    exception->Delete();
    std::rethrow_exception(carried);
  }
  throw exception;
}

// The calls running now, in every thread. An installer that does not keep
// the plug-in loaded frees its file right after a call, under the system's
// loader lock, where nothing may wait for the window's thread: so the last
// call to end lets go of the window threads itself.
struct CallsInFlight {
  CCriticalSection lock;
  int count = 0;
  bool releasing = false;
  CEvent released{true};
};

CallsInFlight calls;

void EnterCall() {
  for (;;) {
    {
      CSingleLock lock(&calls.lock);
      if (!calls.releasing) {
        ++calls.count;
        return;
      }
    }
    // The release may be waiting for this very thread's dispatcher, which
    // only this thread can shut down.
    KDW::Threading::DispatcherManager::ProcessCurrentThread();
    WindowSystem::Handle released = calls.released.GetHandle();
    WindowSystem::WaitAny(&released, 1, 10);
  }
}

void LeaveCall() {
  {
    CSingleLock lock(&calls.lock);
    if (--calls.count > 0) return;
    calls.releasing = true;
    calls.released.ResetEvent();
  }
  try {
    KDW::Threading::DispatcherManager::Release();
  } catch (...) {
  }
  CSingleLock lock(&calls.lock);
  calls.releasing = false;
  calls.released.SetEvent();
}

// Counts the call for as long as it runs.
class CallScope {
 public:
  CallScope() { EnterCall(); }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  ~CallScope() { LeaveCall(); }
};

}  // namespace

void RunNsisFunction(const NsisBody& body, WindowSystem::WindowHandle parent, int string_size,
                     char* variables, StackNode** stack_top) {
  CallScope call;
  CModuleStateScope module_state(PluginModuleState());
  try {
    NsisContext context(parent, string_size, variables, stack_top);
    NsisStack& stack = context.Stack();
    try {
      try {
        context.Initialize();
        body(context);
        context.RaisePendingWindowException();
        stack.PushResult("Ok");
      } catch (CException* exception) {
        Unwrap(exception);
      }
    } catch (const NsisException& e) {
      PushError(stack, e.Message(), std::to_string(e.Code()));
    } catch (const Varnock::Exception& e) {
      PushError(stack, e.Message(), "-1");
    } catch (CException* e) {
      char message[kClassErrorMessageSize] = {};
      e->GetErrorMessage(message, sizeof(message));
      PushError(stack, message, "-3");
      e->Delete();
    } catch (const std::exception& e) {
      PushError(stack, e.what(), "-2");
    } catch (...) {
      PushError(stack, "An unexpected exception occurred", "-1");
    }
  } catch (...) {
    // Only building the context can get here (its objects failed to be
    // made); there is nothing to report on.
  }
}

}  // namespace NSIS
}  // namespace Varnock
