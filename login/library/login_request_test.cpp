/*
 * Checks the bytes that requests pack into, the sequence numbers they draw, and the tables that
 * map types to message ids. For the wire format, a request is packed into a fresh buffer and
 * compared with bytes put together by a separate writer, or with a frame spelled out by hand.
 * Sequence numbers come from one counter shared by the whole process, so the tests compare them
 * with each other and never with fixed values.
 */
#include "login/library/login_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/data_serializer.h"
#include "foundation/memory_buffer.h"
#include "login/library/login_message_types.h"
#include "tests/support/fake_time_source.h"
#include "tests/support/login_wire_writer.h"

using testing_support::FakeTimeSource;
using testing_support::HexBytes;
using testing_support::LoginWireWriter;
using testing_support::ScopedTimeSource;

namespace {

// Packs as the network client does: a fresh big-endian serializer.
bool PackBytes(LoginServerRequest* request, std::vector<uint8_t>* out) {
  DataIO::DataSerializerBuffer buffer;
  buffer.SetByteOrder(1);
  const bool ok = request->Pack(&buffer);
  // The bytes are copied out even when Pack fails, so a test can see what was written before the
  // refusal.
  out->assign(buffer.GetData(), buffer.GetData() + buffer.GetSize());
  return ok;
}

TEST(LoginRequestTest, PacksTheWireBytesOfEveryBody) {
  const uint8_t credentials[] = {0x02, 0x00, 0x00, 0x00, 'a', 'b', 0x00, 0x00, 0x00, 0x00};
  LoginServerRequestPtr connect(new ConnectRequest);
  LoginServerRequestPtr authenticate(new AuthenticateRequest(credentials, sizeof credentials));
  // The accented letter takes two bytes in UTF-8, so the token's three characters become the four
  // bytes 74 C3 A9 6B.
  LoginServerRequestPtr reauthenticate(
      new ReauthenticateRequest(WideString(u"Acct"), WideString(u"t\u00e9k")));
  LoginServerRequestPtr clearance(new ServerLoginClearanceRequest(0x1234));
  LoginServerRequestPtr notify(new EventNotify(300, u"ok"));
  LoginServerRequestPtr emptyNotify(new EventNotify(5, nullptr));
  LoginServerRequestPtr serverList(new GetServerListRequest);
  LoginServerRequestPtr summaries(new GetCharacterSummariesRequest);
  LoginServerRequestPtr refresh(new LoginServerRequest(kLoginRequestRefreshAuthentication));
  LoginServerRequestPtr properties(new GetProductAccountPropertyListRequest);

  struct Case {
    const char* name;
    LoginServerRequest* request;
    std::vector<uint8_t> body;
  };
  // Bodies only, without the sequence number. Event id 5 fits in one varint byte, and a null text
  // is still sent as a zero length; the last four requests have no body.
  const Case cases[] = {
      {"connect", connect.Get(), LoginWireWriter().U16(2).U32(4).Bytes()},
      {"authenticate", authenticate.Get(),
       LoginWireWriter().U32(10).Raw({credentials, credentials + sizeof credentials}).Bytes()},
      {"reauthenticate", reauthenticate.Get(),
       LoginWireWriter().Str("Acct").Str("t\xc3\xa9k").Bytes()},
      {"clearance", clearance.Get(), LoginWireWriter().U16(0x1234).Bytes()},
      {"notify", notify.Get(), LoginWireWriter().VarU32(300).Str("ok").Bytes()},
      {"notify without text", emptyNotify.Get(), LoginWireWriter().U8(5).U32(0).Bytes()},
      {"server list", serverList.Get(), {}},
      {"summaries", summaries.Get(), {}},
      {"refresh", refresh.Get(), {}},
      {"properties", properties.Get(), {}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> expected =
        LoginWireWriter().U32(c.request->GetSequence()).Raw(c.body).Bytes();
    std::vector<uint8_t> packed;
    EXPECT_TRUE(PackBytes(c.request, &packed)) << c.name;
    EXPECT_EQ(HexBytes(expected), HexBytes(packed)) << c.name;
  }
}

TEST(LoginRequestTest, EventNotifyMatchesTheKnownFrame) {
  // The varint of 300 is AC 02; every fixed field is big-endian.
  LoginServerRequestPtr notify(new EventNotify(300, u"ok"));
  std::vector<uint8_t> packed;
  ASSERT_TRUE(PackBytes(notify.Get(), &packed));
  // 4 bytes of sequence number, 2 of varint, 4 of text length and 2 of text. 300 is 2 * 128 + 44,
  // so the first varint byte is 44 with the continuation bit set, AC, and the second is 02.
  ASSERT_EQ(12u, packed.size());
  EXPECT_EQ("AC 02 00 00 00 02 6F 6B", HexBytes(packed.data() + 4, 8));
}

TEST(LoginRequestTest, PackRefusesWhatCannotGoOnTheWire) {
  LoginServerRequestPtr untyped(new LoginServerRequest(kLoginRequestNone));
  std::vector<uint8_t> packed;
  // Type 0 is refused before the first write, hence no bytes at all.
  EXPECT_FALSE(PackBytes(untyped.Get(), &packed));
  EXPECT_TRUE(packed.empty());

  LoginServerRequestPtr connect(new ConnectRequest);
  EXPECT_FALSE(connect->Pack(nullptr));

  // A lone surrogate has no UTF-8 form: refusing beats sending "".
  const char16_t broken[] = {u'a', 0xD800, 0};
  LoginServerRequestPtr notify(new EventNotify(1, broken));
  // The text is written last, so the sequence number and event id are already in the buffer when
  // this fails.
  EXPECT_FALSE(PackBytes(notify.Get(), &packed));
}

TEST(LoginRequestTest, EveryRequestTakesTheNextSequenceNumber) {
  FakeTimeSource clock(1234567);
  // Must be installed before the first request is made, because the constructor reads the clock.
  ScopedTimeSource installed(&clock);
  LoginServerRequestPtr connect(new ConnectRequest);
  LoginServerRequestPtr open(new OpenConnectionRequest("127.0.0.1", 7000, connect));
  LoginServerRequestPtr close(
      new CloseConnectionRequest(LoginRequestCast<OpenConnectionRequest>(open)));
  LoginServerRequestPtr list(new GetServerListRequest);
  // The differences are exact because the requests are made one after another on a single thread,
  // in the order connect, open, close, list.
  EXPECT_EQ(connect->GetSequence() + 1, open->GetSequence());
  EXPECT_EQ(connect->GetSequence() + 2, close->GetSequence());
  EXPECT_EQ(connect->GetSequence() + 3, list->GetSequence());
  EXPECT_EQ(1234567, connect->GetTimestamp());
  EXPECT_EQ(1234567, list->GetTimestamp());
}

TEST(LoginRequestTest, ConcurrentRequestsGetDistinctNumbers) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  // One list per thread, allocated up front, so no thread writes to another's list and the outer
  // vector does not move while they run.
  std::vector<std::vector<uint32_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < kEach; ++i) {
        LoginServerRequestPtr request(new GetServerListRequest);
        seen[t].push_back(request->GetSequence());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<uint32_t> all;
  for (const auto& list : seen) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all.end(), std::adjacent_find(all.begin(), all.end()));
  // With no duplicates among 2000 numbers, a spread of 1999 also rules out gaps.
  EXPECT_EQ(static_cast<uint32_t>(kThreads * kEach - 1), all.back() - all.front());
}

TEST(LoginRequestTest, InternalRequestsKeepTheirParts) {
  LoginServerRequestPtr connect(new ConnectRequest);
  LoginLibrarySmartPtr<OpenConnectionRequest> open(
      new OpenConnectionRequest("login.example", 7001, connect));
  EXPECT_EQ("login.example", open->GetAddress());
  EXPECT_EQ(7001, open->GetPort());
  EXPECT_EQ(connect.Get(), open->GetPendingRequest().Get());
  // One reference is the test's handle, the other is the open request's pending_.
  EXPECT_EQ(2, connect->GetRefCount());
  open->ClearPendingRequest();
  EXPECT_EQ(1, connect->GetRefCount());

  LoginServerRequestPtr close(new CloseConnectionRequest(open));
  EXPECT_EQ(open.Get(), LoginRequestCast<CloseConnectionRequest>(close)->GetConnection().Get());
  EXPECT_FALSE(LoginRequestCast<OpenConnectionRequest>(close));
}

TEST(LoginRequestTest, AuthenticateKeepsItsOwnCopyOfTheCredentials) {
  DataIO::DataMemoryBuffer caller(4);
  memcpy(caller.GetData(), "pw12", 4);
  LoginLibrarySmartPtr<AuthenticateRequest> request(new AuthenticateRequest(&caller));
  memcpy(caller.GetData(), "XXXX", 4);
  ASSERT_EQ(4, request->GetCredentials()->GetSize());
  EXPECT_EQ(0, memcmp(request->GetCredentials()->GetData(), "pw12", 4));

  // The length 9 is dropped for a null pointer, so the payload is the sequence number and a zero
  // length, 8 bytes.
  LoginLibrarySmartPtr<AuthenticateRequest> empty(new AuthenticateRequest(nullptr, 9));
  std::vector<uint8_t> packed;
  ASSERT_TRUE(PackBytes(empty.Get(), &packed));
  EXPECT_EQ(HexBytes(LoginWireWriter().U32(empty->GetSequence()).U32(0).Bytes()), HexBytes(packed));
}

TEST(LoginMessageTypesTest, MapsTypesAndIds) {
  struct Case {
    uint32_t requestType;
    uint16_t messageId;
    uint32_t responseType;
  };
  // Each row is request type, message id, response type. For types 3 to 11 the id is 2 * type - 5,
  // so 7 gives 9. 0x10003 has 3 in its low 16 bits and would pass for CONNECT if the type were cut
  // to 16 bits.
  const Case requests[] = {
      {0, 0, 0}, {1, 0, 1},  {2, 0, 2},  {3, 1, 3},    {4, 3, 4},   {5, 5, 5},  {6, 7, 6},
      {7, 9, 7}, {8, 11, 8}, {9, 13, 9}, {10, 15, 10}, {11, 17, 0}, {12, 0, 0}, {0x10003, 0, 0},
  };
  for (const Case& c : requests) {
    EXPECT_EQ(c.messageId, MessageIdForRequestType(c.requestType)) << c.requestType;
    EXPECT_EQ(c.responseType, ResponseTypeForRequestType(c.requestType)) << c.requestType;
  }
  // The even ids 2 to 16 give id / 2 + 2, so 10 gives 7.
  const std::pair<uint16_t, uint32_t> replies[] = {
      {2, 3},
      {4, 4},
      {6, 5},
      {8, 6},
      {10, 7},
      {12, 8},
      {14, 9},
      {16, 10},
      // Request ids, EVENTNOTIFY and unknown ids have no response.
      {0, 0},
      {1, 0},
      {3, 0},
      {17, 0},
      {18, 0},
      {0xFFFF, 0},
  };
  for (const auto& r : replies) EXPECT_EQ(r.second, ResponseTypeForMessageId(r.first)) << r.first;
}

}  // namespace
