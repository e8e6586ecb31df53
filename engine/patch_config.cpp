/*
 * Keeps the engine's settings in memory and moves them between that form and an XML file. Reading
 * walks "Config" in a fixed order, products first, then the retry count, then the module options,
 * and gives up at the first product that fails. Saving carries the two products alone: it loads
 * the file on disk, swaps the product elements in that document and writes the result back. Child
 * paths start at the document's current element, so the steps have to return to "Config" after
 * each descent.
 */
#include "engine/patch_config.h"

#include <tinyxml.h>

#include <string>

#include "engine/build_settings.h"
#include "engine/variable_store.h"
#include "foundation/file_system.h"
#include "foundation/xml_document.h"
#include "platform/file_system.h"

namespace PatchClient {

namespace {

const uint16_t kBuiltInKeyId = 2;
const char16_t kDefaultConfigFile[] = u"patch.cfg";

// The element text's leading decimal digits, clamped to 32 bits; 0 when it
// has none.
uint32_t LeadingNumber(const char* text) {
  uint64_t value = 0;
  if (text == nullptr) return 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + static_cast<uint64_t>(*text - '0');
    // Checked after each digit, so value is at most 32 bits wide before the next multiplication
    // and the 64-bit sum cannot wrap. "99999999999" stops at its tenth digit, when 9999999999
    // exceeds 4294967295.
    if (value > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(value);
}

bool ReadProduct(XmlDocument* document, const char* path, ProductSpec* product) {
  XmlDocument::Position config = document->GetPosition();
  bool ok = true;
  // A missing element is no error: the product keeps what it held and the result is true. Only an
  // element that is there and fails to read gives false.
  if (document->ToChildPath(path)) {
    ok = product->ReadXml(document);
    document->SetPosition(config);
  }
  return ok;
}

// Removes every `name` child of the current element, then writes the
// product into a new `name`::"Product" when it has a product file.
bool ReplaceProduct(XmlDocument* document, const char* name, const ProductSpec& product) {
  XmlDocument::Position config = document->GetPosition();
  while (document->ToChildPath(name)) {
    if (!document->RemoveCurrent()) return false;
  }
  // Tested after the removal, so an empty product also clears the element that an earlier save
  // left behind.
  const char* prodFile = product.productFile();
  if (prodFile == nullptr || prodFile[0] == '\0') return true;
  std::string path = std::string(name) + "::Product";
  if (!document->CreatePath(path.c_str(), true)) return false;
  bool ok = product.WriteXml(document);
  document->SetPosition(config);
  return ok;
}

bool IsUsableFile(const WideString& name) {
  const char* utf8 = name.Utf8();
  platform::FileAttributeData data;
  return utf8 != nullptr && platform::GetFileAttributesEx(utf8, &data) &&
         (data.attributes & (platform::kAttrDirectory | platform::kAttrDevice)) == 0 &&
         data.size > 0;
}

}  // namespace

// The result is ignored: a configuration without the built-in key is still usable for everything
// but checks that need that key.
PatchConfig::PatchConfig() : maxFileRetries_(3) { AddBuiltInKeys(); }

PatchConfig::~PatchConfig() {}

bool PatchConfig::AddBuiltInKeys() {
  size_t length = 0;
  const unsigned char* packet = BuiltInKeyPacket(&length);
  // A build without a key registers none, so every check fails closed.
  if (length == 0) return false;
  SignatureKey* key = CreateSignatureKey(packet, length);
  if (key == nullptr) return false;
  // A refused key still belongs to the caller, so it is freed here; an accepted one must not be.
  if (!Add(kBuiltInKeyId, key)) {
    FreeSignatureKey(key);
    return false;
  }
  return true;
}

bool PatchConfig::ReadXml(XmlDocument* document) {
  if (document == nullptr || !document->IsOpen() || !document->ToPath("Config")) return false;
  if (!ReadProduct(document, "PatcherProduct::Product", &patcherProduct_)) return false;
  if (!ReadProduct(document, "MainProduct::Product", &mainProduct_)) return false;

  XmlDocument::Position config = document->GetPosition();
  if (document->ToChildPath("MaxFileRetries")) {
    const TiXmlElement* element = document->GetPosition().element;
    const TiXmlNode* child = element->FirstChild();
    // An element without text has no child and gives 0, whereas a missing element leaves the count
    // as it was, 3 after construction.
    maxFileRetries_ = LeadingNumber(child == nullptr ? nullptr : child->Value());
    document->SetPosition(config);
  }

  if (!document->ToChildPath("ResourceSystem")) return true;
  if (document->ToChildPath("ModuleOption")) {
    do {
      // The buffers bound the texts: 255, 255 and 2047 bytes.
      char module[256];
      char option[256];
      char value[2048];
      if (document->GetAttribute("module", module, sizeof(module)) &&
          document->GetAttribute("option", option, sizeof(option)) &&
          document->GetAttribute("value", value, sizeof(value))) {
        ModuleOption entry;
        entry.module = module;
        entry.option = option;
        entry.value = value;
        // Options are appended and the list is not cleared first, so reading a second document
        // into the same object adds to the options of the first.
        moduleOptions_.push_back(entry);
      }
    } while (document->ToNextSibling("ModuleOption"));
  }
  document->SetPosition(config);
  return true;
}

bool PatchConfig::ReadFromString(const char* text) {
  if (text == nullptr) return false;
  XmlDocument document(text);
  return ReadXml(&document);
}

bool PatchConfig::WriteXml(XmlDocument* document) {
  if (document == nullptr || !document->IsOpen() || !document->IsWritable()) return false;
  // Climbs to the root first, because the caller may pass a document positioned anywhere and
  // "Config" is looked up from the top.
  while (document->ToParent()) {
  }
  if (!document->ToPath("Config") && !document->CreatePath("Config", false)) return false;
  if (!ReplaceProduct(document, "PatcherProduct", patcherProduct_)) return false;
  return ReplaceProduct(document, "MainProduct", mainProduct_);
}

bool PatchConfig::Save(const char* fileName) {
  if (fileName == nullptr) return false;
  // Windows refuses to replace a read-only file; so do we, by its mode.
  FileInfo info;
  if (GetFileInfo(WideString(fileName), &info) && (info.flags & FileInfo::kReadOnly) != 0) {
    return false;
  }
  // The old file is the base: a new document would lose the modules (the
  // login module among them), their options and the retry count.
  // A file that exists but does not parse stays closed and is left alone.
  XmlDocument document(fileName, true, "PatchConfig");
  if (!document.IsOpen()) return false;
  // The changes so far are in memory only. Returning here, with the document perhaps half changed,
  // leaves the file on disk untouched.
  if (!WriteXml(&document)) return false;
  return document.Save(fileName);
}

PatchConfig& GetPatchConfig() {
  static PatchConfig config;
  return config;
}

WideString ChooseConfigFile(const WideString& programPath, Logger::iLogger* log) {
  WideString chosen(kDefaultConfigFile);
  if (programPath.IsEmpty() || programPath.Length() == 0) {
    Logger::Log(log, 1, "Failed to determine running filename.");
  } else {
    WideString name;
    BaseName(programPath, &name);
    // Only the last dot counts, so "game.patch.exe" becomes "game.patch.cfg". A name without a
    // dot, such as "plain", skips the cut and just gets the suffix.
    int dot = name.RFind(u".");
    if (dot >= 0) name.Truncate(static_cast<unsigned>(name.Length() - 1 - dot));
    name.Append(u".cfg");
    // The name has no folder left, so it is looked up in the current folder, not beside the
    // program.
    if (IsUsableFile(name)) chosen = name;
  }
  Logger::Log(log, 3, "Using configuration file [%ls]", chosen);
  return chosen;
}

void SetModuleOptionVariables(const PatchConfig& config, iVariableStore* variables) {
  if (variables == nullptr) return;
  for (const ModuleOption& option : config.GetModuleOptions()) {
    if (option.module.CompareNoCase(u"http") == 0 &&
        option.option.CompareNoCase(u"UseRandomNumberPostfix") == 0) {
      variables->set(u"module.http.UseRandomNumberPostFix", option.value.Text());
    }
  }
}

}  // namespace PatchClient
