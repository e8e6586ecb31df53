/*
 * Turns a described product into the XML and payload files of a patch repository. The data goes
 * down from product to stages and packages, then through a writer that calls itself for nested
 * manifests. A child is finished before its parent, because the parent's entry holds lengths, a
 * hash and check data computed from the child's final text. The product, manifest and payload
 * files pass through one write routine, which also keeps their bytes in a map. Lookups, truncation
 * and serving work from that map, so they only make sense after writing.
 */
#include "tests/support/repository_builder.h"

#include <zlib.h>

#include <cstdio>

#include "foundation/base64.h"
#include "foundation/file_system.h"
#include "foundation/lookup3.h"
#include "foundation/wide_string.h"
#include "foundation/xml_document.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/scripted_http_server.h"

namespace testing_support {

// Compared by value in Repos, so a list entry holding this text becomes an element with no
// attribute. The extern declaration in the header gives the constant external linkage; without it
// a namespace-scope const would be local to this source.
const char kRepoWithoutUrl[] = "(no url)";

namespace {

// Lower case, without prefix or padding: 500 becomes "1f4" and 0 becomes "0". Ids used as file
// names need fixed width and go through PackEntryId instead.
std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%x", value);
  return text;
}

// The leading space lets calls be chained straight after an element name or another attribute.
// Only the value is escaped, so the name must already be valid XML.
std::string Attribute(const char* name, const std::string& value) {
  return std::string(" ") + name + "=\"" + XmlEscape(value) + "\"";
}

// Writes the attribute only when the text is not empty.
std::string OptionalAttribute(const char* name, const std::string& value) {
  return value.empty() ? std::string() : Attribute(name, value);
}

// Builds a relative path with "/" separators and one slash at the joint: "core" and "\packs" give
// "core/packs". An empty tail leaves a trailing slash, so "core" and "" give "core/".
std::string RemoteJoin(const std::string& head, const std::string& tail) {
  std::string a = head, b = tail;
  for (char& c : a)
    if (c == '\\') c = '/';
  for (char& c : b)
    if (c == '\\') c = '/';
  while (!b.empty() && b[0] == '/') b.erase(0, 1);
  // With an empty head the tail stands alone. Adding the slash here would turn a path relative to
  // the folder into one with a leading "/", which would be a different key in files_.
  if (a.empty()) return b;
  if (a.back() != '/') a += '/';
  return a + b;
}

// Writes the element even for an empty list. writeManifest tests for that before calling, while
// writeProduct accepts the empty element.
std::string Repos(const char* element, const std::vector<std::string>& urls) {
  std::string xml = std::string("<") + element + ">";
  for (const std::string& url : urls) {
    xml += url == kRepoWithoutUrl ? std::string("<repo/>") : "<repo" + Attribute("url", url) + "/>";
  }
  return xml + "</" + element + ">";
}

// The seed of 0 is part of the format: whoever checks "rh" or "mc" has to hash with the same seed.
uint32_t Hash(const std::string& bytes) { return Lookup3Hash(bytes.data(), bytes.size(), 0); }

std::string Base64(const std::vector<uint8_t>& bytes) {
  std::vector<char> text(Base64EncodedSize(bytes.size()));
  // The capacity is passed by pointer, and the result is then taken up to its terminating zero, so
  // unused buffer space does not reach the attribute.
  size_t capacity = text.size();
  if (!Base64Encode(bytes.data(), bytes.size(), text.data(), &capacity)) return std::string();
  return std::string(text.data());
}

// Only type 1 changes the bytes. Another number is still written to "ct" by the callers while the
// data is stored as it is.
std::string Stored(const std::string& data, int compression) {
  return compression == 1 ? ZlibCompress(data) : data;
}

}  // namespace

std::string ZlibCompress(const std::string& data) {
  // compressBound gives the worst-case size, so the output buffer cannot be too small. compress
  // then replaces length with the real size, and the resize drops the unused tail, which would
  // otherwise be counted in "cl" and hashed into "rh".
  uLongf length = compressBound(data.size());
  std::string out(length, '\0');
  if (compress(reinterpret_cast<Bytef*>(&out[0]), &length,
               reinterpret_cast<const Bytef*>(data.data()), data.size()) != Z_OK) {
    return std::string();
  }
  out.resize(length);
  return out;
}

// Works on one input character at a time, so the "&" of an entity just written is not escaped
// again. Both kinds of quote are covered, which lets the result stand in an attribute quoted
// either way.
std::string XmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Takes only the description half of the product; stages and file repositories belong to the
// product file. kRepoWithoutUrl has no special meaning here and would be passed on as an ordinary
// URL.
PatchClient::ProductSpec MakeProductSpec(const ProductDesc& product) {
  PatchClient::ProductSpec description;
  description.setName(product.name.c_str());
  description.setDescription(product.description.c_str());
  description.setProductFile(product.productFile.c_str());
  for (const std::string& url : product.descriptionRepos) {
    description.mutableManifestRepositories()->push_back(PatchClient::RepoUrl(url.c_str()));
  }
  return description;
}

RepositoryBuilder::RepositoryBuilder(const std::string& folder, uint16_t checkTypeId)
    : RepositoryBuilder(folder, checkTypeId, MakeTestKeyPair()) {}

RepositoryBuilder::RepositoryBuilder(const std::string& folder, uint16_t checkTypeId,
                                     const TestKeyPair& key)
    : folder_(folder), checkTypeId_(checkTypeId), key_(key) {
  // A constructor has no result to report a failure with. put creates the directories it needs
  // again and returns false if that does not work.
  MakeDirectories(WideString(folder_.c_str()));
}

std::string RepositoryBuilder::LooseFileId(const std::string& name) {
  // The cut comes before the folding, and only ASCII letters are folded, so the id does not depend
  // on the locale. Names that differ only after byte 128 get the same id and therefore the same
  // repository file.
  std::string lower = name.substr(0, 128);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  uint32_t primary = 0, secondary = 0;
  Lookup3Hash2(lower.data(), lower.size(), &primary, &secondary);
  return PackEntryId(primary, secondary);
}

// Each half is padded to eight digits, so the name is 16 characters long: 1 and 0xabcdef give
// "0000000100abcdef". The "ph" and "sh" attributes carry the same numbers without padding.
std::string RepositoryBuilder::PackEntryId(uint32_t high, uint32_t low) {
  char text[24];
  std::snprintf(text, sizeof(text), "%08x%08x", high, low);
  return text;
}

std::string RepositoryBuilder::signatureText(const std::string& data) const {
  return Base64(SignBlocks(key_, data));
}

// The length field has two bytes, so a body may hold at most 65535 bytes. Key 7 with "extra" gives
// the bytes 07 00 05 00 followed by the five letters.
std::string RepositoryBuilder::MetadataRecord(uint16_t key, const std::string& body) {
  std::string record;
  record += static_cast<char>(key & 0xFF);
  record += static_cast<char>(key >> 8);
  record += static_cast<char>(body.size() & 0xFF);
  record += static_cast<char>((body.size() >> 8) & 0xFF);
  return record + body;
}

std::vector<uint8_t> RepositoryBuilder::keyPacket() const { return WriteKeyPacket(key_); }

std::string RepositoryBuilder::file(const std::string& path) const {
  // Uses find because operator[] would insert an entry. A missing file and an empty one both give
  // "", so callers that care must ask has().
  const auto found = files_.find(path);
  return found == files_.end() ? std::string() : found->second;
}

// Keeps folder and map in step: the map changes only after the whole file was written. After a
// failed write it still holds the earlier bytes or no entry.
bool RepositoryBuilder::put(const std::string& path, const std::string& bytes) {
  const std::string full = folder_ + "/" + path;
  // The separator added above means a slash is found even for a file directly in the folder, so
  // substr gets a valid end.
  const size_t slash = full.rfind('/');
  if (!MakeDirectories(WideString(full.substr(0, slash).c_str()))) return false;
  if (flushWrites_) {
    if (!WriteWholeFile(WideString(full.c_str()), bytes.data(), bytes.size())) return false;
  } else {
    // Binary mode keeps newlines from being translated on Windows, which would make the bytes
    // differ from their recorded lengths and hashes.
    std::FILE* out = std::fopen(full.c_str(), "wb");
    if (out == nullptr) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    // fclose comes first in the condition so that the handle is closed after a short write too.
    // Its result counts because buffered data may only fail to reach the file at that point.
    if (std::fclose(out) != 0 || !written) return false;
  }
  if (keepCopies_) files_[path] = bytes;
  return true;
}

bool RepositoryBuilder::replaceFile(const std::string& path, const std::string& bytes) {
  // Lengths, hashes and check data already written in manifests are not recomputed, and that is
  // what creates the mismatch. A path that was not written before is simply created.
  return put(path, bytes);
}

bool RepositoryBuilder::truncateFile(const std::string& path, size_t length) {
  const auto found = files_.find(path);
  // The old bytes come from the map, so files written with copies turned off cannot be truncated.
  // A length beyond the end leaves the content whole, since substr stops at the end.
  if (found == files_.end()) return false;
  return put(path, found->second.substr(0, length));
}

void RepositoryBuilder::serveOn(ScriptedHttpServer* server, const std::string& prefix) const {
  // Covers the files known at the time of the call, so files added afterwards need another call.
  // With an empty prefix the product file is served at "/game.prod".
  for (const auto& file : files_) server->Serve(prefix + "/" + file.first, file.second);
}

std::string RepositoryBuilder::sigElement(const char* element, const std::string& data,
                                          Signing signing) const {
  // A missing signature returns no element at all, so callers can append the result without a
  // test. The wrong-data case signs one extra byte, which gives well-formed blocks over another
  // digest. The "*" lies outside the base64 alphabet. The id is decimal, unlike the hexadecimal
  // lengths and hashes.
  std::string v;
  switch (signing) {
    case Signing::kGood: v = signatureText(data); break;
    case Signing::kWrongData: v = signatureText(data + "\x01"); break;
    case Signing::kBadBase64: v = "AQ*D"; break;
    case Signing::kNone: return std::string();
  }
  return std::string("<") + element + Attribute("id", std::to_string(checkTypeId_)) +
         Attribute("v", v) + "/>";
}

// Appends one "p" element to the caller's manifest text and writes the entry files on the way.
// "fsig" signs the pack's name, not its contents. When it returns false the element is left open,
// so the caller must give up as well.
bool RepositoryBuilder::writePack(const std::string& packagePath, const PackDesc& pack,
                                  std::string* xml) {
  *xml += "<p" + Attribute("rpath", pack.rpath) + Attribute("name", pack.name) +
          (pack.noDelete ? Attribute("nodelete", "1") : std::string()) + ">";
  *xml += sigElement("fsig", pack.name, pack.packSigning);
  *xml += "<files>";
  const std::string folder = RemoteJoin(packagePath, pack.rpath);
  for (const PackEntryDesc& entry : pack.entries) {
    uint32_t high = entry.idHigh, low = entry.idLow;
    // The name is hashed in full and as spelled, without the case folding and the 128-byte cut of
    // LooseFileId. Both words are zeroed first because the hash takes them as seeds; otherwise
    // idHigh and idLow would change the result.
    if (!entry.name.empty()) {
      high = 0;
      low = 0;
      Lookup3Hash2(entry.name.data(), entry.name.size(), &high, &low);
    }
    const std::string stored = Stored(entry.data, entry.compression);
    std::string metadata;
    // Without metadata the string stays empty, so "ml" is 0 and "mc" is the hash of no bytes.
    if (entry.withMetadata) {
      std::vector<uint8_t> check;
      switch (entry.signing) {
        // Signs the uncompressed data, while "rh" below covers the stored bytes. The resulting
        // record body starts with the check-type id, high byte first, followed by the signature
        // blocks.
        case Signing::kGood: check = SignCheckData(key_, checkTypeId_, entry.data); break;
        case Signing::kWrongData:
          check = SignCheckData(key_, checkTypeId_, entry.data + "\x01");
          break;
        // Keeps the two id bytes in front and puts a single byte where the signature blocks
        // belong. Only the low byte of the id is written, so this case expects ids below 256.
        case Signing::kBadBase64: check = {0, static_cast<uint8_t>(checkTypeId_), 0xFF}; break;
        case Signing::kNone: break;
      }
      if (entry.signing != Signing::kNone) {
        metadata += MetadataRecord(4, std::string(check.begin(), check.end()));
      }
      for (const auto& record : entry.extraMetadata) {
        metadata += MetadataRecord(record.first, record.second);
      }
    }
    *xml += "<f" + Attribute("ph", Hex(high)) + Attribute("sh", Hex(low)) +
            Attribute("ul", Hex(static_cast<uint32_t>(entry.data.size()))) +
            Attribute("cl", Hex(static_cast<uint32_t>(stored.size()))) +
            Attribute("ct", std::to_string(entry.compression)) +
            (entry.packCompression != -1 ? Attribute("ft", std::to_string(entry.packCompression))
                                         : std::string()) +
            Attribute("ml", Hex(static_cast<uint32_t>(metadata.size()))) +
            Attribute("mc", Hex(Hash(metadata) + (entry.wrongMetadataHash ? 1 : 0))) +
            Attribute("t", Hex(entry.time)) +
            Attribute("rh", Hex(Hash(stored) + (entry.wrongHash ? 1 : 0))) + "/>";
    // The element was already appended above, so skipping the write leaves an entry that is listed
    // but cannot be fetched. Its ".meta" file is left out with it.
    if (entry.writeFile) {
      const std::string path = RemoteJoin(folder, PackEntryId(high, low));
      if (!put(path, stored)) return false;
      if (entry.withMetadata && !put(path + ".meta", metadata)) return false;
    }
  }
  *xml += "</files></p>";
  return true;
}

// Works on two texts: xml is this manifest's own content, and entryXml belongs to the parent and
// receives one element describing the finished manifest. For a package the parent is the product
// file, for a nested manifest it is the enclosing one.
bool RepositoryBuilder::writeManifest(const std::string& packagePath, const ManifestDesc& manifest,
                                      std::string* entryXml, const char* element) {
  std::string xml = "<OstrelMFT><manifest>";
  if (!manifest.manifestRepos.empty()) xml += Repos("manifestrepos", manifest.manifestRepos);
  if (!manifest.fileRepos.empty()) xml += Repos("filerepos", manifest.fileRepos);
  if (!manifest.files.empty()) {
    xml += "<files>";
    for (const LooseFileDesc& file : manifest.files) {
      const std::string stored = Stored(file.data, file.compression);
      xml += "<f" + Attribute("n", file.name) +
             Attribute("ul", Hex(static_cast<uint32_t>(file.data.size()))) +
             Attribute("cl", Hex(static_cast<uint32_t>(stored.size()))) +
             Attribute("ct", std::to_string(file.compression)) + Attribute("t", Hex(file.time)) +
             (file.writeHash ? Attribute("rh", Hex(Hash(stored) + (file.wrongHash ? 1 : 0)))
                             : std::string()) +
             ">" + sigElement("sig", file.data, file.signing) + "</f>";
      if (file.writeFile) {
        // packagePath is handed unchanged to nested manifests, so they share one "unpacked"
        // folder. Two files of a package whose names give the same id overwrite each other.
        const std::string path =
            RemoteJoin(RemoteJoin(packagePath, "unpacked/"), LooseFileId(file.name));
        if (!put(path, stored)) return false;
      }
    }
    xml += "</files>";
  }
  if (!manifest.packs.empty()) {
    xml += "<packs>";
    for (const PackDesc& pack : manifest.packs) {
      if (!writePack(packagePath, pack, &xml)) return false;
    }
    xml += "</packs>";
  }
  if (!manifest.deletes.empty()) {
    xml += "<delete>";
    for (const std::string& name : manifest.deletes) xml += "<f" + Attribute("n", name) + "/>";
    xml += "</delete>";
  }
  if (!manifest.subManifests.empty()) {
    xml += "<manifests>";
    for (const ManifestDesc& sub : manifest.subManifests) {
      // The nested call appends its entry to this xml, so it has to run before the text is
      // measured, hashed and signed below.
      if (!writeManifest(packagePath, sub, &xml, "manifest")) return false;
    }
    xml += "</manifests>";
  }
  xml += manifest.extraXml + "</manifest></OstrelMFT>";

  // From here on xml must not change. "ul" and the signature describe the plain text, "cl" and
  // "rh" the stored bytes, so a reader can check the download first and the content after
  // unpacking.
  const std::string stored = Stored(xml, manifest.compression);
  *entryXml += std::string("<") + element + Attribute("n", manifest.name) +
               Attribute("ul", Hex(static_cast<uint32_t>(xml.size()))) +
               Attribute("cl", Hex(static_cast<uint32_t>(stored.size()))) +
               Attribute("ct", std::to_string(manifest.compression)) +
               (manifest.time != 0 ? Attribute("t", Hex(manifest.time)) : std::string()) +
               Attribute("rh", Hex(Hash(stored) + (manifest.wrongHash ? 1 : 0))) + ">" +
               sigElement("sig", xml, manifest.signing) + "</" + element + ">";
  return put(RemoteJoin(packagePath, manifest.name), stored);
}

bool RepositoryBuilder::writeProduct(const ProductDesc& product) {
  // These values are passed through as text, so a test can also write ones that do not parse as
  // numbers.
  std::string xml = "<OstrelMFT><product" + OptionalAttribute("serial", product.serial) +
                    OptionalAttribute("forcecheckserial", product.forceCheckSerial) +
                    OptionalAttribute("launchfile", product.launchFile) +
                    OptionalAttribute("maxpatchsize", product.maxPatchSize) +
                    OptionalAttribute("launchenabled", product.launchEnabled) + ">";
  xml += Repos("manifestrepos", product.manifestRepos);
  xml += Repos("filerepos", product.fileRepos);
  xml += "<stages>";
  for (const StageDesc& stage : product.stages) {
    xml += "<stage" + Attribute("name", stage.name) +
           OptionalAttribute("priority", stage.priority) +
           OptionalAttribute("verifyunpacked", stage.verifyUnpacked) + ">";
    if (stage.pause || stage.restartIfPatched) {
      xml += std::string("<completion>") + (stage.pause ? "<pause/>" : "") +
             (stage.restartIfPatched ? "<restartIfPatched/>" : "") + "</completion>";
    }
    xml += "<packages>";
    for (const PackageDesc& package : stage.packages) {
      xml += "<package" + Attribute("name", package.name) + Attribute("rpath", package.rpath) +
             OptionalAttribute("priority", package.priority) +
             OptionalAttribute("nodelete", package.noDelete) + ">";
      // The criteria text is inner XML and is not escaped. A set flag with empty text still writes
      // an empty element, which differs from having none.
      if (package.hasCriteria) xml += "<criteria>" + package.criteria + "</criteria>";
      if (package.hasDownloadCriteria) {
        xml += "<downloadcriteria>" + package.downloadCriteria + "</downloadcriteria>";
      }
      // Joining with "" adds the trailing slash, while an empty rpath stays empty and puts the
      // manifest directly in the folder. A package without a manifest gets neither a manifest nor
      // payload files.
      if (package.hasManifest &&
          !writeManifest(RemoteJoin(package.rpath, ""), package.manifest, &xml, "manifest")) {
        return false;
      }
      xml += "</package>";
    }
    xml += "</packages></stage>";
  }
  xml += "</stages></product></OstrelMFT>";
  // The product file is stored uncompressed, and the signature covers exactly the text written
  // here. It goes into a companion file because a signature inside the text would change what it
  // signs.
  if (!put(product.productFile, xml)) return false;
  return put(product.productFile + ".sig",
             "<OstrelMFT>" + sigElement("signature", xml, product.signing) + "</OstrelMFT>");
}

bool RepositoryBuilder::writeProductList(const std::vector<ProductDesc>& products, bool asRoot) {
  XmlDocument doc(asRoot ? "<productList/>" : "<OstrelMFT/>");
  doc.SetWritable();
  if (!asRoot && !doc.CreatePath("productList", false)) return false;
  // Creating a "prod" moves the document's position into it. Going back to this remembered place
  // makes the next product a sibling instead of a child of the last one.
  const XmlDocument::Position list = doc.GetPosition();
  for (const ProductDesc& product : products) {
    const PatchClient::ProductSpec description = MakeProductSpec(product);
    if (!doc.CreatePath("prod", true) || !description.WriteXml(&doc)) return false;
    doc.SetPosition(list);
  }
  const std::string path = folder_ + "/productlist";
  // The document writes the file itself, without put, and relies on the folder made by the
  // constructor. Reading it back gives the map the exact bytes on disk, whatever layout Save
  // chose.
  if (!doc.Save(path.c_str())) return false;
  files_["productlist"] = ScratchDir::ReadFile(path);
  return true;
}

}  // namespace testing_support
