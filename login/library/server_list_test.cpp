/*
 * Checks the parsing of cluster records and server lists against bytes built with LoginWireWriter.
 * The cluster tests go through ParseCluster, which wraps a list of settings in an otherwise fixed
 * record, so each case differs only in its settings. The list test writes a whole reply by hand,
 * because it also needs a server entry and the cluster count in front.
 */
#include "login/library/server_list.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/data_serializer.h"
#include "tests/support/login_wire_writer.h"

using testing_support::LoginWireWriter;

namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

// One cluster record with no servers and the given settings in order.
bool ParseCluster(const Settings& settings, ClusterInfo* cluster) {
  // The record is id 3, flag 0, no servers, the number of settings and then the pairs. Tests that
  // check the id rely on that 3.
  LoginWireWriter writer;
  writer.U8(3).U8(0).U32(0).U32(static_cast<uint32_t>(settings.size()));
  for (const auto& s : settings) writer.Str(s.first).Str(s.second);
  const std::vector<uint8_t>& bytes = writer.Bytes();
  DataIO::DataSerializerBuffer buffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
  // The parser expects big-endian numbers, so the order is set before the first read.
  buffer.SetByteOrder(1);
  // Requiring the end of the buffer also catches a parser that succeeds but leaves bytes unread.
  return cluster->Parse(&buffer) && buffer.AtEnd();
}

TEST(ClusterInfoTest, NumericSettingsReadTheLeadingDecimalDigitsCutToWidth) {
  struct Case {
    const char* key;
    const char* value;
    uint32_t expected;
  };
  // Expected values are what is left after the cut to the field's width: 300 in 8 bits is 300 -
  // 256 = 44. In the longest number the leading power of ten is a multiple of 256, so 257 alone
  // decides the result, which is 1.
  const Case cases[] = {
      {"setting.net.port", "700abc", 700},
      {"setting.net.port", "  8080", 8080},
      {"setting.net.port", "70000", 70000 & 0xFFFF},
      {"setting.net.port", "abc", 0},
      {"setting.net.port", "-5", 0},
      {"setting.net.port", "", 0},
      {"status.pop", "123", 123},
      {"setting.pop_max", "65535", 65535},
      {"setting.language", "300", 44},
      {"status.status", "2", 2},
      // Longer than any integer: the low bits still come out right.
      {"setting.language", "100000000000000000000257", 1},
  };
  for (const Case& c : cases) {
    ClusterInfo cluster;
    ASSERT_TRUE(ParseCluster({{c.key, c.value}}, &cluster)) << c.key << "=" << c.value;
    uint32_t got = 0;
    std::string key = c.key;
    // A key without a line here leaves got at 0, so a new key in the table needs its own getter
    // line.
    if (key == "setting.net.port") got = cluster.GetPort();
    if (key == "status.pop") got = cluster.GetPopulation();
    if (key == "setting.pop_max") got = cluster.GetPopulationMax();
    if (key == "setting.language") got = cluster.GetLanguage();
    if (key == "status.status") got = cluster.GetStatus();
    EXPECT_EQ(c.expected, got) << c.key << "=" << c.value;
  }
}

TEST(ClusterInfoTest, InviteIsTwoOnlyForUpperCaseY) {
  // The last case sends no setting at all, which must stay distinct from an empty value: 0 against
  // 1.
  const std::pair<Settings, uint16_t> cases[] = {
      {{{"setting.invite", "Y"}}, 2},
      {{{"setting.invite", "y"}}, 1},
      {{{"setting.invite", "YES"}}, 1},
      {{{"setting.invite", ""}}, 1},
      {{}, 0},
  };
  for (const auto& c : cases) {
    ClusterInfo cluster;
    ASSERT_TRUE(ParseCluster(c.first, &cluster));
    EXPECT_EQ(c.second, cluster.GetInvite()) << (c.first.empty() ? "absent" : c.first[0].second);
  }
}

TEST(ClusterInfoTest, SettingsMapKeepsTheFirstValueFieldsTakeTheLast) {
  ClusterInfo cluster;
  // "status.pop" comes first and last with different values, so the map and the field must
  // disagree afterwards.
  ASSERT_TRUE(ParseCluster({{"status.pop", "5"},
                            {"setting.status_details", "busy"},
                            {"setting.name", "Tr\xc3\xa9s"},
                            {"custom.key", "v"},
                            {"status.pop", "9"}},
                           &cluster));
  EXPECT_EQ(9, cluster.GetPopulation());
  EXPECT_STREQ("5", cluster.GetProperty("status.pop"));
  EXPECT_STREQ("busy", cluster.GetStatusDetails());
  // With a u16string on one side the comparison is by content, not by pointer.
  EXPECT_EQ(std::u16string(u"Tr\u00e9s"), cluster.GetName());
  // Keys are matched exactly.
  EXPECT_STREQ("Tr\xc3\xa9s", cluster.GetProperty("setting.name"));
  EXPECT_EQ(nullptr, cluster.GetProperty("SETTING.NAME"));
  EXPECT_EQ(nullptr, cluster.GetProperty(nullptr));
  // A key outside the table is only in the map.
  EXPECT_STREQ("v", cluster.GetProperty("custom.key"));
  // Five settings were sent, but the repeated key takes one entry.
  EXPECT_EQ(4u, cluster.GetProperties().size());
}

TEST(ClusterInfoTest, AbsentSettingsLeaveEmptyFields) {
  ClusterInfo cluster;
  ASSERT_TRUE(ParseCluster({}, &cluster));
  EXPECT_EQ(3, cluster.GetId());
  EXPECT_EQ(nullptr, cluster.GetName());
  EXPECT_STREQ("", cluster.GetAddress());
  EXPECT_STREQ("", cluster.GetStatusDetails());
  EXPECT_EQ(0, cluster.GetPort());
  EXPECT_EQ(0u, cluster.GetServerCount());
  EXPECT_TRUE(cluster.GetProperties().empty());
}

TEST(ServerListTest, CopyIsIndependentOfTheOriginal) {
  // One cluster with id 4 and flag 1, holding one server (id 9, flags 2, name "S") and one
  // setting.
  std::vector<uint8_t> bytes = LoginWireWriter()
                                   .U32(1)
                                   .U8(4)
                                   .U8(1)
                                   .U32(1)
                                   .U8(9)
                                   .U8(2)
                                   .Str("S")
                                   .U32(1)
                                   .Str("setting.net.address")
                                   .Str("h.example")
                                   .Bytes();
  ServerList* original = new ServerList;
  DataIO::DataSerializerBuffer buffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
  buffer.SetByteOrder(1);
  ASSERT_TRUE(original->Parse(&buffer));
  ServerList copy(*original);
  // The original goes before the copy is read, so a copy that still pointed into it would be
  // reading freed memory.
  delete original;
  ASSERT_EQ(1u, copy.GetCount());
  // Index 1 is the first one past the end of a list of one.
  EXPECT_EQ(nullptr, copy.GetCluster(1));
  const IClusterInfo* cluster = copy.GetCluster(0);
  EXPECT_EQ(4, cluster->GetId());
  EXPECT_STREQ("h.example", cluster->GetAddress());
  EXPECT_STREQ("h.example", cluster->GetProperty("setting.net.address"));
  ASSERT_EQ(1u, cluster->GetServerCount());
  EXPECT_EQ(std::u16string(u"S"), cluster->GetServer(0)->GetName());
}

}  // namespace
