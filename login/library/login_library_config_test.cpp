/*
 * Builds configuration texts from small string helpers and checks what ParseXml accepts, drops or
 * refuses. The helpers nest: servers go into a region's body, regions into a document, and a test
 * alters just the part it is about. Two outcomes are kept apart throughout: a bad server or region
 * is skipped as long as a usable one remains, while a missing required part fails the whole parse.
 * The later tests cover texts that could overrun the XML parser, and a second parse on an object
 * already filled.
 */
#include "login/library/login_library_config.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/hidden_nesting.h"
#include "tests/support/sized_stack.h"

namespace {

// A null argument leaves its attribute or element out, while an empty string still writes the
// element, only without text: a null port gives no Port element, "" gives <Port></Port>. Nothing
// is escaped, so arguments go into the markup exactly as passed.
std::string Server(const char* element, const char* name, const char* address, const char* port) {
  std::string xml = std::string("<") + element;
  if (name != nullptr) xml += std::string(" serverName=\"") + name + "\"";
  xml += ">";
  if (address != nullptr) xml += std::string("<Address>") + address + "</Address>";
  if (port != nullptr) xml += std::string("<Port>") + port + "</Port>";
  return xml + "</" + element + ">";
}

std::string Login(const char* name, const char* address, const char* port) {
  return Server("LoginServer", name, address, port);
}

// A region without a valid ping server is dropped, so each region that a test expects to be kept
// needs this in its body.
std::string Ping() { return Server("PingServer", "ping", "10.9.9.9", "9000"); }

std::string Region(const char* name, const std::string& body) {
  return std::string("<Region regionName=\"") + name + "\">" + body + "</Region>";
}

// The product id and time-out are passed as whole elements, not as bare values, so that a test can
// leave one out with "" or put a comment inside it.
std::string Document(const std::string& regions,
                     const char* productId = "<ProductId>17</ProductId>",
                     const char* timeout = "<MessageTimeoutSecs>30</MessageTimeoutSecs>") {
  return std::string("<?xml version=\"1.0\"?>\n<VeskLoginServiceConfig><Settings>") + productId +
         timeout + "</Settings><RegionList>" + regions + "</RegionList></VeskLoginServiceConfig>";
}

// The smallest complete configuration: product 17, a time-out of 30 and one region with a single
// login server. The tests for refused and repeated parses start from it.
std::string OneRegion() {
  return Document(Region(
      "EU", Ping() + "<LoginServerList>" + Login("a", "10.0.0.1", "7000") + "</LoginServerList>"));
}

TEST(LoginLibraryConfigTest, ReadsSettingsRegionsAndServersInOrder) {
  // Four LoginServer elements go into the first region, and the one without a port is dropped,
  // which leaves three. The comment, Other and Ignored nodes sit between the entries to show that
  // the walk to the next sibling of the right name passes over them.
  const std::string xml =
      Document(Region("North \xc3\xa9",
                      Ping() + "<LoginServerList>" + Login("one", "10.0.0.1", "7000") +
                          "<!-- spare --><Other/>" + Login("two", "login.example", " 700x") +
                          Login("bad", "10.0.0.3", nullptr) + Login("three", "10.0.0.4", "7002") +
                          "</LoginServerList>") +
               "<Ignored/>" +
               Region("South", Ping() + "<LoginServerList>" + Login("s", "10.1.0.1", "7100") +
                                   "</LoginServerList>"));
  LoginLibraryConfig config;
  ASSERT_TRUE(config.ParseXml(xml.c_str()));
  EXPECT_TRUE(config.IsValid());
  EXPECT_EQ(17, config.GetProductId());
  EXPECT_EQ(30, config.GetMessageTimeoutSecs());
  // Sizes are checked with ASSERT because the lines below index into the vectors; going on after a
  // wrong size would read past the end.
  ASSERT_EQ(2u, config.GetRegions().size());
  const ConfigRegion& north = config.GetRegions()[0];
  EXPECT_EQ(WideString(u"North \u00e9"), north.name);
  EXPECT_EQ(WideString(u"ping"), north.pingServer.name);
  EXPECT_EQ("10.9.9.9", north.pingServer.address);
  EXPECT_EQ(9000, north.pingServer.port);
  ASSERT_EQ(3u, north.loginServers.size());
  EXPECT_EQ(WideString(u"one"), north.loginServers[0].name);
  EXPECT_EQ("login.example", north.loginServers[1].address);
  // The port text was " 700x": the leading blank is skipped and the number ends at the x.
  EXPECT_EQ(700, north.loginServers[1].port);
  EXPECT_EQ(WideString(u"three"), north.loginServers[2].name);
  EXPECT_EQ(WideString(u"South"), config.GetRegions()[1].name);
}

TEST(LoginLibraryConfigTest, ElementTextSkipsCommentsBeforeIt) {
  LoginLibraryConfig config;
  // Both numbers sit at the edge of something: 65535 is the largest product id that fits 16 bits,
  // and -9000000000 is far below the 32-bit range, so it comes back intact only if the time-out
  // stays a signed 64-bit value throughout.
  const std::string xml =
      Document(Region("EU", Ping() + "<LoginServerList><LoginServer serverName=\"c\"><Address><!-- "
                                     "x -->h.example</Address>"
                                     "<Port>7000</Port></LoginServer></LoginServerList>"),
               "<ProductId><!-- id -->  65535</ProductId>",
               "<MessageTimeoutSecs>-9000000000</MessageTimeoutSecs>");
  ASSERT_TRUE(config.ParseXml(xml.c_str()));
  EXPECT_EQ(65535, config.GetProductId());
  EXPECT_EQ(-9000000000LL, config.GetMessageTimeoutSecs());
  EXPECT_EQ("h.example", config.GetRegions()[0].loginServers[0].address);
}

TEST(LoginLibraryConfigTest, InvalidServersAndRegionsAreDropped) {
  struct Case {
    const char* name;
    std::string region;
  };
  // A usable server follows the bad one in each case. The region is therefore kept, and finding
  // exactly one server, named "g", proves that the bad one alone was dropped.
  const std::string good = Login("g", "10.0.0.1", "7000");
  // Port 65536 is one past the 16-bit range, and "-1" must be refused rather than wrap round to a
  // large port. The empty port and address elements have no text child, so they count as missing.
  const Case cases[] = {
      {"port 65536", Login("x", "10.0.0.2", "65536")},
      {"port abc", Login("x", "10.0.0.2", "abc")},
      {"empty port", Login("x", "10.0.0.2", "")},
      {"negative port", Login("x", "10.0.0.2", "-1")},
      {"no port", Login("x", "10.0.0.2", nullptr)},
      {"no address", Login("x", nullptr, "7000")},
      {"empty address", Login("x", "", "7000")},
      {"no server name", Login(nullptr, "10.0.0.2", "7000")},
  };
  for (const Case& c : cases) {
    LoginLibraryConfig config;
    const std::string xml = Document(
        Region("R", Ping() + "<LoginServerList>" + c.region + good + "</LoginServerList>"));
    ASSERT_TRUE(config.ParseXml(xml.c_str())) << c.name;
    ASSERT_EQ(1u, config.GetRegions()[0].loginServers.size()) << c.name;
    EXPECT_EQ(WideString(u"g"), config.GetRegions()[0].loginServers[0].name) << c.name;
  }

  // A region without a usable login server is dropped; the next one counts.
  LoginLibraryConfig config;
  // "abc" is no number, so the first region loses its only server and is dropped with it. The
  // parse still succeeds because the second region is usable.
  const std::string xml =
      Document(Region("Empty", Ping() + "<LoginServerList>" + Login("x", "h", "abc") +
                                   "</LoginServerList>") +
               Region("Kept", Ping() + "<LoginServerList>" + good + "</LoginServerList>"));
  ASSERT_TRUE(config.ParseXml(xml.c_str()));
  ASSERT_EQ(1u, config.GetRegions().size());
  EXPECT_EQ(WideString(u"Kept"), config.GetRegions()[0].name);
}

TEST(LoginLibraryConfigTest, MissingRequiredPartsFailTheParse) {
  const std::string list =
      "<LoginServerList>" + Login("a", "10.0.0.1", "7000") + "</LoginServerList>";
  // Each text lacks or spoils one required part. The cases with a faulty region hold no other
  // region, so dropping it leaves the region list empty and that fails the whole parse. Element
  // names are matched with their case, hence the root in other letters.
  const std::pair<const char*, std::string> cases[] = {
      {"other root",
       "<LoginConfig><Settings><ProductId>1</ProductId><MessageTimeoutSecs>3</MessageTimeoutSecs>"
       "</Settings><RegionList>" +
           Region("R", Ping() + list) + "</RegionList></LoginConfig>"},
      {"root in other case", "<vesklogInserviceconfig/>"},
      {"not XML", "<VeskLoginServiceConfig><Settings>"},
      {"empty text", ""},
      {"no ping server", Document(Region("R", list))},
      {"ping server without port",
       Document(Region("R", Server("PingServer", "p", "h", nullptr) + list))},
      {"no region name", Document("<Region>" + Ping() + list + "</Region>")},
      {"no login server list", Document(Region("R", Ping() + Login("a", "10.0.0.1", "7000")))},
      {"empty region list", Document("")},
      {"no region list",
       "<VeskLoginServiceConfig><Settings><ProductId>1</ProductId><MessageTimeoutSecs>3"
       "</MessageTimeoutSecs></Settings></VeskLoginServiceConfig>"},
      {"no settings", "<VeskLoginServiceConfig><RegionList>" + Region("R", Ping() + list) +
                          "</RegionList></VeskLoginServiceConfig>"},
      {"no timeout", Document(Region("R", Ping() + list), "<ProductId>1</ProductId>", "")},
      {"timeout not a number", Document(Region("R", Ping() + list), "<ProductId>1</ProductId>",
                                        "<MessageTimeoutSecs>soon</MessageTimeoutSecs>")},
      {"product id too large",
       Document(Region("R", Ping() + list), "<ProductId>70000</ProductId>")},
      {"product id without text",
       Document(Region("R", Ping() + list), "<ProductId><!-- none --></ProductId>")},
  };
  for (const auto& c : cases) {
    LoginLibraryConfig config;
    EXPECT_FALSE(config.ParseXml(c.second.c_str())) << c.first;
    EXPECT_FALSE(config.IsValid()) << c.first;
  }
  // Null needs a call of its own, since the std::string in the table cannot hold a null pointer.
  LoginLibraryConfig config;
  EXPECT_FALSE(config.ParseXml(nullptr));
}

// The text comes from the game folder's pack: it gets the same guards as
// every other XML text before TinyXML sees it.
TEST(LoginLibraryConfigTest, TextThatWouldOverrunTheParserIsRefused) {
  // Deep enough to exhaust the stack of TinyXML's recursive parse.
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  for (int i = 0; i < 200000; ++i) deep += "</a>";
  // The deep elements are properly closed and sit in an otherwise valid region, so the nesting
  // depth is the only reason to refuse this text.
  const std::string nested =
      Document(Region("R", Ping() + "<LoginServerList>" + Login("a", "10.0.0.1", "7000") +
                               "</LoginServerList>" + deep));

  // A UTF-8 lead byte at the end of the text: the bytes after its
  // terminator would finish the document if the parser stepped over it.
  const std::string whole = OneRegion();
  // The complete document from its root element on, without the XML declaration.
  const std::string head = whole.substr(whole.find("<VeskLoginServiceConfig>"));
  // 0xE2 announces a three-byte UTF-8 sequence. A parser that believed it would step over the NUL
  // and the x, land on the closing quote and read on to a well-formed end. The NUL is added as a
  // char because a string literal appended as a C string would stop at it.
  const std::string cut =
      head.substr(0, head.size() - std::string("</VeskLoginServiceConfig>").size()) +
      "<Note a=\"\xE2" + '\0' + "x\"/></VeskLoginServiceConfig>";
  const std::pair<const char*, std::string> cases[] = {{"deep nesting", nested},
                                                       {"cut sequence", cut}};
  for (const auto& c : cases) {
    LoginLibraryConfig config;
    EXPECT_FALSE(config.ParseXml(c.second.c_str())) << c.first;
    EXPECT_FALSE(config.IsValid()) << c.first;
  }
  // The same text without the cut sequence is fine.
  LoginLibraryConfig config;
  // This shows that the refusal above came from the added Note element, not from the missing
  // declaration.
  EXPECT_TRUE(config.ParseXml(head.c_str()));
}

// Nesting that a simpler scan than TinyXML's misses is refused as well, on
// a stack smaller than any thread of the program has.
TEST(LoginLibraryConfigTest, HiddenDeepNestingIsRefused) {
  for (const testing_support::HiddenNesting& hidden : testing_support::HiddenNestings()) {
    const std::string text =
        Document(Region("R", Ping() + "<LoginServerList>" + Login("a", "10.0.0.1", "7000") +
                                 "</LoginServerList>" + hidden.markup));
    LoginLibraryConfig config;
    // Starts as true so that only a ParseXml call that returned false can satisfy the check below.
    bool parsed = true;
    ASSERT_TRUE(testing_support::RunOnStackOf(testing_support::kSmallStackBytes,
                                              [&] { parsed = config.ParseXml(text.c_str()); }));
    EXPECT_FALSE(parsed) << hidden.how;
    EXPECT_FALSE(config.IsValid()) << hidden.how;
  }
}

TEST(LoginLibraryConfigTest, AFailedReparseKeepsTheWorkingConfiguration) {
  LoginLibraryConfig config;
  ASSERT_TRUE(config.ParseXml(OneRegion().c_str()));
  // The settings here are valid and differ from the first text, but the region list is empty. The
  // parse thus fails only after 99 and 5 have been read, and finding 17 and 30 afterwards shows
  // that neither was stored early.
  const std::string broken =
      Document("", "<ProductId>99</ProductId>", "<MessageTimeoutSecs>5</MessageTimeoutSecs>");
  EXPECT_FALSE(config.ParseXml(broken.c_str()));
  EXPECT_TRUE(config.IsValid());
  EXPECT_EQ(17, config.GetProductId());
  EXPECT_EQ(30, config.GetMessageTimeoutSecs());
  ASSERT_EQ(1u, config.GetRegions().size());

  // A good second text replaces everything.
  const std::string other =
      Document(Region("US", Ping() + "<LoginServerList>" + Login("b", "10.2.0.1", "7200") +
                                "</LoginServerList>"),
               "<ProductId>2</ProductId>", "<MessageTimeoutSecs>60</MessageTimeoutSecs>");
  ASSERT_TRUE(config.ParseXml(other.c_str()));
  EXPECT_EQ(2, config.GetProductId());
  EXPECT_EQ(60, config.GetMessageTimeoutSecs());
  // One region, not two: the new list takes the place of the old one instead of being appended to
  // it.
  ASSERT_EQ(1u, config.GetRegions().size());
  EXPECT_EQ(WideString(u"US"), config.GetRegions()[0].name);
}

}  // namespace
