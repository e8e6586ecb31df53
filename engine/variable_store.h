// The store of named text variables that the whole patch client shares: the
// application, the engine, the resource modules and the user interface read
// and write it. Names match case-insensitively (A-Z folded).
// Thread safety: every operation may be called from any thread; each holds
// the store's lock for its own duration.
#ifndef TRELVAN_ENGINE_VARIABLE_STORE_H_
#define TRELVAN_ENGINE_VARIABLE_STORE_H_

#include <map>
#include <utility>
#include <vector>

#include "foundation/mutex.h"
#include "foundation/wide_string.h"

namespace PatchClient {

class iVariableStore {
 public:
  virtual ~iVariableStore() {}

  // Number of variables, those set from a null text included.
  virtual int count() = 0;

  // A copy of the value of the variable `name`; no text when there is none,
  // when it was set from a null text or when `name` is null. The copy stays
  // the caller's whatever other threads set meanwhile.
  virtual WideString get(const char16_t* name) = 0;

  // Creates or replaces the variable `name` (ignored when `name` is null).
  // A null `value` stores no text, which reads back as a missing variable.
  virtual void set(const char16_t* name, const char16_t* value) = 0;

  // True with the lower-cased name and the value of the variable at `index`
  // in name order (UTF-16 unit by unit); false, both outputs untouched, when
  // `index` is not below the count. Either output may be null.
  virtual bool getAt(unsigned index, WideString* name, WideString* value) = 0;
};

// The store CreateVariableStore makes: a map ordered by the lower-cased
// names under one recursive lock.
class VariableStore : public iVariableStore {
 public:
  VariableStore();
  ~VariableStore() override;
  VariableStore(const VariableStore&) = delete;
  VariableStore& operator=(const VariableStore&) = delete;

  int count() override;
  WideString get(const char16_t* name) override;
  void set(const char16_t* name, const char16_t* value) override;
  bool getAt(unsigned index, WideString* name, WideString* value) override;

  // Replaces `out` with every (lower-cased name, value) pair in name order,
  // copied under one hold of the lock so the snapshot is consistent.
  void copyAll(std::vector<std::pair<WideString, WideString>>* out);

 private:
  GenThread::Win32Mutex mutex_;
  std::map<WideString, WideString> values_;
};

// Snapshot of all variables of `store` in name order into `out` (replaced).
// One locked copy for a VariableStore; for other stores a walk with getAt,
// which another thread's set can make inconsistent. A null store gives none.
void CopyVariables(iVariableStore* store, std::vector<std::pair<WideString, WideString>>* out);

// An empty store. The caller owns it and
// deletes it through the virtual destructor.
iVariableStore* CreateVariableStore();

}  // namespace PatchClient

#endif  // TRELVAN_ENGINE_VARIABLE_STORE_H_
