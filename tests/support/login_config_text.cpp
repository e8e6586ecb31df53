#include "tests/support/login_config_text.h"

namespace testing_support {

std::string LoginConfigXml(const std::vector<std::vector<uint16_t>>& regions, int64_t timeoutSecs) {
  std::string text =
      "<VeskLoginServiceConfig><Settings><ProductId>7</ProductId><MessageTimeoutSecs>" +
      std::to_string(timeoutSecs) + "</MessageTimeoutSecs></Settings><RegionList>";
  for (size_t r = 0; r < regions.size(); ++r) {
    text += "<Region regionName=\"region" + std::to_string(r) +
            "\"><PingServer serverName=\"ping\"><Address>127.0.0.1</Address><Port>1</Port></PingServer>"
            "<LoginServerList>";
    for (size_t s = 0; s < regions[r].size(); ++s) {
      text += "<LoginServer serverName=\"server" + std::to_string(s) + "\"><Address>127.0.0.1</Address><Port>" +
              std::to_string(regions[r][s]) + "</Port></LoginServer>";
    }
    text += "</LoginServerList></Region>";
  }
  text += "</RegionList></VeskLoginServiceConfig>";
  return text;
}

}  // namespace testing_support
