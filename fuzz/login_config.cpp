// The login library's configuration text as the login module hands it to
// the services: the input is the text up to its first NUL. A text that
// parses sets up the network side (no connection is made before a request)
// and is shut down again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "login/library/login_services.h"

namespace {

class IgnoringCallback : public ILoginServicesCallback {
 public:
  void OnAuthenticate(const char*, const char*) override {}
  void OnFailure(int) override {}
  void OnReauthenticate() override {}
  void OnServerList(int, IServerList*) override {}
  void OnCharacterSummaries(int, ICharacterSummaryList*) override {}
  void OnLoginClearance(int) override {}
  void OnRefreshAuthentication(int) override {}
  void OnProductAccountPropertyList(int, IProductAccountPropertyList*) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact copy with nothing after its terminator, so that a read past
  // the end is caught.
  const std::string text(reinterpret_cast<const char*>(data), size);
  IgnoringCallback callback;
  fuzz_support::DiscardingLogger logger;
  ILoginServices* services = LoginService::CreateLoginServices(&callback, &logger);
  if (services == nullptr) return 0;
  services->InitializeXml(text.c_str());
  services->Shutdown();
  delete services;
  return 0;
}
