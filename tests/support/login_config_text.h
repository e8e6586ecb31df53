// Login library configuration texts for tests: regions of login servers on
// 127.0.0.1 at the given ports, and the pack that carries them.
#ifndef TRELVAN_TESTS_SUPPORT_LOGIN_CONFIG_TEXT_H_
#define TRELVAN_TESTS_SUPPORT_LOGIN_CONFIG_TEXT_H_

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// One Region per entry of `regions`, named "region0", "region1"...; each
// holds a login server "server<i>" for each port, in order.
std::string LoginConfigXml(const std::vector<std::vector<uint16_t>>& regions,
                           int64_t timeoutSecs = 30);

// Stores `text` as the login library's configuration file in the pack at
// `packPath` (created when missing), where the login module looks for it.
bool WriteLoginConfigPack(const std::string& packPath, const std::string& text);

}  // namespace testing_support

#endif  // TRELVAN_TESTS_SUPPORT_LOGIN_CONFIG_TEXT_H_
