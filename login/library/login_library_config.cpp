#include "login/library/login_library_config.h"

#include <tinyxml.h>

#include <limits>
#include <locale>
#include <sstream>

#include "foundation/xml_document.h"

namespace {

// An element's text is its first text child; comments and other nodes
// before it are passed over. Null when the element or the text is missing.
const char* ElementText(const TiXmlElement* parent, const char* name) {
  const TiXmlElement* element = parent->FirstChildElement(name);
  if (element == nullptr) return nullptr;
  for (const TiXmlNode* node = element->FirstChild(); node != nullptr; node = node->NextSibling()) {
    const TiXmlText* text = node->ToText();
    if (text != nullptr) return text->Value();
  }
  return nullptr;
}

// Formatted stream input: leading white space skipped, the number ends at
// the first character that cannot continue it, and the rest is ignored.
// False when no number is read or it does not fit the target. The stream
// reads into a signed 64-bit value and the range is checked here, because
// the stream's own unsigned input turns "-1" into the largest value.
template <typename T>
bool ReadNumber(const TiXmlElement* parent, const char* name, T* out) {
  *out = 0;
  const char* text = ElementText(parent, name);
  if (text == nullptr) return false;
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  int64_t value = 0;
  in >> value;
  if (in.fail()) return false;
  if (value < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      value > static_cast<int64_t>(std::numeric_limits<T>::max())) {
    return false;
  }
  *out = static_cast<T>(value);
  return true;
}

bool ReadServer(const TiXmlElement* element, ConfigServer* server) {
  const char* name = element->Attribute("serverName");
  if (name == nullptr) return false;
  const char* address = ElementText(element, "Address");
  if (address == nullptr) return false;
  if (!ReadNumber(element, "Port", &server->port)) return false;
  server->name = WideString(name);
  server->address = address;
  return true;
}

bool ReadRegion(const TiXmlElement* element, ConfigRegion* region) {
  const char* name = element->Attribute("regionName");
  if (name == nullptr) return false;
  const TiXmlElement* ping = element->FirstChildElement("PingServer");
  if (ping == nullptr || !ReadServer(ping, &region->pingServer)) return false;
  const TiXmlElement* list = element->FirstChildElement("LoginServerList");
  if (list == nullptr) return false;
  for (const TiXmlElement* entry = list->FirstChildElement("LoginServer"); entry != nullptr;
       entry = entry->NextSiblingElement("LoginServer")) {
    ConfigServer server;
    if (ReadServer(entry, &server)) region->loginServers.push_back(server);
  }
  if (region->loginServers.empty()) return false;
  region->name = WideString(name);
  return true;
}

}  // namespace

bool LoginLibraryConfig::ParseXml(const char* text) {
  if (text == nullptr) return false;
  TiXmlDocument document;
  if (!XmlParseGuarded(&document, text)) return false;

  const TiXmlElement* root = document.FirstChildElement("VeskLoginServiceConfig");
  if (root == nullptr) return false;
  const TiXmlElement* settings = root->FirstChildElement("Settings");
  if (settings == nullptr) return false;
  uint16_t productId;
  int64_t timeout;
  if (!ReadNumber(settings, "ProductId", &productId)) return false;
  if (!ReadNumber(settings, "MessageTimeoutSecs", &timeout)) return false;

  const TiXmlElement* list = root->FirstChildElement("RegionList");
  if (list == nullptr) return false;
  std::vector<ConfigRegion> regions;
  for (const TiXmlElement* entry = list->FirstChildElement("Region"); entry != nullptr;
       entry = entry->NextSiblingElement("Region")) {
    ConfigRegion region;
    if (ReadRegion(entry, &region)) regions.push_back(region);
  }
  if (regions.empty()) return false;

  // Nothing is replaced before the whole text has been read: a failed
  // re-parse must not leave valid services with half a configuration.
  productId_ = productId;
  messageTimeoutSecs_ = timeout;
  regions_.swap(regions);
  valid_ = true;
  return true;
}
