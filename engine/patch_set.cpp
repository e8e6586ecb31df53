/*
 * Holds the work of a product's stages and hands the sets out in the order they were appended,
 * through a single cursor kept in the list, so two walks over one list would disturb each other.
 */
#include "engine/patch_set.h"

namespace PatchClient {

PatchSet::PatchSet() : restartRequired_(false) {}

PatchSet::~PatchSet() {}

void PatchSet::updateRestartRequired() {
  // Deletes are not counted, so a stage that only deletes files asks for no restart.
  restartRequired_ = stage_.restartIfPatched && getFileCount() != 0;
}

size_t PatchSet::getFileCount() const {
  size_t count = looseFiles_.size();
  for (const PackInfo& pack : packs_) count += pack.entries.size();
  return count;
}

PatchSetList::PatchSetList() : cursor_(0) {}

PatchSetList::~PatchSetList() {}

void PatchSetList::Append(std::unique_ptr<PatchSet> set) {
  if (set != nullptr) sets_.push_back(std::move(set));
}

PatchSet* PatchSetList::First() {
  cursor_ = 0;
  return sets_.empty() ? nullptr : sets_[0].get();
}

PatchSet* PatchSetList::Next() {
  // The cursor stops one past the end, so further calls stay at the end.
  if (cursor_ < sets_.size()) ++cursor_;
  return cursor_ < sets_.size() ? sets_[cursor_].get() : nullptr;
}

}  // namespace PatchClient
