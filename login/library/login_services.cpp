#include "login/library/login_services.h"

#include <atomic>

namespace {
std::atomic<bool> g_threaded{false};
}  // namespace

ILoginServicesCallback::~ILoginServicesCallback() = default;
ILoginServices::~ILoginServices() = default;

namespace LoginService {

void SetThreaded(bool threaded) { g_threaded.store(threaded); }
bool IsThreaded() { return g_threaded.load(); }

}  // namespace LoginService
