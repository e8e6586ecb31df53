/*
 * Builds the XML text of a login configuration and stores such a text in a pack as one raw file
 * entry. The two steps are separate, so a test can alter the text or supply its own before packing
 * it.
 */
#include "tests/support/login_config_text.h"

#include <memory>

#include "archive/yav_archive.h"
#include "foundation/lookup3.h"
#include "foundation/memory_buffer.h"
#include "foundation/wide_string.h"

namespace testing_support {

// The inserted values are all numbers, so nothing needs escaping. An empty list of regions gives
// an empty RegionList, and a region without ports still gets its ping server.
std::string LoginConfigXml(const std::vector<std::vector<uint16_t>>& regions, int64_t timeoutSecs) {
  std::string text =
      "<VeskLoginServiceConfig><Settings><ProductId>7</ProductId><MessageTimeoutSecs>" +
      std::to_string(timeoutSecs) + "</MessageTimeoutSecs></Settings><RegionList>";
  for (size_t r = 0; r < regions.size(); ++r) {
    text +=
        "<Region regionName=\"region" + std::to_string(r) +
        "\"><PingServer serverName=\"ping\"><Address>127.0.0.1</Address><Port>1</Port></PingServer>"
        "<LoginServerList>";
    for (size_t s = 0; s < regions[r].size(); ++s) {
      text += "<LoginServer serverName=\"server" + std::to_string(s) +
              "\"><Address>127.0.0.1</Address><Port>" + std::to_string(regions[r][s]) +
              "</Port></LoginServer>";
    }
    text += "</LoginServerList></Region>";
  }
  text += "</RegionList></VeskLoginServiceConfig>";
  return text;
}

bool WriteLoginConfigPack(const std::string& packPath, const std::string& text) {
  std::unique_ptr<YAV::iYavArchive> archive(
      YAV::OpenYavArchive(WideString(packPath.c_str()), YAV::kOpenCreate, nullptr));
  if (archive == nullptr) return false;
  // The configuration file's id, as the login module looks it up.
  YAV::BasicFileInfo info;
  info.idHigh = 0x504FD925;
  info.idLow = 0xD10F854D;
  // Both sizes are equal because the text is stored as it is, uncompressed. They are 32 bits wide,
  // so the text must stay under 4 GiB.
  info.uncompressedSize = static_cast<uint32_t>(text.size());
  info.storedSize = static_cast<uint32_t>(text.size());
  info.metadataSize = 0;
  info.metadataHash = Lookup3Hash("", 0, 0);
  // Wraps the bytes of text without changing them; the cast is there because the buffer takes a
  // non-const pointer.
  DataIO::DataMemoryBuffer data(const_cast<char*>(text.data()), static_cast<int64_t>(text.size()));
  DataIO::DataMemoryBuffer metadata(nullptr, 0);
  return archive->AddRawFile(info, &data, &metadata);
}

}  // namespace testing_support
