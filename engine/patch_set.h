// What one stage of a product patch has to do (the loose files to fetch,
// the packs with the entries to fetch, the files to delete) and the list of
// those sets for a product, in the order the stages run. Values owned by the
// engine thread.
#ifndef TRELVAN_ENGINE_PATCH_SET_H_
#define TRELVAN_ENGINE_PATCH_SET_H_

#include <cstddef>
#include <memory>
#include <vector>

#include "engine/file_entry.h"
#include "engine/manifest_info.h"
#include "engine/patch_list.h"

namespace PatchClient {

class PatchSet {
 public:
  PatchSet();
  ~PatchSet();
  PatchSet(const PatchSet&) = delete;
  PatchSet& operator=(const PatchSet&) = delete;

  // Keeps a copy of the stage's description.
  void setStage(const StageInfo& stage) { stage_ = stage; }
  const StageInfo& getStage() const { return stage_; }

  bool getRestartRequired() const { return restartRequired_; }
  void setRestartRequired(bool required) { restartRequired_ = required; }
  // Sets the flag when the stage asks for a restart after patching and the
  // set holds at least one file; otherwise clears it.
  void updateRestartRequired();

  std::vector<PackInfo>& getPacks() { return packs_; }
  std::vector<FileEntry>& getLooseFiles() { return looseFiles_; }
  std::vector<FileEntry>& getDeletes() { return deletes_; }
  const std::vector<PackInfo>& getPacks() const { return packs_; }
  const std::vector<FileEntry>& getLooseFiles() const { return looseFiles_; }
  const std::vector<FileEntry>& getDeletes() const { return deletes_; }

  // Loose files plus the entries of every pack.
  size_t getFileCount() const;

 private:
  std::vector<PackInfo> packs_;
  std::vector<FileEntry> looseFiles_;
  std::vector<FileEntry> deletes_;
  StageInfo stage_;
  bool restartRequired_;
};

class PatchSetList {
 public:
  PatchSetList();
  // Destroys every set.
  ~PatchSetList();
  PatchSetList(const PatchSetList&) = delete;
  PatchSetList& operator=(const PatchSetList&) = delete;

  // Takes over `set` (ignored when null) and appends it.
  void Append(std::unique_ptr<PatchSet> set);

  size_t Count() const { return sets_.size(); }

  // Places the cursor on the first set and returns it; null when the list
  // is empty.
  PatchSet* First();
  // Moves the cursor on and returns the set there; null at the end, and
  // again null on every later call.
  PatchSet* Next();

 private:
  std::vector<std::unique_ptr<PatchSet>> sets_;
  size_t cursor_;
};

}  // namespace PatchClient

#endif  // TRELVAN_ENGINE_PATCH_SET_H_
