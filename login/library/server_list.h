// The server list of a GETSERVERLIST reply: clusters, each with its server
// entries and its settings, behind the read-only interfaces the caller's
// callback is handed (valid only during that call).
// Threading: filled by the reply's parser, read afterwards on one thread at a
// time (the name texts keep a UTF-8 cache).
#ifndef TRELVAN_LOGIN_LIBRARY_SERVER_LIST_H_
#define TRELVAN_LOGIN_LIBRARY_SERVER_LIST_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/wide_string.h"
#include "login/library/login_library_object.h"

namespace DataIO {
class iDataSerializer;
}

class IServerInfo {
 public:
  virtual ~IServerInfo() = default;
  virtual uint8_t GetId() const = 0;
  virtual uint8_t GetFlags() const = 0;
  // Null when the name is empty.
  virtual const char16_t* GetName() const = 0;
};

class IClusterInfo {
 public:
  virtual ~IClusterInfo() = default;
  virtual uint8_t GetId() const = 0;
  // Null when the name is empty.
  virtual const char16_t* GetName() const = 0;
  // Never null; empty when the setting was absent.
  virtual const char* GetAddress() const = 0;
  virtual uint16_t GetPort() const = 0;
  virtual uint16_t GetPopulation() const = 0;
  virtual uint16_t GetPopulationMax() const = 0;
  virtual uint8_t GetLanguage() const = 0;
  virtual uint8_t GetStatus() const = 0;
  // 2 for an invitation setting of exactly "Y", 1 for any other value, 0
  // when the setting was absent.
  virtual uint16_t GetInvite() const = 0;
  // Never null.
  virtual const char* GetStatusDetails() const = 0;
  virtual uint32_t GetServerCount() const = 0;
  // Null when `index` is not below the count.
  virtual const IServerInfo* GetServer(uint32_t index) const = 0;
  virtual bool GetFlag() const = 0;
  // The value sent for exactly `key` (case-sensitive); null when absent or
  // `key` is null.
  virtual const char* GetProperty(const char* key) const = 0;
  // Every setting of the record, key to value (UTF-8).
  virtual const std::map<std::string, std::string>& GetProperties() const = 0;
};

class IServerList {
 public:
  virtual ~IServerList() = default;
  virtual uint32_t GetCount() const = 0;
  // Null when `index` is not below the count.
  virtual const IClusterInfo* GetCluster(uint32_t index) const = 0;
};

class ServerInfo : public IServerInfo {
 public:
  ServerInfo() = default;
  ServerInfo(uint8_t id, uint8_t flags, const WideString& name)
      : id_(id), flags_(flags), name_(name) {}

  uint8_t GetId() const override { return id_; }
  uint8_t GetFlags() const override { return flags_; }
  const char16_t* GetName() const override;

 private:
  uint8_t id_ = 0;
  uint8_t flags_ = 0;
  WideString name_;
};

class ClusterInfo : public IClusterInfo {
 public:
  ClusterInfo() = default;

  // Reads one cluster record (big-endian serializer): id, flag, the server
  // entries, the settings. Settings keep the first value of a repeated key;
  // the fields named by a key take its last. False at the first read that
  // fails; what was read so far stays.
  bool Parse(DataIO::iDataSerializer* serializer);

  uint8_t GetId() const override { return id_; }
  const char16_t* GetName() const override;
  const char* GetAddress() const override { return address_.c_str(); }
  uint16_t GetPort() const override { return port_; }
  uint16_t GetPopulation() const override { return population_; }
  uint16_t GetPopulationMax() const override { return populationMax_; }
  uint8_t GetLanguage() const override { return language_; }
  uint8_t GetStatus() const override { return status_; }
  uint16_t GetInvite() const override { return invite_; }
  const char* GetStatusDetails() const override { return statusDetails_.c_str(); }
  uint32_t GetServerCount() const override { return static_cast<uint32_t>(servers_.size()); }
  const IServerInfo* GetServer(uint32_t index) const override;
  bool GetFlag() const override { return flag_ != 0; }
  const char* GetProperty(const char* key) const override;
  const std::map<std::string, std::string>& GetProperties() const override { return settings_; }

 private:
  void ApplySetting(const std::string& key, const std::string& value);

  uint8_t id_ = 0;
  WideString name_;
  std::string address_;
  uint16_t port_ = 0;
  uint16_t population_ = 0;
  uint16_t populationMax_ = 0;
  uint8_t language_ = 0;
  uint8_t status_ = 0;
  uint16_t invite_ = 0;
  std::string statusDetails_;
  std::vector<ServerInfo> servers_;
  uint8_t flag_ = 0;
  std::map<std::string, std::string> settings_;
};

class ServerList : public LoginLibraryObject, public IServerList {
 public:
  ServerList() = default;
  // Copies every cluster with its servers and settings.
  ServerList(const ServerList&) = default;
  ServerList& operator=(const ServerList&) = default;

  // Reads the 32-bit cluster count and that many cluster records, appending
  // one cluster at a time (nothing is reserved from the count). False at
  // the first read that fails; the clusters read so far stay.
  bool Parse(DataIO::iDataSerializer* serializer);

  uint32_t GetCount() const override { return static_cast<uint32_t>(clusters_.size()); }
  const IClusterInfo* GetCluster(uint32_t index) const override;

 private:
  std::vector<ClusterInfo> clusters_;
};

#endif  // TRELVAN_LOGIN_LIBRARY_SERVER_LIST_H_
