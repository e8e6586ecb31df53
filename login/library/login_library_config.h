// What the login library knows before it talks to anybody: the product
// number, how long an unanswered request may wait, and the login servers
// grouped into regions, read from the "VeskLoginServiceConfig" XML text.
// Threading: parsed and read by the callers of the login services, one
// thread at a time.
#ifndef TRELVAN_LOGIN_LIBRARY_LOGIN_LIBRARY_CONFIG_H_
#define TRELVAN_LOGIN_LIBRARY_LOGIN_LIBRARY_CONFIG_H_

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/wide_string.h"
#include "login/library/login_library_object.h"

// One PingServer or LoginServer element.
struct ConfigServer {
  WideString name;
  // Exactly as the XML reader gives it (UTF-8): a dotted IPv4 address or a
  // host name.
  std::string address;
  uint16_t port = 0;
};

// One Region element; only regions with at least one valid login server are
// kept.
struct ConfigRegion {
  WideString name;
  // Stored and copied with the region; never connected to.
  ConfigServer pingServer;
  // In document order; never empty.
  std::vector<ConfigServer> loginServers;
};

class LoginLibraryConfig : public LoginLibraryObject {
 public:
  LoginLibraryConfig() = default;
  ~LoginLibraryConfig() override = default;

  // Parses the whole configuration text (UTF-8, NUL-terminated). True, with
  // every field replaced and the valid flag set, when the text holds the
  // settings and at least one usable region. False for a null text, one
  // that does not parse (see XmlParseGuarded: too deep a nesting and text
  // after the document fail too) or lacks something required; the object,
  // valid flag included, is then left as it was. Logs nothing.
  bool ParseXml(const char* text);

  bool IsValid() const { return valid_; }
  uint16_t GetProductId() const { return productId_; }
  // Seconds after its time stamp at which an outstanding request is
  // answered with a time-out.
  int64_t GetMessageTimeoutSecs() const { return messageTimeoutSecs_; }
  // In document order.
  const std::vector<ConfigRegion>& GetRegions() const { return regions_; }

 private:
  bool valid_ = false;
  uint16_t productId_ = 0;
  int64_t messageTimeoutSecs_ = 0;
  std::vector<ConfigRegion> regions_;
};

#endif  // TRELVAN_LOGIN_LIBRARY_LOGIN_LIBRARY_CONFIG_H_
