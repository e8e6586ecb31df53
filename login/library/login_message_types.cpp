/*
 * Translates between the three numberings of the login protocol: request types, response types and
 * frame ids. A request's type gives the id it is sent under and the response type to expect, while
 * a reply's id gives the response type to parse it into. Each lookup answers with its none value,
 * 0, where there is no counterpart.
 */
#include "login/library/login_message_types.h"

uint16_t MessageIdForRequestType(uint32_t requestType) {
  switch (requestType) {
    case kLoginRequestConnect: return kLoginMessageConnect;
    case kLoginRequestAuthenticate: return kLoginMessageAuthenticate;
    case kLoginRequestReauthenticate: return kLoginMessageReauthenticate;
    case kLoginRequestGetServerList: return kLoginMessageGetServerList;
    case kLoginRequestGetCharacterSummaries: return kLoginMessageGetCharacterSummaries;
    case kLoginRequestRefreshAuthentication: return kLoginMessageRefreshAuthentication;
    case kLoginRequestServerLoginClearance: return kLoginMessageServerLoginClearance;
    case kLoginRequestGetProductAccountPropertyList:
      return kLoginMessageGetProductAccountPropertyList;
    case kLoginRequestEventNotify: return kLoginMessageEventNotify;
    default: return kLoginMessageNone;
  }
}

uint32_t ResponseTypeForRequestType(uint32_t requestType) {
  // Requests 1 to 10 and their responses share numbers, so 6 maps to 6; 0, 11 and anything above
  // fall through. A new type inside this range needs a response of the same number.
  if (requestType >= kLoginRequestOpenConnection &&
      requestType <= kLoginRequestGetProductAccountPropertyList) {
    return requestType;
  }
  return kLoginResponseNone;
}

uint32_t ResponseTypeForMessageId(uint16_t messageId) {
  switch (messageId) {
    case kLoginMessageConnectReply: return kLoginResponseConnect;
    case kLoginMessageAuthenticateReply: return kLoginResponseAuthenticate;
    case kLoginMessageReauthenticateReply: return kLoginResponseReauthenticate;
    case kLoginMessageGetServerListReply: return kLoginResponseGetServerList;
    case kLoginMessageGetCharacterSummariesReply: return kLoginResponseGetCharacterSummaries;
    case kLoginMessageRefreshAuthenticationReply: return kLoginResponseRefreshAuthentication;
    case kLoginMessageServerLoginClearanceReply: return kLoginResponseServerLoginClearance;
    case kLoginMessageGetProductAccountPropertyListReply:
      return kLoginResponseGetProductAccountPropertyList;
    default: return kLoginResponseNone;
  }
}
