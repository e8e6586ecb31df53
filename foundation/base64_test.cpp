#include "foundation/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(Base64Test, Sizes) {
  EXPECT_EQ(Base64EncodedSize(0), 1u);
  EXPECT_EQ(Base64EncodedSize(1), 5u);
  EXPECT_EQ(Base64EncodedSize(3), 5u);
  EXPECT_EQ(Base64EncodedSize(4), 9u);
  EXPECT_EQ(Base64DecodedSize(4), 3u);
  EXPECT_EQ(Base64DecodedSize(7), 3u);
}

TEST(Base64Test, Encode) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"abc", "YWJj"},
      {std::string(1, '\0'), "AA=="},
      {"ab", "YWI="},
      {"a", "YQ=="},
      {std::string("\xff\xfe\xfd\x00\x01", 5), "//79AAE="},
      {"Four score", "Rm91ciBzY29yZQ=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char out[32];
    std::memset(out, 'x', sizeof out);
    size_t capacity = Base64EncodedSize(c.bytes.size());
    ASSERT_TRUE(Base64Encode(c.bytes.data(), c.bytes.size(), out, &capacity));
    EXPECT_EQ(capacity, c.text.size() + 1);
    EXPECT_EQ(std::string(out), c.text);
  }
}

TEST(Base64Test, EncodeRefusesShortCapacity) {
  char out[8] = "keep";
  size_t capacity = 4;
  EXPECT_FALSE(Base64Encode("abc", 3, out, &capacity));
  EXPECT_EQ(capacity, 4u);
  EXPECT_STREQ(out, "keep");
}

TEST(Base64Test, Decode) {
  const struct {
    std::string text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"", true, ""},
      {"YWJj", true, "abc"},
      {"YQ==", true, "a"},
      {"YWI=", true, "ab"},
      {"//79AAE=", true, std::string("\xff\xfe\xfd\x00\x01", 5)},
      // A padded group in the middle ends only that group.
      {"YQ==YWJj", true, "aabc"},
      {"YWJjY", false, ""},     // not a multiple of 4
      {"YWJ*", false, ""},      // outside the alphabet
      {"YWJj YWJ", false, ""},  // space is outside it too
      {"YQ=A", false, ""},      // "=" third but not fourth
      {"=QAA", false, ""},      // "=" first
      {"Y===", false, ""},      // "=" second
      {"====", false, ""},
      // Unused low bits of a padded group are not checked.
      {"YR==", true, "a"},
      {"YWK=", true, "ab"},
      // Bytes that are letters or "=" once the high bit is dropped, a NUL,
      // and the URL alphabet's characters are all outside.
      {"YWJ\xe1", false, ""},
      {"YQ\xbd=", false, ""},
      {std::string("YW\0j", 4), false, ""},
      {"YW-j", false, ""},
      {"YW_j", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    unsigned char out[32];
    size_t capacity = sizeof out;
    EXPECT_EQ(Base64Decode(c.text.data(), c.text.size(), out, &capacity), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), capacity), c.bytes);
    } else {
      EXPECT_EQ(capacity, sizeof out);
    }
  }
}

TEST(Base64Test, MalformedGroupKeepsTheGroupsBeforeIt) {
  unsigned char out[9];
  std::memset(out, 'x', sizeof out);
  size_t capacity = sizeof out;
  EXPECT_FALSE(Base64Decode("YWJjYQ==Y*Jj", 12, out, &capacity));
  EXPECT_EQ(capacity, sizeof out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 5), "abcax");
}

TEST(Base64Test, DecodeNeedsRoomForWholeGroups) {
  // "YQ==" yields one byte but still asks for the room of a full group.
  unsigned char out[3];
  size_t capacity = 2;
  EXPECT_FALSE(Base64Decode("YQ==", 4, out, &capacity));
  capacity = 3;
  EXPECT_TRUE(Base64Decode("YQ==", 4, out, &capacity));
  EXPECT_EQ(capacity, 1u);
  EXPECT_EQ(out[0], 'a');
}

TEST(Base64Test, RoundTripsEveryByteValue) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (size_t n = 0; n <= bytes.size(); n += 37) {
    std::string text(Base64EncodedSize(n), '\0');
    size_t capacity = text.size();
    ASSERT_TRUE(Base64Encode(bytes.data(), n, &text[0], &capacity));
    std::string back(Base64DecodedSize(capacity - 1), '\0');
    size_t room = back.size();
    ASSERT_TRUE(Base64Decode(text.data(), capacity - 1, &back[0], &room));
    EXPECT_EQ(back.substr(0, room), bytes.substr(0, n));
  }
}

}  // namespace
