/*
 * Serves the user-interface library with game files, table texts and client variables, converting
 * between its UTF-8 and the client's wide strings. Results are new[] blocks that the library hands
 * back to the same provider, so allocation and release stay on the client's side. Settings go
 * through a store set by bind, and one mutex guards both the pointer and its use.
 */
#include "app/ui_providers.h"

#include <cstring>
#include <memory>
#include <new>

#include "app/data_file.h"

namespace Trelvan {

namespace {

// A new copy of `text` as UTF-8; "" for text that cannot be converted.
char* NewUtf8(const char16_t* text) {
  Utf8FromWide utf8(text);
  size_t bytes = std::strlen(utf8.Get()) + 1;
  char* copy = new char[bytes];
  std::memcpy(copy, utf8.Get(), bytes);
  return copy;
}

// A new copy, or null for a string without text or with an empty one.
char* NewUtf8OrNull(const WideString& text) {
  if (text.Length() == 0) return nullptr;
  return NewUtf8(text.Text());
}

}  // namespace

// Requires an object made with new, as CreateFileProvider does.
void FileProvider::release() { delete this; }

bool FileProvider::loadFile(const char* name, uint8_t** data, uint32_t* size) {
  if (name == nullptr || data == nullptr || size == nullptr) return false;
  std::unique_ptr<DataIO::iMemoryBuffer> buffer(
      LoadDataFile(WideString(name), WideString(u"patch.yav")));
  if (!buffer) return false;
  int64_t length = buffer->GetSize();
  // The size is reported in 32 bits, so a longer file is refused: 4294967296 bytes would otherwise
  // read as 0.
  if (length < 0 || length > static_cast<int64_t>(UINT32_MAX)) return false;
  // The library asks for any file, up to 4 GiB: a copy that cannot be had
  // fails this one request.
  uint8_t* copy = new (std::nothrow) uint8_t[length > 0 ? static_cast<size_t>(length) : 1];
  if (copy == nullptr) return false;
  // An empty file succeeds with a one-byte block and size 0. The outputs are set only after this
  // point, so a failure leaves them untouched.
  if (length > 0) std::memcpy(copy, buffer->GetData(), static_cast<size_t>(length));
  *data = copy;
  *size = static_cast<uint32_t>(length);
  return true;
}

void FileProvider::freeFile(uint8_t* data) { delete[] data; }

IUIFileProvider* CreateFileProvider() { return new FileProvider(); }

StringProvider::StringProvider(const StringTable* table) : table_(table) {}

StringProvider& StringProvider::instance() {
  static StringProvider provider(&StringTable::instance());
  return provider;
}

char* StringProvider::getString(const char* key) {
  // Even the fallback is a fresh copy, because freeString deletes whatever it is given.
  if (key == nullptr || table_ == nullptr) return NewUtf8(u"UNKSTR");
  WideString wide(key);
  return NewUtf8(table_->getByName(wide.Text() != nullptr ? wide.Text() : u"").Text());
}

void StringProvider::freeString(char* text) { delete[] text; }

void SettingsProvider::bind(PatchClient::iVariableStore* store) {
  GenThread::AutoMutex lock(&mutex_);
  // Null unbinds the store; reads then find nothing and writes are dropped.
  store_ = store;
}

char* SettingsProvider::getValue(const char* key) {
  if (key == nullptr) return nullptr;
  WideString name(key);
  GenThread::AutoMutex lock(&mutex_);
  if (store_ == nullptr || name.Text() == nullptr) return nullptr;
  // The copy is finished before the lock is released, so a concurrent setValue cannot change the
  // text midway.
  return NewUtf8OrNull(store_->get(name.Text()));
}

void SettingsProvider::setValue(const char* key, const char* value) {
  if (key == nullptr) return;
  WideString name(key);
  WideString text;
  if (value != nullptr) text.AssignUtf8(value);
  GenThread::AutoMutex lock(&mutex_);
  if (store_ == nullptr || name.Text() == nullptr) return;
  store_->set(name.Text(), text.Text());
}

bool SettingsProvider::enumerate(uint32_t index, char** key, char** value) {
  WideString name;
  WideString text;
  {
    GenThread::AutoMutex lock(&mutex_);
    // Name and value are fetched under one lock, so they belong to the same variable.
    if (store_ == nullptr || !store_->getAt(index, &name, &text)) return false;
  }
  if (key != nullptr) *key = NewUtf8(name.Text());
  if (value != nullptr) *value = text.IsEmpty() ? nullptr : NewUtf8(text.Text());
  return true;
}

void SettingsProvider::free(char* text) { delete[] text; }

}  // namespace Trelvan
