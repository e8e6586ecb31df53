// The login protocol's numbers: request types, response types, the message
// ids of the frames on the wire, the error values of a reply, and the
// mappings between them. Pure functions; safe on any thread.
#ifndef TRELVAN_LOGIN_LIBRARY_LOGIN_MESSAGE_TYPES_H_
#define TRELVAN_LOGIN_LIBRARY_LOGIN_MESSAGE_TYPES_H_

#include <cstdint>

// LoginServerRequest::GetType. The first two never reach the wire: the
// network client carries them out itself.
enum LoginRequestType : uint32_t {
  kLoginRequestNone = 0,
  kLoginRequestOpenConnection = 1,
  kLoginRequestCloseConnection = 2,
  kLoginRequestConnect = 3,
  kLoginRequestAuthenticate = 4,
  kLoginRequestReauthenticate = 5,
  kLoginRequestGetServerList = 6,
  kLoginRequestGetCharacterSummaries = 7,
  kLoginRequestRefreshAuthentication = 8,
  kLoginRequestServerLoginClearance = 9,
  kLoginRequestGetProductAccountPropertyList = 10,
  kLoginRequestEventNotify = 11,
};

// LoginServerResponse::GetType; each answers the request type of the same
// number.
enum LoginResponseType : uint32_t {
  kLoginResponseNone = 0,
  kLoginResponseOpenConnection = 1,
  kLoginResponseCloseConnection = 2,
  kLoginResponseConnect = 3,
  kLoginResponseAuthenticate = 4,
  kLoginResponseReauthenticate = 5,
  kLoginResponseGetServerList = 6,
  kLoginResponseGetCharacterSummaries = 7,
  kLoginResponseRefreshAuthentication = 8,
  kLoginResponseServerLoginClearance = 9,
  kLoginResponseGetProductAccountPropertyList = 10,
};

// The 16-bit type of a frame: requests odd, their replies the next even id.
enum LoginMessageId : uint16_t {
  kLoginMessageNone = 0,
  kLoginMessageConnect = 1,
  kLoginMessageConnectReply = 2,
  kLoginMessageAuthenticate = 3,
  kLoginMessageAuthenticateReply = 4,
  kLoginMessageReauthenticate = 5,
  kLoginMessageReauthenticateReply = 6,
  kLoginMessageGetServerList = 7,
  kLoginMessageGetServerListReply = 8,
  kLoginMessageGetCharacterSummaries = 9,
  kLoginMessageGetCharacterSummariesReply = 10,
  kLoginMessageRefreshAuthentication = 11,
  kLoginMessageRefreshAuthenticationReply = 12,
  kLoginMessageServerLoginClearance = 13,
  kLoginMessageServerLoginClearanceReply = 14,
  kLoginMessageGetProductAccountPropertyList = 15,
  kLoginMessageGetProductAccountPropertyListReply = 16,
  kLoginMessageEventNotify = 17,
};

// Values of LoginServerResponse::GetError besides the server's own codes.
enum LoginResponseError : uint32_t {
  kLoginErrorNone = 0,
  // Every response starts with it until it is parsed or set.
  kLoginErrorUnset = 1,
  // The library's own: the connection was lost (CONNECTIONLOST)...
  kLoginErrorConnectionLost = 3,
  // ...or the request timed out, or no configured server could be reached.
  kLoginErrorTimeout = 4,
};

// The message id a request goes out with; 0 for the two internal requests
// and for unknown types.
uint16_t MessageIdForRequestType(uint32_t requestType);

// The response type that answers a request type; 0 for EVENTNOTIFY (which
// has no answer) and unknown types.
uint32_t ResponseTypeForRequestType(uint32_t requestType);

// The response type a reply frame is parsed into; 0 for request ids and
// unknown ids.
uint32_t ResponseTypeForMessageId(uint16_t messageId);

#endif  // TRELVAN_LOGIN_LIBRARY_LOGIN_MESSAGE_TYPES_H_
