// The engine's configuration: the key table, the patcher and main products,
// the file-retry count and the resource modules' options, read from the
// configuration file at start and written back when a product is selected.
// No lock: it is filled on the thread that creates the engine before the
// engine's threads start, and only read (the key table) afterwards.
#ifndef TRELVAN_ENGINE_PATCH_CONFIG_H_
#define TRELVAN_ENGINE_PATCH_CONFIG_H_

#include <cstdint>
#include <vector>

#include "engine/key_cache.h"
#include "engine/product_description.h"
#include "foundation/logger.h"
#include "foundation/wide_string.h"

class XmlDocument;

namespace PatchClient {

class iVariableStore;

// One option for a resource module, as "module", "option" and "value"
// attributes of a "ModuleOption" element.
struct ModuleOption {
  WideString module;
  WideString option;
  WideString value;
};

class PatchConfig : public ::KeyCache::KeyCache {
 public:
  // MaxFileRetries 3, empty products, no module options, the built-in key
  // registered (when the build has one).
  PatchConfig();
  ~PatchConfig() override;

  PatchConfig(const PatchConfig&) = delete;
  PatchConfig& operator=(const PatchConfig&) = delete;

  // Reads "Config" below the document's root (the root's own name is not
  // compared). False when the document is not open, has no "Config", or a
  // product element fails to read; what was read before stays.
  bool ReadXml(XmlDocument* document);

  // Parses `text` and reads it with ReadXml; false also when it does not
  // parse.
  bool ReadFromString(const char* text);

  // Replaces the "PatcherProduct" and "MainProduct" elements under "Config"
  // (created when missing) of the writable `document` by the two products;
  // a product without a product file name gets none. Every other element
  // stays. False when the document is not writable, an element cannot be
  // created or a product cannot be written (one without manifest
  // repositories); the document may then be partly changed.
  bool WriteXml(XmlDocument* document);

  // Writes the two products into the configuration file `fileName` (UTF-8),
  // keeping everything else it holds (modules, their options, the retry
  // count). A missing or empty file gives one holding the products alone,
  // root "PatchConfig"; a file that does not parse, or is read-only, is not
  // replaced (false).
  // The file is replaced through a temporary file and a rename, so a failed
  // save leaves it as it was.
  bool Save(const char* fileName);

  // The key for a check-type id, or null.
  const SignatureKey* FindKey(uint16_t id) const { return Find(id); }

  // Imports the built-in key and adds it under id 2. False when the build
  // has none, it does not import, or id 2 already holds a key.
  bool AddBuiltInKeys();

  ProductSpec& GetPatcherProduct() { return patcherProduct_; }
  ProductSpec& GetMainProduct() { return mainProduct_; }
  std::vector<ModuleOption>& GetModuleOptions() { return moduleOptions_; }
  const std::vector<ModuleOption>& GetModuleOptions() const { return moduleOptions_; }
  uint32_t GetMaxFileRetries() const { return maxFileRetries_; }

 private:
  uint32_t maxFileRetries_;
  ProductSpec patcherProduct_;
  ProductSpec mainProduct_;
  std::vector<ModuleOption> moduleOptions_;
};

// The process-wide configuration, built on first use and destroyed at exit.
PatchConfig& GetPatchConfig();

// The configuration file for the program at `programPath`: its name after
// the last "\" or "/", cut at its last ".", with ".cfg" appended, when that
// file exists in the current folder, is a regular file and is not empty;
// otherwise "patch.cfg". An empty `programPath` means the program's path is
// unknown: logs "Failed to determine running filename." at level 1. Logs the
// choice at level 3 to `log` (may be null).
WideString ChooseConfigFile(const WideString& programPath, Logger::iLogger* log);

// Sets "module.http.UseRandomNumberPostFix" in `variables` to the value of
// each "http" option "UseRandomNumberPostfix" (names compared without
// case), so the last one wins.
void SetModuleOptionVariables(const PatchConfig& config, iVariableStore* variables);

}  // namespace PatchClient

#endif  // TRELVAN_ENGINE_PATCH_CONFIG_H_
