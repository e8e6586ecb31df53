// Writes the seed corpora of the fuzz targets from the project's own test
// builders (repository builder, raw archive builder, login wire writer),
// signed with the fixed test key:   fuzz_make_seeds <corpus folder>
// Run it again when a format changes and check the small results in.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/fuzz_os/fuzz_os.h"
#include "tests/support/archive_test_util.h"
#include "tests/support/login_config_text.h"
#include "tests/support/login_test_server.h"
#include "tests/support/login_wire_writer.h"
#include "tests/support/repository_builder.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_keys.h"
#include "tests/support/yav_image_builder.h"

namespace {

#include "fuzz/fixed_key_numbers.inc"

using testing_support::LoginWireWriter;
using testing_support::SignBlocks;
using testing_support::SignCheckData;
using testing_support::TestKeyPair;
using testing_support::WriteKeyPacket;

// Set once by main from the command line and read by each Seed call, so no seed can be written
// before that assignment.
std::string g_root;

// Copies the included number arrays into a key pair. sizeof serves as the element count here,
// which holds only while the arrays have one-byte elements.
TestKeyPair FixedPair() {
  TestKeyPair pair;
  pair.modulus.assign(kModulus, kModulus + sizeof kModulus);
  pair.publicExponent.assign(kPublicExponent, kPublicExponent + sizeof kPublicExponent);
  pair.privateExponent.assign(kPrivateExponent, kPrivateExponent + sizeof kPrivateExponent);
  return pair;
}

// Writes one seed as <root>/<target>/<name>, replacing a file of that name from an earlier run.
// Only the root and the target folder are made, so a name must not contain a slash. If the file
// can't be opened, the whole program ends with exit code 1 and the seeds written so far stay
// behind.
void Seed(const std::string& target, const std::string& name, const std::string& bytes) {
  const std::string dir = g_root + "/" + target;
  // The root comes first because the target folder is created inside it.
  fuzz_os::MakeFolder(g_root);
  fuzz_os::MakeFolder(dir);
  FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), name.c_str());
    std::exit(1);
  }
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

void Seed(const std::string& target, const std::string& name, const std::vector<uint8_t>& bytes) {
  Seed(target, name, std::string(bytes.begin(), bytes.end()));
}

// Copies by iterator range, so zero bytes inside signatures, frames and payloads survive the
// change to a string.
std::string Str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Describes one product that uses loose files, a pack, deletes and a nested manifest, lets the
// builder write it, and then sorts the resulting files into the corpora by their endings.
void RepositorySeeds(const TestKeyPair& key) {
  testing_support::ScratchDir dir;
  testing_support::RepositoryBuilder repo(dir.path() + "/repo", 2, key);
  testing_support::ProductDesc product;
  product.descriptionRepos = {"http://127.0.0.1/game/"};
  product.serial = "7";
  product.maxPatchSize = "100000";
  product.launchFile = "game.exe";
  product.manifestRepos = {"http://127.0.0.1/game/manifest/"};
  product.fileRepos = {"http://127.0.0.1/game/files/"};
  testing_support::StageDesc stage;
  stage.name = "main";
  stage.priority = "ffffffff";
  testing_support::PackageDesc package;
  package.name = "base";
  package.rpath = "base";
  package.hasCriteria = true;
  package.criteria =
      "<MatchAny><Match var=\"os\" value=\"win32\"/><MatchNot><Match var=\"lang\" "
      "value=\"german\"/></MatchNot></MatchAny>";
  testing_support::LooseFileDesc loose;
  loose.name = "bin\\game.exe";
  loose.data = "MZ game";
  loose.compression = 1;
  package.manifest.files.push_back(loose);
  package.manifest.deletes = {"old\\file.dat"};
  testing_support::PackDesc pack;
  pack.name = "data\\pack.yav";
  pack.rpath = "pack";
  testing_support::PackEntryDesc entry;
  entry.name = "textures\\a.dds";
  entry.data = "texture bytes";
  entry.compression = 1;
  entry.packCompression = 0;
  pack.entries.push_back(entry);
  package.manifest.packs.push_back(pack);
  testing_support::ManifestDesc sub;
  sub.name = "sub.xml";
  // The same loose file is listed in the package's manifest and in its sub-manifest, so one name
  // turns up in both.
  sub.files.push_back(loose);
  package.manifest.subManifests.push_back(sub);
  // push_back stores a copy, so the package must be complete, sub-manifest included, before it
  // goes into the stage, and likewise the stage before it goes into the product. Later changes to
  // the locals would not reach the repository.
  stage.packages.push_back(package);
  product.stages.push_back(stage);
  repo.writeProduct(product);
  repo.writeProductList({product});
  Seed("product_list", "below_root", repo.file("productlist"));
  // This list carries the same product twice, which gives the reader a duplicate entry. The first
  // list is fetched before this call because both are read back under the one name "productlist".
  repo.writeProductList({product, product}, true);
  Seed("product_list", "as_root", repo.file("productlist"));
  for (const auto& file : repo.files()) {
    const std::string& path = file.first;
    // The size test has to come first: for a path shorter than the tail the subtraction would wrap
    // around and compare would throw.
    auto ends = [&](const std::string& tail) {
      return path.size() >= tail.size() &&
             path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
    };
    // Slashes become underscores so that a path turns into a single file name, for example
    // "a/b.xml" into "a_b.xml".
    std::string flat = path;
    for (char& c : flat)
      if (c == '/') c = '_';
    // The last ending decides, so "x.xml.sig" counts as a signature file and not as a manifest. A
    // path with none of the three endings is passed over, which includes "productlist", already
    // seeded above.
    if (ends(".sig"))
      Seed("signature_file", flat, file.second);
    else if (ends(".prod"))
      Seed("product_file", flat, file.second);
    else if (ends(".xml"))
      Seed("manifest", flat, file.second);
  }
}

// A small image (the library's own new archives hold a large empty table)
// with two entries whose key-4 records carry check data, and one empty entry.
std::vector<uint8_t> SignedImage(const TestKeyPair& key, bool signedEntry) {
  testing_support::YavImageBuilder image;
  image.FirstTable(512).DefaultTableSize(4).FileCount(3);
  // The table has four slots and the calls below fill slots 0 to 2, in step with FileCount(3); the
  // last slot stays unused.
  image.Table(512, 4, 0);
  const std::string data = "data of the first file";
  const std::vector<uint8_t> check = SignCheckData(key, 2, data);
  // Without signedEntry the key-4 record is still present but holds the single byte 'x', so the
  // seed shows a record with unusable check data, not an absent one. The second entry keeps its
  // real check data either way.
  std::vector<uint8_t> meta = image.Record(4, signedEntry ? check : std::vector<uint8_t>{'x'});
  // A second record behind the key-4 one makes a reader step over one record to reach the next.
  const std::vector<uint8_t> extra = image.Record(7, {'e', 'x', 't', 'r', 'a'});
  meta.insert(meta.end(), extra.begin(), extra.end());
  image.File(512, 0, "first.txt", 1024, meta, std::vector<uint8_t>(data.begin(), data.end()));
  const std::string plain(300, 'z');
  const std::string packed = testing_support::Deflate(plain);
  // The check data is made over the 300 uncompressed bytes, while the image stores the deflated
  // ones. A reader therefore has to unpack the entry before its check data can match.
  image.File(512, 1, "data\\patcher\\patch_system.xml", 1300,
             image.Record(4, SignCheckData(key, 2, plain)),
             std::vector<uint8_t>(packed.begin(), packed.end()), 1,
             static_cast<uint32_t>(plain.size()));
  image.File(512, 2, "empty", 1500, {}, {});
  return image.Build();
}

void ArchiveSeeds(const TestKeyPair& key) {
  Seed("archive", "signed_entries", SignedImage(key, true));
  Seed("update_cache", "signed_entries", SignedImage(key, true));
  Seed("update_cache", "unsigned_entry", SignedImage(key, false));
  // The same two entries are built in both byte orders. The key-4 record here is just three
  // arbitrary bytes, and the second file is deflated from 64 bytes.
  for (bool big : {false, true}) {
    testing_support::YavImageBuilder image(big);
    image.FirstTable(512).DefaultTableSize(4).FileCount(2);
    image.Table(512, 4, 0);
    image.File(512, 0, "a.txt", 1024, image.Record(4, {1, 2, 3}), {'h', 'i'});
    const std::string plain(64, 'q');
    const std::string packed = testing_support::Deflate(plain);
    image.File(512, 1, "b.bin", 1100, {}, std::vector<uint8_t>(packed.begin(), packed.end()), 1,
               64);
    Seed("archive", big ? "raw_big_endian" : "raw_little_endian", image.Build());
  }
  // The first table, at 512, has no entry of its own and names 700 as the next table; a next
  // offset of 0 ends the chain. The only file sits in the second table, so it is found only by
  // following the link.
  testing_support::YavImageBuilder chained;
  chained.FirstTable(512).DefaultTableSize(2).FileCount(1);
  chained.Table(512, 2, 700).Table(700, 2, 0);
  chained.File(700, 1, "c", 1024, {}, {'c'});
  Seed("archive", "two_tables", chained.Build());
  Seed("archive", "version_4",
       testing_support::YavImageBuilder().Version(4).FirstTable(512).Table(512, 1, 0).Build());
}

void CodecSeeds() {
  const std::string plain = "stored file data, stored file data, stored file data";
  const std::string packed = testing_support::Deflate(plain);
  // Builds the four-byte prefix: one type byte, then the claimed length in 24 bits, low byte
  // first. The 52 bytes of plain with type 1 give 01 34 00 00. A claim above 0xFFFFFF would lose
  // its top byte. The braces build the string from single characters, so zero bytes are kept.
  auto head = [](uint8_t types, uint32_t claim) {
    return std::string{static_cast<char>(types), static_cast<char>(claim & 0xFF),
                       static_cast<char>((claim >> 8) & 0xFF),
                       static_cast<char>((claim >> 16) & 0xFF)};
  };
  Seed("data_codec", "zlib_exact", head(1, static_cast<uint32_t>(plain.size())) + packed);
  // The prefix claims 4000 bytes (A0 0F 00), but the stream unpacks to only 52, so claim and
  // content disagree.
  Seed("data_codec", "zlib_claims_more", head(1, 4000) + packed);
  Seed("data_codec", "zlib_to_plain",
       head(1 + 0 * 3, static_cast<uint32_t>(plain.size())) + packed);
  Seed("data_codec", "plain_to_zlib", head(0 + 1 * 3, static_cast<uint32_t>(plain.size())) + plain);
}

void SignatureSeeds(const TestKeyPair& key) {
  // Must stay the same text as kSigned in fuzz/signature_file.cpp, since the check data in the
  // "minimal" seed is verified against that text there.
  const std::string data = "product file";
  const std::vector<uint8_t> blocks = SignBlocks(key, data);
  Seed(
      "signature_blocks", "base64",
      "\x00" +
          testing_support::RepositoryBuilder("/nonexistent-fuzz-seed", 2, key).signatureText(data));
  // The leading byte selects the path in fuzz/signature_blocks.cpp: 1 decodes the blocks, and 3
  // below builds a key from the packet.
  Seed("signature_blocks", "blocks", "\x01" + Str(blocks));
  // After the mode byte comes the data length in one byte, then the data, then the blocks: 02 0C
  // "product file" and the signature. The length byte limits the data to 255 bytes; a longer text
  // would shift the point where the target starts reading blocks.
  Seed("signature_blocks", "verify",
       std::string("\x02") + static_cast<char>(data.size()) + data + Str(blocks));
  Seed("signature_blocks", "key_packet", "\x03" + Str(WriteKeyPacket(key)));
  Seed(
      "signature_file", "minimal",
      "<signature id=\"2\" v=\"" +
          testing_support::RepositoryBuilder("/nonexistent-fuzz-seed", 2, key).signatureText(data) +
          "\"/>");
}

void LoginSeeds() {
  using testing_support::LoginTestServer;
  // Starts a reply with its sequence number and error code and returns the writer, so each caller
  // can chain its own fields behind them.
  auto head = [](uint32_t sequence, uint16_t error) {
    return LoginWireWriter().U32(sequence).U16(error);
  };
  // Writes each reply twice: for login_reply as the message id, high byte first (id 8 becomes 00
  // 08), with the bare payload, and for tcpnet_frames as a complete frame.
  auto seed = [](const char* name, uint16_t id, const std::vector<uint8_t>& payload) {
    std::string bytes{static_cast<char>(id >> 8), static_cast<char>(id & 0xFF)};
    Seed("login_reply", name, bytes + Str(payload));
    Seed("tcpnet_frames", name, LoginTestServer::Frame(id, payload));
  };
  seed("connect", 2, head(1, 0).U32(77).Bytes());
  seed("authenticate", 4, head(3, 0).Str("acct\xc3\xa9").Str("tok-1").Bytes());
  // Carries error code 14 and ends right after the head, the shape of a reply that reports a
  // failure.
  seed("reauthenticate", 6, head(3, 14).Bytes());
  // Each count must match what follows it. The first 2 covers the records that begin with U8(1)
  // and U8(2). In the first record, U32(2) announces the entries 10 and 11, the latter with an
  // empty name, and U32(3) announces three name and value pairs. The second record has zero for
  // both counts.
  seed("server_list", 8,
       head(9, 0)
           .U32(2)
           .U8(1)
           .U8(1)
           .U32(2)
           .U8(10)
           .U8(0x80)
           .Str("Alpha")
           .U8(11)
           .U8(0)
           .Str("")
           .U32(3)
           .Str("setting.name")
           .Str("Nord")
           .Str("setting.net.address")
           .Str("10.0.0.1")
           .Str("setting.net.port")
           .Str("7000")
           .U8(2)
           .U8(0)
           .U32(0)
           .U32(0)
           .Bytes());
  // Two records of the same shape follow the count. Their 64-bit fields hold a negative number and
  // 1 << 40, which does not fit in 32 bits, and the second name is empty.
  seed("summaries", 10,
       head(4, 0)
           .U16(2)
           .U16(7)
           .U32(0xA0B0C0D0)
           .I64(-2)
           .Str("Hero")
           .U16(8)
           .U32(1)
           .I64(1LL << 40)
           .Str("")
           .Bytes());
  seed("refresh", 12, head(5, 0).Bytes());
  seed("clearance", 14, head(6, 0).Bytes());
  // Two pairs of a 16-bit and a 32-bit number follow the count; the last one holds the largest
  // 32-bit value.
  seed("properties", 16, head(5, 0).U32(2).U16(1).U32(100).U16(0xBEEF).U32(0xFFFFFFFF).Bytes());
  // Several frames in one stream, and a frame over the size limit.
  Seed("tcpnet_frames", "three_frames",
       Str(LoginTestServer::Frame(2, head(1, 0).U32(1).Bytes())) +
           Str(LoginTestServer::Frame(6, head(2, 0).Bytes())) +
           Str(LoginTestServer::Frame(12, head(3, 0).Bytes())));
  // Only the two header numbers are written, so the stream ends without a single payload byte
  // behind the claimed size.
  Seed("tcpnet_frames", "oversized_header",
       Str(LoginWireWriter().VarU32(0x7FFFFFFF).VarU32(2).Bytes()));

  Seed("login_config", "two_regions", testing_support::LoginConfigXml({{7000, 7001}, {7100}}));
  // Well-formed XML with awkward values: a space before the product id, a timeout of -1, a comment
  // inside an address, a port that is not a number, a character reference, port 0 and an unknown
  // element among the login servers.
  Seed("login_config", "declared_utf8",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- servers -->\n<VeskLoginServiceConfig>"
       "<Settings><ProductId> "
       "65535</ProductId><MessageTimeoutSecs>-1</MessageTimeoutSecs></Settings>"
       "<RegionList><Region regionName=\"Nord \xc3\xa9\"><PingServer serverName=\"p\"><Address>"
       "ping.example</Address><Port>9000</Port></PingServer><LoginServerList><Other/>"
       "<LoginServer serverName=\"a\"><Address><!-- x -->10.0.0.1</Address><Port>70x</Port>"
       "</LoginServer><LoginServer serverName=\"b\"><Address>h&#x20AC;</Address><Port>0</Port>"
       "</LoginServer></LoginServerList></Region></RegionList></VeskLoginServiceConfig>");
}

void TextSeeds() {
  // Writes the byte order mark FF FE and then each 16-bit unit low byte first, so 'S' becomes 53
  // 00 whatever the byte order of the machine running this.
  auto utf16 = [](const std::u16string& text) {
    std::string out = "\xFF\xFE";
    for (char16_t c : text) {
      out += static_cast<char>(c & 0xFF);
      out += static_cast<char>(c >> 8);
    }
    return out;
  };
  Seed("string_table", "table",
       utf16(u"STR_STAT_RESTART_pD\tRestarting in %d seconds\r\n"
             u"STR_ACCOUNT_CLOSED_URL\thttp://example.invalid/?a=%ls\r\n"
             u"custom\t%s %hs %ls %I64d %5.2f %-8x %p %% %c\n"
             u"STR_ERR_UI_FAILED\tFailed to load [%ls] %n %*d\n"));
  // One-byte text without a byte order mark, ending in a lone '%' that has no conversion letter
  // after it.
  Seed("string_table", "narrow_format", "%s %d %ls %hs %I64u %*.*f %p %n %");
  // The NULs separate the four parts in the order fuzz/patcher_config.cpp expects: user settings,
  // patch_user.xml, patch_system.xml, engine configuration. Starting from a std::string makes each
  // '\0' an appended character; inside one plain literal, the conversion to a string would stop at
  // the first NUL.
  Seed("patcher_config", "all_files",
       std::string("<Settings><Language id=\"3\"/></Settings>") + '\0' +
           "<UserConfig><Login name=\"Player\" password=\"secret\" automated=\"1\"/>"
           "<Log path=\"mylogs\" level=\"5\" maxfiles=\"2\"/><Completion action=\"PLAY\"/>"
           "<FullFileCheck/><Variables><var name=\"user.a\" value=\"1\"/></Variables>"
           "<ResourceSystem><ModuleOption module=\"http\" option=\"UseRandomNumberPostfix\" "
           "value=\"0\"/></ResourceSystem></UserConfig>" +
           '\0' +
           "<System><auth mode=\"CmdLineToken\"/><Variables><var name=\"sys.a\" value=\"1\"/>"
           "</Variables></System>" +
           '\0' +
           "<Anything><Config><PatcherProduct><Product name=\"patcher\" description=\"p\" "
           "prodfile=\"patcher.prod\"><manifestrepos><repo url=\"http://repo/patcher/\"/>"
           "</manifestrepos></Product></PatcherProduct><MainProduct><Product name=\"game\" "
           "description=\"g\" prodfile=\"game.prod\"><manifestrepos><repo "
           "url=\"http://repo/game/\"/>"
           "</manifestrepos><depends><product name=\"dep\" description=\"d\" prodfile=\"d.prod\">"
           "<manifestrepos><repo url=\"http://repo/d/\"/></manifestrepos></product></depends>"
           "</Product></MainProduct><MaxFileRetries>7</MaxFileRetries><ResourceSystem>"
           "<ModuleOption module=\"login\" option=\"server\" value=\"a\"/></ResourceSystem>"
           "</Config></Anything>");
}

void HttpSeeds() {
  // Commas separate parameters, whole challenges and the items inside the quoted qop value, so
  // splitting at each comma would break this header apart wrongly.
  Seed("http_headers", "digest",
       "Digest realm=\"r\", nonce=\"abc\", qop=\"auth,auth-int\", algorithm=MD5, opaque=\"o\", "
       "Basic realm=\"b\"");
  Seed("http_headers", "url", "http://user:pw@127.0.0.1:8080/game/manifest/a b.xml?x=1#frag");
  Seed("http_headers", "schemes", "Negotiate, NTLM, Digest realm=r,nonce=n,stale=true");
  Seed("http_response", "length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  // The chunk size line carries an extension after the 5, and a trailer field follows the final
  // zero chunk.
  Seed("http_response", "chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n0\r\nTrailer: "
       "t\r\n\r\n");
  // Two interim responses come before the real one, so the status to report is the 200 at the end.
  Seed("http_response", "interim",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  // There is no length field, so the body ends only when the peer closes its side.
  Seed("http_response", "close_delimited", "HTTP/1.0 200 OK\r\n\r\nbody until close");
  // Announces 100 bytes but sends 5 before the peer closes, so the read ends ahead of the claimed
  // length.
  Seed("http_response", "short_body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
  // Leads the target into its credentials round. The peer answers the second request with the same
  // 401, and since credentials are tried only in round 0, the target then reads the empty body and
  // stops.
  Seed("http_response", "digest",
       "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"abc\", "
       "qop=\"auth,auth-int\", algorithm=MD5, opaque=\"o\"\r\nWWW-Authenticate: Basic "
       "realm=\"b\"\r\n"
       "Content-Length: 0\r\n\r\n");
  // The target stays on this host, where the peer gives the same 302 to each new connection, so
  // following it leads to another redirect.
  Seed("http_response", "redirect",
       "HTTP/1.1 302 Found\r\nLocation: /other?x=1#frag\r\nContent-Length: 0\r\n\r\n");
  Seed("http_response", "redirect_off_host",
       "HTTP/1.1 301 Moved\r\nLocation: http://user@elsewhere.invalid:8080/x\r\nContent-Length: "
       "0\r\n\r\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Exit code 2 means wrong usage, as opposed to the 1 that Seed uses for a file it can't open.
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds <corpus folder>\n");
    return 2;
  }
  g_root = argv[1];
  // One key pair signs all the seeds. Their check data verifies in the targets only as long as the
  // fixed key used there matches this pair.
  const TestKeyPair key = FixedPair();
  RepositorySeeds(key);
  ArchiveSeeds(key);
  CodecSeeds();
  SignatureSeeds(key);
  LoginSeeds();
  TextSeeds();
  HttpSeeds();
  return 0;
}
