/*
 * Checks that login replies are created as the right class and parsed exactly, by writing payloads
 * field by field and comparing what the accessors return. Make goes through CreateResponse, and
 * ParseInto runs the virtual Parse over a big-endian buffer. The reply builders are shared: the
 * list test reads their values back, and the truncation test cuts the same bytes at every length,
 * so changing a builder affects both. Further tests cover oversized counts, invalid text and the
 * release of handles.
 */
#include "login/library/login_response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/data_serializer.h"
#include "tests/support/login_wire_writer.h"

using testing_support::LoginWireWriter;

namespace {

// The payload as the network client hands it over: a big-endian serializer
// holding the frame's bytes.
struct Payload {
  explicit Payload(const std::vector<uint8_t>& bytes)
      : buffer(bytes.data(), static_cast<uint32_t>(bytes.size())) {
    // Parse takes the byte order as it finds it, so this must come before any read; in the other
    // order the sequence 0x01020304 would read as 0x04030201.
    buffer.SetByteOrder(1);
  }
  DataIO::DataSerializerBuffer buffer;
};

// Uses EXPECT because ASSERT macros need a function returning void; after a failure the handle is
// still returned to the test.
LoginServerResponsePtr Make(uint32_t type) {
  LoginServerResponsePtr response;
  EXPECT_TRUE(CreateResponse(&response, type)) << type;
  return response;
}

// The serializer lives only for this call, so a test that also checks AtEnd has to build its own
// Payload.
bool ParseInto(const LoginServerResponsePtr& response, const std::vector<uint8_t>& bytes) {
  Payload payload(bytes);
  return response->Parse(&payload.buffer);
}

// Laid out by hand: the replies keep one field group a line, as the wire lays them out.
// clang-format off
LoginWireWriter Head(uint32_t sequence, uint16_t error) { return std::move(LoginWireWriter().U32(sequence).U16(error)); }

std::vector<uint8_t> ServerListReply() {
  return Head(9, 0)
      .U32(2)
      // Cluster 1: flag set, two servers, three settings.
      .U8(1).U8(1)
      .U32(2).U8(10).U8(0x80).Str("Alpha").U8(11).U8(0).Str("")
      .U32(3).Str("setting.name").Str("Nord").Str("setting.net.address").Str("10.0.0.1")
      .Str("setting.net.port").Str("7000")
      // Cluster 2: nothing but its bytes.
      .U8(2).U8(0).U32(0).U32(0)
      .Bytes();
}

// The values expose wrong widths and signs: -2 needs a signed 64-bit read, and 1LL << 40 would
// become 0 if cut to 32 bits.
std::vector<uint8_t> SummariesReply() {
  return Head(4, 0).U16(2).U16(7).U32(0xA0B0C0D0).I64(-2).Str("Hero").U16(8).U32(1).I64(1LL << 40).Str("").Bytes();
}

// An id of 0xBEEF is 48879 unsigned but would be -16657 as a signed 16-bit value.
std::vector<uint8_t> PropertiesReply() { return Head(5, 0).U32(2).U16(1).U32(100).U16(0xBEEF).U32(0xFFFFFFFF).Bytes(); }
// clang-format on

TEST(LoginResponseTest, CreatesTheClassOfEachType) {
  // The valid types run from 1 to 10 without a gap; a new one means extending this loop and the
  // unknown types below, which resume at 11.
  for (uint32_t type = 1; type <= 10; ++type) {
    LoginServerResponsePtr response = Make(type);
    ASSERT_TRUE(response);
    EXPECT_EQ(type, response->GetType());
    EXPECT_EQ(0u, response->GetSequence());
    EXPECT_EQ(static_cast<uint32_t>(kLoginErrorUnset), response->GetError());
    EXPECT_FALSE(response->GetRequest());
  }
  // GetType alone can't prove the class, since a plain LoginServerResponse can carry any type
  // number; the cast can.
  EXPECT_TRUE(LoginResponseCast<GetServerListResponse>(Make(kLoginResponseGetServerList)));
  EXPECT_TRUE(LoginResponseCast<AuthenticateResponse>(Make(kLoginResponseAuthenticate)));
  EXPECT_TRUE(LoginResponseCast<CloseConnectionResponse>(Make(kLoginResponseCloseConnection)));

  // An unknown type empties the handle.
  for (uint32_t type : {0u, 11u, 12u, 0xFFFFFFFFu}) {
    // Starts from a filled handle, so that the emptying can be observed.
    LoginServerResponsePtr response = Make(kLoginResponseConnect);
    EXPECT_FALSE(CreateResponse(&response, type)) << type;
    EXPECT_FALSE(response) << type;
  }
  EXPECT_FALSE(CreateResponse(nullptr, kLoginResponseConnect));
}

TEST(LoginResponseTest, ParsesSequenceErrorAndBody) {
  LoginServerResponsePtr connect = Make(kLoginResponseConnect);
  // Four different sequence bytes show up a wrong byte order, which equal bytes would hide.
  ASSERT_TRUE(ParseInto(connect, Head(0x01020304, 0xFFFF).U32(77).Bytes()));
  EXPECT_EQ(0x01020304u, connect->GetSequence());
  // The 16-bit error is widened, not sign-extended.
  EXPECT_EQ(0xFFFFu, connect->GetError());
  EXPECT_EQ(77u, LoginResponseCast<ConnectResponse>(connect)->GetValue());

  LoginServerResponsePtr authenticate = Make(kLoginResponseAuthenticate);
  // The bytes c3 a9 are one two-byte UTF-8 character, so this also checks that text beyond ASCII
  // survives the trip through WideString.
  ASSERT_TRUE(ParseInto(authenticate, Head(3, 0).Str("acct\xc3\xa9").Str("tok-1").Bytes()));
  auto auth = LoginResponseCast<AuthenticateResponse>(authenticate);
  EXPECT_EQ(0u, auth->GetError());
  EXPECT_STREQ("acct\xc3\xa9", auth->GetAccountName().Utf8());
  EXPECT_STREQ("tok-1", auth->GetToken().Utf8());

  for (uint32_t type : {kLoginResponseReauthenticate, kLoginResponseRefreshAuthentication,
                        kLoginResponseServerLoginClearance}) {
    LoginServerResponsePtr response = Make(type);
    // With no body, the six bytes of sequence and error are the whole payload; AtEnd shows that
    // Parse consumed exactly those.
    Payload payload(Head(12, 2).Bytes());
    EXPECT_TRUE(response->Parse(&payload.buffer)) << type;
    EXPECT_TRUE(payload.buffer.AtEnd()) << type;
    EXPECT_EQ(2u, response->GetError()) << type;
  }
}

TEST(LoginResponseTest, ABodyIsExpectedEvenWithAnError) {
  LoginServerResponsePtr bare = Make(kLoginResponseAuthenticate);
  // Error 14 doesn't excuse the missing strings: the parse fails on the account name. Two empty
  // strings are enough to make the same reply valid.
  EXPECT_FALSE(ParseInto(bare, Head(3, 14).Bytes()));
  LoginServerResponsePtr complete = Make(kLoginResponseAuthenticate);
  EXPECT_TRUE(ParseInto(complete, Head(3, 14).Str("").Str("").Bytes()));
  EXPECT_EQ(14u, complete->GetError());
}

TEST(LoginResponseTest, ParsesTheThreeLists) {
  auto servers = LoginResponseCast<GetServerListResponse>(Make(kLoginResponseGetServerList));
  ASSERT_TRUE(ParseInto(servers, ServerListReply()));
  const ServerList& list = servers->GetServerList();
  ASSERT_EQ(2u, list.GetCount());
  const IClusterInfo* first = list.GetCluster(0);
  EXPECT_EQ(1, first->GetId());
  EXPECT_TRUE(first->GetFlag());
  // Building a std::u16string makes this compare characters; two bare pointers would be compared
  // by address.
  EXPECT_EQ(std::u16string(u"Nord"), first->GetName());
  EXPECT_STREQ("10.0.0.1", first->GetAddress());
  EXPECT_EQ(7000, first->GetPort());
  ASSERT_EQ(2u, first->GetServerCount());
  EXPECT_EQ(10, first->GetServer(0)->GetId());
  EXPECT_EQ(0x80, first->GetServer(0)->GetFlags());
  EXPECT_EQ(std::u16string(u"Alpha"), first->GetServer(0)->GetName());
  // An empty name on the wire comes back as a null pointer, not as empty text, and so does an
  // empty summary text below.
  EXPECT_EQ(nullptr, first->GetServer(1)->GetName());
  EXPECT_EQ(nullptr, first->GetServer(2));
  EXPECT_EQ(2, list.GetCluster(1)->GetId());
  EXPECT_FALSE(list.GetCluster(1)->GetFlag());
  EXPECT_EQ(nullptr, list.GetCluster(2));

  auto summaries =
      LoginResponseCast<GetCharacterSummariesResponse>(Make(kLoginResponseGetCharacterSummaries));
  ASSERT_TRUE(ParseInto(summaries, SummariesReply()));
  const CharacterSummaryList& characters = summaries->GetCharacterSummaryList();
  ASSERT_EQ(2u, characters.GetCount());
  EXPECT_EQ(7, characters.GetCharacter(0)->GetWordValue());
  EXPECT_EQ(0xA0B0C0D0u, characters.GetCharacter(0)->GetDwordValue());
  EXPECT_EQ(-2, characters.GetCharacter(0)->GetQwordValue());
  EXPECT_STREQ("Hero", characters.GetCharacter(0)->GetText());
  EXPECT_EQ(1LL << 40, characters.GetCharacter(1)->GetQwordValue());
  EXPECT_EQ(nullptr, characters.GetCharacter(1)->GetText());
  EXPECT_EQ(nullptr, characters.GetCharacter(2));

  auto properties = LoginResponseCast<GetProductAccountPropertyListResponse>(
      Make(kLoginResponseGetProductAccountPropertyList));
  ASSERT_TRUE(ParseInto(properties, PropertiesReply()));
  const ProductAccountPropertyList& props = properties->GetPropertyList();
  ASSERT_EQ(2u, props.GetCount());
  EXPECT_EQ(1, props.GetProperty(0)->GetId());
  EXPECT_EQ(100u, props.GetProperty(0)->GetValue());
  EXPECT_EQ(0xBEEF, props.GetProperty(1)->GetId());
  EXPECT_EQ(0xFFFFFFFFu, props.GetProperty(1)->GetValue());
  EXPECT_EQ(nullptr, props.GetProperty(2));
}

// Cutting a good reply anywhere must fail the parse, never read past the
// payload (ASan watches the reads).
TEST(LoginResponseTest, EveryTruncatedReplyFails) {
  struct Case {
    uint32_t type;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {kLoginResponseConnect, Head(1, 0).U32(5).Bytes()},
      {kLoginResponseAuthenticate, Head(1, 0).Str("name").Str("token").Bytes()},
      {kLoginResponseGetServerList, ServerListReply()},
      {kLoginResponseGetCharacterSummaries, SummariesReply()},
      {kLoginResponseGetProductAccountPropertyList, PropertiesReply()},
  };
  for (const Case& c : cases) {
    // The whole reply must parse first, otherwise the failures below could come from a bad builder
    // and not from the cut.
    ASSERT_TRUE(ParseInto(Make(c.type), c.bytes)) << c.type;
    // Stops one byte short of the full reply: the 10-byte connect reply is tried at lengths 0 to
    // 9, with a new response each time.
    for (size_t cut = 0; cut < c.bytes.size(); ++cut) {
      std::vector<uint8_t> part(c.bytes.begin(), c.bytes.begin() + cut);
      // A heap copy of exactly the cut length, so ASan sees any overread.
      EXPECT_FALSE(ParseInto(Make(c.type), part)) << c.type << " cut at " << cut;
    }
  }
}

TEST(LoginResponseTest, CountsBeyondTheDataFailAtItsEnd) {
  struct Case {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> bytes;
  };
  // The property case holds one whole record and so runs out on the second of 4294967295, while
  // the summary case holds none and runs out on the first.
  const Case cases[] = {
      // Says three clusters, holds two.
      {"three of two clusters", kLoginResponseGetServerList,
       Head(1, 0).U32(3).U8(1).U8(0).U32(0).U32(0).U8(2).U8(0).U32(0).U32(0).Bytes()},
      // Counts that would ask for gigabytes if room were reserved from them.
      {"cluster count", kLoginResponseGetServerList, Head(1, 0).U32(0xFFFFFFFF).Bytes()},
      {"server count", kLoginResponseGetServerList,
       Head(1, 0).U32(1).U8(1).U8(0).U32(0xFFFFFFFF).Bytes()},
      {"setting count", kLoginResponseGetServerList,
       Head(1, 0).U32(1).U8(1).U8(0).U32(0).U32(0xFFFFFFFF).Bytes()},
      {"string length", kLoginResponseAuthenticate, Head(1, 0).U32(0xFFFFFFF0).U32(0).Bytes()},
      {"property count", kLoginResponseGetProductAccountPropertyList,
       Head(1, 0).U32(0xFFFFFFFF).U16(1).U32(2).Bytes()},
      {"summary count", kLoginResponseGetCharacterSummaries, Head(1, 0).U16(0xFFFF).Bytes()},
  };
  for (const Case& c : cases) EXPECT_FALSE(ParseInto(Make(c.type), c.bytes)) << c.name;
}

TEST(LoginResponseTest, SummaryCountIsSixteenBits) {
  // A 32-bit count of 1 would read as 16-bit 0 followed by junk; the
  // 16-bit count of 1 takes exactly one record and ends the payload.
  std::vector<uint8_t> bytes = Head(1, 0).U16(1).U16(1).U32(2).I64(3).Str("x").Bytes();
  auto summaries =
      LoginResponseCast<GetCharacterSummariesResponse>(Make(kLoginResponseGetCharacterSummaries));
  Payload payload(bytes);
  // Read as 32 bits, the count 00 01 and the record's first field 00 01 would merge into 65537.
  ASSERT_TRUE(summaries->Parse(&payload.buffer));
  EXPECT_TRUE(payload.buffer.AtEnd());
  EXPECT_EQ(1u, summaries->GetCharacterSummaryList().GetCount());
}

TEST(LoginResponseTest, TextThatIsNotUtf8ReadsAsEmptyAndIsConsumed) {
  auto authenticate = LoginResponseCast<AuthenticateResponse>(Make(kLoginResponseAuthenticate));
  // The bytes ff and fe never occur in valid UTF-8. The token behind them reads correctly only if
  // the bad text was skipped by its full length.
  Payload payload(Head(1, 0).Str("\xff\xfe").Str("tok").Bytes());
  ASSERT_TRUE(authenticate->Parse(&payload.buffer));
  EXPECT_EQ(0, authenticate->GetAccountName().Length());
  EXPECT_STREQ("tok", authenticate->GetToken().Utf8());
  EXPECT_TRUE(payload.buffer.AtEnd());
}

TEST(LoginResponseTest, ReleasingTheLastHandleReleasesItsRequest) {
  LoginServerRequestPtr request(new GetServerListRequest);
  {
    LoginServerResponsePtr response = Make(kLoginResponseGetServerList);
    response->SetRequest(request);
    // One count belongs to the local handle and one to the response.
    EXPECT_EQ(2, request->GetRefCount());
    LoginServerResponsePtr second = response;
    // A second handle shares the response, so the request gains no further count; it is released
    // only when both handles have gone.
    EXPECT_EQ(2, response->GetRefCount());
  }
  EXPECT_EQ(1, request->GetRefCount());
}

}  // namespace
