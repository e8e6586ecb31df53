/*
 * Builds the login requests and writes their payloads. Construction draws a sequence number and a
 * wall-clock time stamp, then copies or references what the request needs. Pack in a derived class
 * first runs the base version, which checks the serializer and writes the sequence number, then
 * appends the body in wire order and stops at the first failure. Requests that add no body rely on
 * the base version alone.
 */
#include "login/library/login_request.h"

#include <atomic>

#include "foundation/data_serializer.h"
#include "foundation/memory_buffer.h"
#include "foundation/time_source.h"

namespace {

// Requests are made on whichever thread calls the login services.
std::atomic<uint32_t> g_sequence{0};

// fetch_add returns the value before the addition, so the first request gets 1 and concurrent
// callers get different numbers.
uint32_t NextSequence() { return g_sequence.fetch_add(1) + 1; }

// Text that cannot be put into UTF-8 (a lone surrogate) fails the pack
// rather than going out as an empty string.
bool WriteText(DataIO::iDataSerializer* serializer, const WideString& text) {
  const char* utf8 = text.Utf8();
  if (utf8 == nullptr && text.Length() > 0) return false;
  return serializer->WriteString32(utf8, 0xFFFFFFFFu);
}

DataIO::DataMemoryBuffer* CopyBytes(const void* bytes, uint32_t length) {
  // A null pointer overrides the length, so (null, 9) gives an empty buffer instead of a read
  // through null. The caller owns the result.
  if (bytes == nullptr) length = 0;
  DataIO::DataMemoryBuffer* copy = new DataIO::DataMemoryBuffer(static_cast<int64_t>(length));
  int64_t count = length;
  if (length > 0) copy->Write(bytes, &count);
  return copy;
}

}  // namespace

// The number is fixed here rather than in Pack, so packing a request again repeats the same one.
LoginServerRequest::LoginServerRequest(uint32_t type)
    : type_(type), sequence_(NextSequence()), timestamp_(Clock::WallSeconds()) {}

LoginServerRequest::~LoginServerRequest() = default;

bool LoginServerRequest::Pack(DataIO::iDataSerializer* serializer) {
  // The null check covers the derived versions too, since they write only after this function
  // returns true.
  if (serializer == nullptr || type_ == kLoginRequestNone) return false;
  return serializer->WriteUInt32(sequence_);
}

OpenConnectionRequest::OpenConnectionRequest(const std::string& address, uint16_t port,
                                             const LoginServerRequestPtr& pending)
    : LoginServerRequest(kLoginRequestOpenConnection),
      address_(address),
      port_(port),
      pending_(pending) {}

CloseConnectionRequest::CloseConnectionRequest(
    const LoginLibrarySmartPtr<OpenConnectionRequest>& connection)
    : LoginServerRequest(kLoginRequestCloseConnection), connection_(connection) {}

ConnectRequest::ConnectRequest()
    : LoginServerRequest(kLoginRequestConnect), firstValue_(2), secondValue_(4) {}

bool ConnectRequest::Pack(DataIO::iDataSerializer* serializer) {
  return LoginServerRequest::Pack(serializer) && serializer->WriteUInt16(firstValue_) &&
         serializer->WriteUInt32(secondValue_);
}

AuthenticateRequest::AuthenticateRequest(const void* bytes, uint32_t length)
    : LoginServerRequest(kLoginRequestAuthenticate), credentials_(CopyBytes(bytes, length)) {}

// A size of 0 or less is sorted out before the cast, which would turn a negative size into a huge
// length.
AuthenticateRequest::AuthenticateRequest(DataIO::iMemoryBuffer* credentials)
    : LoginServerRequest(kLoginRequestAuthenticate),
      credentials_(
          credentials == nullptr || credentials->GetSize() <= 0
              ? CopyBytes(nullptr, 0)
              : CopyBytes(credentials->GetData(), static_cast<uint32_t>(credentials->GetSize()))) {}

AuthenticateRequest::~AuthenticateRequest() {
  // The blob holds the player's password; leave no copy of it in freed memory.
  volatile uint8_t* bytes = credentials_->GetData();
  // Writes through a volatile pointer must be carried out, whereas plain stores just before a
  // delete could be optimised away. credentials_ needs no null check because both constructors
  // store a buffer, even if an empty one.
  for (int64_t i = 0, n = credentials_->GetSize(); i < n; ++i) bytes[i] = 0;
  delete credentials_;
}

DataIO::iMemoryBuffer* AuthenticateRequest::GetCredentials() const { return credentials_; }

bool AuthenticateRequest::Pack(DataIO::iDataSerializer* serializer) {
  return LoginServerRequest::Pack(serializer) && serializer->WriteBuffer32(credentials_);
}

ReauthenticateRequest::ReauthenticateRequest(const WideString& accountName, const WideString& token)
    : LoginServerRequest(kLoginRequestReauthenticate), accountName_(accountName), token_(token) {}

bool ReauthenticateRequest::Pack(DataIO::iDataSerializer* serializer) {
  return LoginServerRequest::Pack(serializer) && WriteText(serializer, accountName_) &&
         WriteText(serializer, token_);
}

ServerLoginClearanceRequest::ServerLoginClearanceRequest(uint16_t serverId)
    : LoginServerRequest(kLoginRequestServerLoginClearance), serverId_(serverId) {}

bool ServerLoginClearanceRequest::Pack(DataIO::iDataSerializer* serializer) {
  return LoginServerRequest::Pack(serializer) && serializer->WriteUInt16(serverId_);
}

EventNotify::EventNotify(uint32_t eventId, const char16_t* text)
    : LoginServerRequest(kLoginRequestEventNotify),
      eventId_(eventId),
      text_(text == nullptr ? u"" : text) {}

// The event id is a varint, so the body's length varies: 5 takes one byte, 300 takes two.
bool EventNotify::Pack(DataIO::iDataSerializer* serializer) {
  return LoginServerRequest::Pack(serializer) && serializer->WriteVarUInt32(eventId_) &&
         WriteText(serializer, text_);
}
