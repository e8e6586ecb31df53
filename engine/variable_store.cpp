/*
 * Keeps named texts in one ordered map behind one mutex, folding each name to lower case before it
 * becomes a key. get and set build their keys and texts before taking the lock, and results leave
 * as copies, so no caller holds a pointer into the map. CopyVariables takes a single-lock snapshot
 * when the store's type allows it and walks by index otherwise.
 */
#include "engine/variable_store.h"

namespace PatchClient {

namespace {

WideString FoldedName(const char16_t* name) {
  WideString key(name);
  key.ToLower();
  return key;
}

}  // namespace

VariableStore::VariableStore() {}

VariableStore::~VariableStore() {}

int VariableStore::count() {
  GenThread::AutoMutex lock(&mutex_);
  return static_cast<int>(values_.size());
}

WideString VariableStore::get(const char16_t* name) {
  if (name == nullptr) return WideString();
  WideString key = FoldedName(name);
  GenThread::AutoMutex lock(&mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return WideString();
  // A copy: the stored text is freed by the next set of this name, which may
  // come from another thread before the caller has read it.
  return WideString(it->second.Text());
}

void VariableStore::set(const char16_t* name, const char16_t* value) {
  if (name == nullptr) return;
  WideString key = FoldedName(name);
  WideString stored(value);
  GenThread::AutoMutex lock(&mutex_);
  values_[std::move(key)] = std::move(stored);
}

bool VariableStore::getAt(unsigned index, WideString* name, WideString* value) {
  GenThread::AutoMutex lock(&mutex_);
  if (index >= values_.size()) return false;
  auto it = values_.begin();
  // Map iterators move one entry at a time, so reading n entries by index costs n * (n - 1) / 2
  // steps in all: 4950 for 100 variables. copyAll passes over the map once.
  for (unsigned i = 0; i < index; ++i) ++it;
  if (name != nullptr) name->Assign(it->first.Text());
  if (value != nullptr) value->Assign(it->second.Text());
  return true;
}

void VariableStore::copyAll(std::vector<std::pair<WideString, WideString>>* out) {
  out->clear();
  GenThread::AutoMutex lock(&mutex_);
  out->reserve(values_.size());
  for (const auto& entry : values_) {
    out->emplace_back(WideString(entry.first.Text()), WideString(entry.second.Text()));
  }
}

void CopyVariables(iVariableStore* store, std::vector<std::pair<WideString, WideString>>* out) {
  out->clear();
  if (store == nullptr) return;
  if (VariableStore* own = dynamic_cast<VariableStore*>(store)) {
    own->copyAll(out);
    return;
  }
  WideString name;
  WideString value;
  // The walk ends on getAt's false, so it needs no count read beforehand that another thread's set
  // could outdate.
  for (unsigned i = 0; store->getAt(i, &name, &value); ++i) {
    out->emplace_back(name, value);
  }
}

iVariableStore* CreateVariableStore() { return new VariableStore(); }

}  // namespace PatchClient
