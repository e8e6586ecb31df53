/*
 * Keeps one process-wide list that pairs module names with creation functions, built with "http"
 * already in it on first use. Registration and lookup both scan it from the front under a single
 * lock, ignoring case.
 */
#include "engine/resource/module_factory.h"

#include <vector>

#include "engine/resource/http_module.h"
#include "foundation/mutex.h"
#include "foundation/wide_string.h"

namespace ResourceSystem {

namespace {

struct Entry {
  WideString name;
  ModuleFactory factory;
};

iModule* NewHttpModule() { return CreateHttpModule(); }

// Created on the first call and never deleted, so the lock lasts as long as the table it guards.
GenThread::Win32Mutex* TableLock() {
  static GenThread::Win32Mutex* const lock = new GenThread::Win32Mutex;
  return lock;
}

// Under TableLock. Lives as long as the process, so that no factory is
// looked up in a table being destroyed.
std::vector<Entry>* Table() {
  static std::vector<Entry>* const table =
      new std::vector<Entry>{{WideString(u"http"), &NewHttpModule}};
  return table;
}

}  // namespace

bool RegisterModuleFactory(const char16_t* name, ModuleFactory factory) {
  if (name == nullptr || *name == 0 || factory == nullptr) return false;
  GenThread::AutoMutex lock(TableLock());
  // The scan and the push_back share one hold of the lock, so two threads adding the same name
  // cannot both succeed.
  for (const Entry& entry : *Table())
    if (entry.name.CompareNoCase(name) == 0) return false;
  Table()->push_back(Entry{WideString(name), factory});
  return true;
}

ModuleFactory FindModuleFactory(const char16_t* name) {
  if (name == nullptr) return nullptr;
  GenThread::AutoMutex lock(TableLock());
  for (const Entry& entry : *Table())
    if (entry.name.CompareNoCase(name) == 0) return entry.factory;
  return nullptr;
}

}  // namespace ResourceSystem
