/*
 * Turns a login server payload into a typed response in two steps: CreateResponse picks the class
 * for a numeric type, then the virtual Parse fills it. The derived Parse methods run the base one
 * first, because sequence and error come before the body on the wire, and && stops at the first
 * failed read.
 */
#include "login/library/login_response.h"

#include "foundation/data_serializer.h"

LoginServerResponse::LoginServerResponse(uint32_t type)
    : type_(type), sequence_(0), error_(kLoginErrorUnset) {}

LoginServerResponse::~LoginServerResponse() = default;

bool LoginServerResponse::Parse(DataIO::iDataSerializer* serializer) {
  if (serializer == nullptr) return false;
  // Read into locals so that sequence_ and error_ change together or not at all: a payload of four
  // bytes yields a sequence but no error, and both members keep their old values.
  uint32_t sequence;
  uint16_t error;
  if (!serializer->ReadUInt32(&sequence) || !serializer->ReadUInt16(&error)) return false;
  sequence_ = sequence;
  error_ = error;
  return true;
}

bool ConnectResponse::Parse(DataIO::iDataSerializer* serializer) {
  return LoginServerResponse::Parse(serializer) && serializer->ReadUInt32(&value_);
}

bool AuthenticateResponse::Parse(DataIO::iDataSerializer* serializer) {
  return LoginServerResponse::Parse(serializer) && serializer->ReadString32(&accountName_, 0) &&
         serializer->ReadString32(&token_, 0);
}

bool GetServerListResponse::Parse(DataIO::iDataSerializer* serializer) {
  return LoginServerResponse::Parse(serializer) && serverList_.Parse(serializer);
}

bool GetCharacterSummariesResponse::Parse(DataIO::iDataSerializer* serializer) {
  return LoginServerResponse::Parse(serializer) && summaries_.Parse(serializer);
}

bool GetProductAccountPropertyListResponse::Parse(DataIO::iDataSerializer* serializer) {
  return LoginServerResponse::Parse(serializer) && properties_.Parse(serializer);
}

bool CreateResponse(LoginServerResponsePtr* handle, uint32_t type) {
  if (handle == nullptr) return false;
  LoginServerResponse* response = nullptr;
  switch (type) {
    case kLoginResponseOpenConnection: response = new OpenConnectionResponse; break;
    case kLoginResponseCloseConnection: response = new CloseConnectionResponse; break;
    case kLoginResponseConnect: response = new ConnectResponse; break;
    case kLoginResponseAuthenticate: response = new AuthenticateResponse; break;
    case kLoginResponseReauthenticate: response = new ReauthenticateResponse; break;
    case kLoginResponseGetServerList: response = new GetServerListResponse; break;
    case kLoginResponseGetCharacterSummaries: response = new GetCharacterSummariesResponse; break;
    case kLoginResponseRefreshAuthentication:
    // These two replies have no body, so the base class serves both and must be told which type it
    // stands for.
    case kLoginResponseServerLoginClearance: response = new LoginServerResponse(type); break;
    case kLoginResponseGetProductAccountPropertyList:
      response = new GetProductAccountPropertyListResponse;
      break;
    default: break;
  }
  handle->Assign(response);
  // Comparing the types catches a class whose constructor passes another constant than its case
  // label.
  return response != nullptr && response->GetType() == type;
}
