// What the patch client hands the user-interface library to read from: game
// data files (FileProvider), the string table's texts (StringProvider) and
// the variable store (SettingsProvider). Every text or block a provider
// gives out is a new copy that the library owns until it hands it back to
// the same provider's free operation.
// Threading: the library may call any provider from any thread; each is
// safe for that.
#ifndef TRELVAN_APP_UI_PROVIDERS_H_
#define TRELVAN_APP_UI_PROVIDERS_H_

#include "app/string_table.h"
#include "app/ui_interfaces.h"
#include "engine/variable_store.h"
#include "foundation/mutex.h"

namespace Trelvan {

// Data files loose from the game folder, else from "patch.yav".
class FileProvider : public IUIFileProvider {
 public:
  FileProvider() = default;
  FileProvider(const FileProvider&) = delete;
  FileProvider& operator=(const FileProvider&) = delete;

  // Deletes the provider.
  void UI_CALL release() override;
  bool UI_CALL initialize() override { return true; }
  // False, outputs untouched, when an output or the name is null, when the
  // file is neither loose nor in the archive, when it is 4 GiB or more, or
  // when the memory for its copy cannot be had.
  bool UI_CALL loadFile(const char* name, uint8_t** data, uint32_t* size) override;
  // Null is allowed.
  void UI_CALL freeFile(uint8_t* data) override;

 private:
  ~FileProvider() override = default;
};

// A new file provider. The caller gives it back through its release.
IUIFileProvider* CreateFileProvider();

// The texts of a string table by key name.
class StringProvider : public IUIStringProvider {
 public:
  // Reads `table`, which must outlive the provider.
  explicit StringProvider(const StringTable* table);
  StringProvider(const StringProvider&) = delete;
  StringProvider& operator=(const StringProvider&) = delete;
  ~StringProvider() override = default;

  // The process-wide provider over the process-wide string table.
  static StringProvider& instance();

  // The provider outlives every use of it: nothing happens.
  void UI_CALL release() override {}
  bool UI_CALL initialize() override { return true; }
  // The table's text of `key` as new UTF-8 text; "UNKSTR" for an unknown or
  // null key. Never null.
  char* UI_CALL getString(const char* key) override;
  void UI_CALL freeString(char* text) override;

 private:
  const StringTable* table_;
};

// The controller's variables. Unbound at first and after bind(null): values
// then read as absent, writes are dropped and enumeration finds nothing.
class SettingsProvider : public IUISettingsProvider {
 public:
  SettingsProvider() = default;
  SettingsProvider(const SettingsProvider&) = delete;
  SettingsProvider& operator=(const SettingsProvider&) = delete;
  ~SettingsProvider() override = default;

  // Makes `store` (not owned; null to unbind) the one read and written.
  // Returns once no call into the previous store is in progress, so that the
  // owner may delete that store right after unbinding it.
  void bind(PatchClient::iVariableStore* store);

  // The provider belongs to its owner: nothing happens.
  void UI_CALL release() override {}
  // Null when the variable is absent or empty, or `key` is null.
  char* UI_CALL getValue(const char* key) override;
  // A null value stores no text, which reads as absent. Ignored for a null
  // key.
  void UI_CALL setValue(const char* key, const char* value) override;
  // Either output may be null. A variable without a value gives a null
  // value.
  bool UI_CALL enumerate(uint32_t index, char** key, char** value) override;
  void UI_CALL free(char* text) override;

 private:
  GenThread::Win32Mutex mutex_;
  PatchClient::iVariableStore* store_ = nullptr;
};

}  // namespace Trelvan

#endif  // TRELVAN_APP_UI_PROVIDERS_H_
