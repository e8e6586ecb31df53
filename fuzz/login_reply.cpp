// The login server's replies as the network client turns frames into
// responses: the frame's message id (first two input bytes, big-endian)
// chooses the response, the rest is the payload parsed big-endian; a
// server list that parses is walked as the login dialog walks it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/data_serializer.h"
#include "login/library/login_message_types.h"
#include "login/library/login_response.h"

namespace {

void Walk(const IServerList& list) {
  for (uint32_t c = 0; c <= list.GetCount(); ++c) {
    const IClusterInfo* cluster = list.GetCluster(c);
    if (cluster == nullptr) continue;
    WideString(cluster->GetName()).Utf8();
    if (cluster->GetAddress() != nullptr) std::strlen(cluster->GetAddress());
    if (cluster->GetStatusDetails() != nullptr) std::strlen(cluster->GetStatusDetails());
    cluster->GetProperty("url");
    for (uint32_t s = 0; s <= cluster->GetServerCount(); ++s) {
      const IServerInfo* server = cluster->GetServer(s);
      if (server == nullptr) continue;
      WideString(server->GetName()).Utf8();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint16_t id = static_cast<uint16_t>((data[0] << 8) | data[1]);
  const uint32_t type = ResponseTypeForMessageId(id);
  if (type == 0) return 0;
  LoginServerResponsePtr response;
  if (!CreateResponse(&response, type)) return 0;
  DataIO::DataSerializerBuffer payload(data + 2, static_cast<uint32_t>(size - 2));
  payload.SetByteOrder(1);
  if (!response->Parse(&payload)) return 0;
  auto list = LoginResponseCast<GetServerListResponse>(response);
  if (list) Walk(list->GetServerList());
  return 0;
}
