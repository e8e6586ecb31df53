/*
 * Parses the reply's cluster records into objects that are then read through the const interfaces.
 * ServerList::Parse reads a count and lets each new ClusterInfo parse itself: first its server
 * entries, then key and value pairs that go both into a map and, for known keys, into typed
 * fields. The reads follow the order of the record, so a field cannot be moved without breaking
 * what comes after it.
 */
#include "login/library/server_list.h"

#include "foundation/data_serializer.h"

namespace {

const char16_t* TextOrNull(const WideString& text) {
  return text.Length() > 0 ? text.Text() : nullptr;
}

// Leading white space skipped, digits up to the first other character, 0
// without any. Unsigned arithmetic wraps, so the low bits (all a field
// keeps) are exact however long the number.
uint32_t DecimalValue(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  // For "70000" the result is 70000, and the cast to a 16-bit port then keeps 70000 - 65536 =
  // 4464.
  uint32_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10u + static_cast<uint32_t>(text[i] - '0');
  }
  return value;
}

// A string of the record as UTF-8 bytes ("" for text that is not UTF-8).
bool ReadText(DataIO::iDataSerializer* serializer, std::string* out) {
  WideString text;
  if (!serializer->ReadString32(&text, 0)) return false;
  const char* utf8 = text.Utf8();
  out->assign(utf8 != nullptr ? utf8 : "");
  return true;
}

}  // namespace

const char16_t* ServerInfo::GetName() const { return TextOrNull(name_); }

const char16_t* ClusterInfo::GetName() const { return TextOrNull(name_); }

// The pointer leads into the vector, so it is good only while this cluster lives and parses
// nothing more.
const IServerInfo* ClusterInfo::GetServer(uint32_t index) const {
  return index < servers_.size() ? &servers_[index] : nullptr;
}

const char* ClusterInfo::GetProperty(const char* key) const {
  if (key == nullptr) return nullptr;
  auto found = settings_.find(key);
  return found != settings_.end() ? found->second.c_str() : nullptr;
}

// Keys match exactly. One that is not listed here changes no field and can be read through
// GetProperty.
void ClusterInfo::ApplySetting(const std::string& key, const std::string& value) {
  if (key == "setting.name") {
    name_.AssignUtf8(value.c_str(), static_cast<int>(value.size()));
  } else if (key == "setting.net.address") {
    address_ = value;
  } else if (key == "setting.net.port") {
    port_ = static_cast<uint16_t>(DecimalValue(value));
  } else if (key == "status.pop") {
    population_ = static_cast<uint16_t>(DecimalValue(value));
  } else if (key == "setting.pop_max") {
    populationMax_ = static_cast<uint16_t>(DecimalValue(value));
  } else if (key == "setting.language") {
    language_ = static_cast<uint8_t>(DecimalValue(value));
  } else if (key == "status.status") {
    status_ = static_cast<uint8_t>(DecimalValue(value));
  } else if (key == "setting.invite") {
    invite_ = value == "Y" ? 2 : 1;
  } else if (key == "setting.status_details") {
    statusDetails_ = value;
  }
}

bool ClusterInfo::Parse(DataIO::iDataSerializer* serializer) {
  if (serializer == nullptr) return false;
  if (!serializer->ReadUInt8(&id_) || !serializer->ReadUInt8(&flag_)) return false;
  uint32_t serverCount;
  if (!serializer->ReadUInt32(&serverCount)) return false;
  // Entries are added as they are read, so a count larger than the data ends at the first failing
  // read instead of allocating for the whole count.
  for (uint32_t i = 0; i < serverCount; ++i) {
    uint8_t id;
    uint8_t flags;
    WideString name;
    if (!serializer->ReadUInt8(&id) || !serializer->ReadUInt8(&flags) ||
        !serializer->ReadString32(&name, 0)) {
      return false;
    }
    servers_.emplace_back(id, flags, name);
  }
  uint32_t settingCount;
  if (!serializer->ReadUInt32(&settingCount)) return false;
  for (uint32_t i = 0; i < settingCount; ++i) {
    std::string key;
    std::string value;
    if (!ReadText(serializer, &key) || !ReadText(serializer, &value)) return false;
    // emplace leaves an existing key alone while ApplySetting assigns each time: "status.pop" sent
    // as 5 and then 9 gives the property "5" and a population of 9.
    settings_.emplace(key, value);
    ApplySetting(key, value);
  }
  return true;
}

const IClusterInfo* ServerList::GetCluster(uint32_t index) const {
  return index < clusters_.size() ? &clusters_[index] : nullptr;
}

bool ServerList::Parse(DataIO::iDataSerializer* serializer) {
  if (serializer == nullptr) return false;
  uint32_t count;
  if (!serializer->ReadUInt32(&count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    // The cluster is added before it is parsed, so after a failure the list also holds the partly
    // read one.
    clusters_.emplace_back();
    if (!clusters_.back().Parse(serializer)) return false;
  }
  return true;
}
