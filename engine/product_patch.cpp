// The product patch: patch mode, product file, patch set, size limit and the
// stages, ending with the signature file and option snapshot stored again.

#include <cstring>
#include <memory>
#include <string>

#include "engine/file_deletes.h"
#include "engine/manifest_info.h"
#include "engine/option_snapshot.h"
#include "engine/pack_comparison.h"
#include "engine/patch_set_builder.h"
#include "engine/patch_config.h"
#include "engine/patch_engine.h"
#include "engine/product_description.h"
#include "engine/remote_xml.h"
#include "engine/signature_check.h"
#include "engine/variable_store.h"
#include "foundation/data_io.h"
#include "foundation/logger.h"
#include "foundation/xml_document.h"

namespace PatchClient {

namespace {

// Turns a missing text into "", so that WideString and the log formats get a valid pointer.
const char* TextOf(const Utf8Text& text) { return text.isNull() ? "" : text.get(); }

// A missing buffer equals nothing, not even another missing one, so a file that is not in the
// cache counts as changed. Two empty buffers are equal without memcmp, which needs valid pointers
// even for zero bytes.
bool SameBytes(DataIO::iMemoryBuffer* a, DataIO::iMemoryBuffer* b) {
  if (a == nullptr || b == nullptr || a->GetSize() != b->GetSize()) return false;
  return a->GetSize() == 0 ||
         memcmp(a->GetData(), b->GetData(), static_cast<size_t>(a->GetSize())) == 0;
}

// Entries without a url are left out, so the result can be shorter than the list, or empty.
std::vector<WideString> Urls(const RepoList& list) {
  std::vector<WideString> urls;
  for (const RepoUrl& repo : list) {
    if (repo.url() != nullptr) urls.push_back(WideString(repo.url()));
  }
  return urls;
}

// Only the exact text "1" switches a setting on; "true" or "01" does not, and neither does a
// missing store.
bool VariableIsOne(iVariableStore* variables, const char16_t* name) {
  if (variables == nullptr) return false;
  return variables->get(name).CompareNoCase(u"1") == 0;
}

// The "signature" element of a signature file, parsed under the limits for
// XML that no check data vouches for. False when it gives no check-type id.
bool ReadSignatureFile(DataIO::iMemoryBuffer* data, const char* name, Logger::iLogger* log,
                       SignatureBlob* out) {
  XmlDocument doc;
  if (ParseRemoteXml(data->GetData(), static_cast<size_t>(data->GetSize()), name, log, &doc) !=
      kRemoteXmlOk) {
    return false;
  }
  if (!doc.ToPath("signature") || !out->ReadXml(&doc)) return false;
  return out->checkTypeId() != 0;
}

bool ReadManifestInfo(DataIO::iMemoryBuffer* data, ManifestInfo* out) {
  // Parse takes a zero-terminated string and the buffer is only known by its size, so the bytes
  // are copied into a string first. A zero byte inside the data would end the text there.
  const std::string text(reinterpret_cast<const char*>(data->GetData()),
                         static_cast<size_t>(data->GetSize()));
  XmlDocument doc;
  return doc.Parse(text.c_str()) && doc.ToPath("product") && out->ReadXml(&doc);
}

// Whether any set holds an entry to update: an empty file still has to be
// written, so bytes alone do not tell.
bool HasEntries(PatchSetList* sets) {
  for (PatchSet* set = sets->First(); set != nullptr; set = sets->Next()) {
    if (!set->getLooseFiles().empty()) return true;
    for (const PackInfo& pack : set->getPacks()) {
      for (const PackFileEntry& entry : pack.entries) {
        // Entries with another action do not count as work. One that does settles the answer,
        // whatever its size.
        if (entry.action == kActionMetadata || entry.action == kActionData) return true;
      }
    }
  }
  return false;
}

// The deletes of every stage that still have a file to remove.
size_t PendingDeletes(PatchSetList* sets) {
  // patchProduct counts before and after the stages; the difference tells whether a delete really
  // removed something.
  size_t pending = 0;
  for (PatchSet* set = sets->First(); set != nullptr; set = sets->Next()) {
    pending += countPendingDeletes(set->getDeletes());
  }
  return pending;
}

}  // namespace

// Starts a product from its own description. The file repositories are emptied because they come
// later, from the product file in takeProductFile. With an empty list nothing changes and the
// result is false.
bool PatchClient::setProductRepositories(const ProductSpec& product) {
  if (product.manifestRepositories().empty()) return false;
  manifestRepositories_ = Urls(product.manifestRepositories());
  fileRepositories_.clear();
  return true;
}

// Asks the server even when a cached copy exists; the copy only decides whether *result says
// cached or remote. For the signature file this tells choosePatchMode whether the product changed
// since the last complete patch. A failed request gives null even if the cache has the file. The
// caller owns the returned buffer.
DataIO::iMemoryBuffer* PatchClient::fetchRemoteFile(const RemoteLocation& location,
                                                    const char* name, int* result) {
  *result = kFetchNone;
  const WideString wideName(name);
  std::unique_ptr<DataIO::iMemoryBuffer> cached(manifestCache_.readFile(location, wideName));
  std::unique_ptr<DataIO::iMemoryBuffer> remote(requestManifestFile(location, name));
  if (remote == nullptr) {
    log(0, "Failed to retrieve remote file [%hs].", name);
    state_.fail(kErrorRetrieve, &wideName);
    return nullptr;
  }
  if (SameBytes(cached.get(), remote.get())) {
    *result = kFetchCached;
    return cached.release();
  }
  *result = kFetchRemote;
  return remote.release();
}

// Works the other way round from fetchRemoteFile: a cached file that fits the signature is used
// without asking the server. Otherwise the file is requested and must pass the same check. *result
// stays kFetchNone whenever null is returned, and the caller owns the buffer.
DataIO::iMemoryBuffer* PatchClient::readProductFile(const RemoteLocation& location,
                                                    const char* name, const SignatureBlob& check,
                                                    int* result) {
  *result = kFetchNone;
  const WideString wideName(name);
  std::unique_ptr<DataIO::iMemoryBuffer> cached(manifestCache_.readFile(location, wideName));
  if (cached != nullptr) {
    ManifestInfo info;
    // Read before the signature check, because after a new release the cached file no longer fits
    // the new signature. Its serial is still needed: takeProductFile compares it with the one in
    // the new file.
    if (ReadManifestInfo(cached.get(), &info)) cachedForceCheckSerial_ = info.forceCheckSerial;
    if (verifySignature(cached->GetData(), static_cast<size_t>(cached->GetSize()), check)) {
      *result = kFetchCached;
      return cached.release();
    }
    cached.reset();
  }
  std::unique_ptr<DataIO::iMemoryBuffer> remote(requestManifestFile(location, name));
  if (remote == nullptr) {
    log(0, "Failed to retrieve remote file [%hs].", name);
    state_.fail(kErrorRetrieve, &wideName);
    return nullptr;
  }
  // A fetched file that does not fit is an error and not a reason to go on with the cached one.
  if (!verifySignature(remote->GetData(), static_cast<size_t>(remote->GetSize()), check)) {
    log(0, "Remote file [%hs] is invalid.", name);
    state_.fail(kErrorBadData, &wideName);
    return nullptr;
  }
  // Cached only once the product is patched: a newer product file kept
  // from a failed run would hide its forced full check from the next one.
  *result = kFetchRemote;
  return remote.release();
}

// Works in two steps. The settings and the signature result choose a mode; then a quick patch is
// taken back to the default when the options differ from the stored snapshot. For example, an
// unchanged signature with changed options goes from quick to default. A requested full check wins
// over everything else.
void PatchClient::choosePatchMode(const RemoteLocation& location, const WideString& productName,
                                  int sigResult) {
  iVariableStore* variables = state_.variables();
  state_.fullCheckAsked = VariableIsOne(variables, u"client.setting.fullfilecheck");
  const bool skipQuick = VariableIsOne(variables, u"client.setting.skipquickcheck");
  if (state_.fullCheckAsked) {
    log(0, "A full file check for product [%ls] has been requested.", productName.Text());
    state_.setPatchMode(kPatchModeFull);
  } else if (sigResult == kFetchRemote || skipQuick) {
    // kFetchRemote means that the signature differs from the cached one or that none was cached.
    state_.setPatchMode(kPatchModeDefault);
  } else {
    log(2, "Product [%ls] is up to date. Using quick patch mode.", productName.Text());
    state_.setPatchMode(kPatchModeQuick);
  }
  // Only the quick mode is tested, as the other two must not be lowered or replaced here.
  if (state_.patchMode() == kPatchModeQuick &&
      !optionsUnchanged(&manifestCache_, variables, location, logger_)) {
    log(2, "Options for product [%ls] are different than last run. Skipping quick check.",
        productName.Text());
    state_.setPatchMode(kPatchModeDefault);
  }
}

// Reads the product file into *info and takes over its repositories and launch data. The mode can
// only be raised to full here, never lowered. The launch file is checked before any member is
// replaced, so a refused file leaves the repositories and the earlier launch file as they were.
bool PatchClient::takeProductFile(DataIO::iMemoryBuffer* data, const char* productFile,
                                  int productResult, ManifestInfo* info) {
  const WideString wideProductFile(productFile);
  // Quick mode means that the signature was unchanged. If the product file still had to be
  // fetched, the cached one was missing or did not fit that signature, so the record of the last
  // patch cannot be relied on.
  if (productResult == kFetchRemote && state_.patchMode() == kPatchModeQuick) {
    log(2, "Product file mismatch. Performing full file check.");
    state_.setPatchMode(kPatchModeFull);
  }
  if (!ReadManifestInfo(data, info)) {
    log(0, "Invalid product data for [%hs].", productFile);
    state_.fail(kErrorBadContents, &wideProductFile);
    return false;
  }
  // Applies to newly fetched files only, since a cached file has had its forced check. With a
  // cached serial of 3, a new file with 4 forces the full check, while one with 3 does not. Zero
  // asks for nothing.
  if (state_.patchMode() != kPatchModeFull && productResult == kFetchRemote &&
      info->forceCheckSerial != 0 && info->forceCheckSerial > cachedForceCheckSerial_) {
    log(2, "A full file check is required during this patch.");
    state_.setPatchMode(kPatchModeFull);
  }
  // The launch file is executed after the patch (or a restart) without a
  // shell; one outside the game folder would run whatever the server names.
  if (!info->launchFile.isNull() && info->launchFile.get()[0] != '\0' &&
      !isSafeGamePath(info->launchFile.get())) {
    log(0, "Product file [%hs] names launch file [%hs] outside the game folder.", productFile,
        info->launchFile.get());
    state_.fail(kErrorBadContents, &wideProductFile);
    return false;
  }
  // An empty list in the product file keeps what setProductRepositories left: the description's
  // manifest repositories and no file repositories.
  if (!info->manifestRepositories.empty()) manifestRepositories_ = Urls(info->manifestRepositories);
  if (!info->fileRepositories.empty()) fileRepositories_ = Urls(info->fileRepositories);
  // Set for each product in turn. Dependencies are patched first, so the main product's value is
  // the one that remains, even when it is empty.
  state_.launchFile = WideString(TextOf(info->launchFile));
  state_.launchCheckData.clear();
  if (!info->launchEnabled) {
    log(2, "Product launch is disabled.");
    state_.launchDisabled = true;
  }
  // The list may just have been replaced, and the requests that follow should use the new one.
  handRepositories(manifestRepositories_);
  return true;
}

// Gives the application the same start and completion notices as a real patch, including the
// pauses, when there is nothing to do. The totals are then set to zero, which replaces the
// provisional 100 that patchProduct reported for the step.
void PatchClient::walkEmptyStages(PatchSetList* sets) {
  for (PatchSet* set = sets->First(); set != nullptr && !state_.shouldStop(); set = sets->Next()) {
    const WideString stage(TextOf(set->getStage().name));
    if (state_.sink() != nullptr) state_.sink()->stageStarted(stage.Text());
    if (set->getStage().pause) state_.pause();
    if (state_.sink() != nullptr) state_.sink()->stageCompleted(stage.Text());
    state_.waitWhilePaused();
  }
  PatchStatus& status = state_.status();
  status.overallTotal = 0;
  status.overallDone = 0;
  status.stepTotal = 0;
  status.stepDone = 0;
  state_.reportStatus();
}

// Patches the stages in order. False means that a stage failed or that a restart is needed, with
// the status telling which. True does not prove that every stage ran: a stop request ends the loop
// early with true, so patchProduct asks shouldStop again afterwards.
bool PatchClient::runStages(const RemoteLocation& location, const ProductSpec& product,
                            PatchSetList* sets, const std::string& sigName,
                            DataIO::iMemoryBuffer* sigFile) {
  PatchStatus& status = state_.status();
  const WideString wideSigName(sigName.c_str());
  // First and Next keep their place inside the list, so nothing called from this loop may start
  // another walk over the same sets.
  for (PatchSet* set = sets->First(); set != nullptr && !state_.shouldStop(); set = sets->Next()) {
    const char* stageName = TextOf(set->getStage().name);
    if (!patchStage(location, product, set)) {
      log(0, "Failed to patch stage [%hs].", stageName);
      // A stage that failed because the server moved on to a newer patch
      // restarts the patcher instead.
      if (!state_.shouldStop()) {
        // The stages were using the file repositories. The signature is served from the manifest
        // repositories, so those of the description are put back before asking for it again.
        setProductRepositories(product);
        handRepositories(manifestRepositories_);
        std::unique_ptr<DataIO::iMemoryBuffer> newer(
            requestManifestFile(location, sigName.c_str()));
        if (newer == nullptr) {
          log(0, "Failed to retrieve remote file [%hs].", sigName.c_str());
          state_.fail(kErrorRetrieve, &wideSigName);
        } else if (!SameBytes(newer.get(), sigFile)) {
          log(3, "New patch detected on remote repository. Restarting patch operation.");
          status.state = kStateRestartPatcher;
          // Replaces the product's launch file, so what is started next is the patcher itself.
          state_.launchFile = programPath_;
        }
      }
      return false;
    }
    // The stage succeeded, but the remaining ones have to wait for the restart. The cached
    // signature was deleted before the stages began, so the next run finds none and does not use
    // quick mode.
    if (set->getRestartRequired()) {
      log(3, "Restart required at completion of stage [%hs].", stageName);
      status.state = kStateRestartPatcher;
      state_.launchFile = programPath_;
      return false;
    }
  }
  return true;
}

// Patches the dependencies first, each by a full call of this method, then the product itself. The
// signature file comes before the product file because it holds the check data for it. Only when
// all the stages are through are the cache files written, with the signature after the product
// file, so that a cached signature stands for a completed patch.
bool PatchClient::patchProduct(const RemoteLocation& baseLocation, const ProductSpec& product,
                               bool* patched) {
  *patched = false;
  for (size_t i = 0; i < product.dependencyCount(); ++i) {
    // Dependencies get the base location, not one that already carries this product's name. A
    // failed dependency ends the whole patch.
    const ProductSpec& dependency = product.dependency(i);
    const char* dependencyName = dependency.name() == nullptr ? "" : dependency.name();
    log(3, "Patching dependency [%hs]", dependencyName);
    bool dependencyPatched = false;
    if (!patchProduct(baseLocation, dependency, &dependencyPatched)) {
      log(1, "Patch for dependency [%hs] failed!", dependencyName);
      return false;
    }
    *patched = *patched || dependencyPatched;
  }

  PatchStatus& status = state_.status();
  const WideString productName(product.name() == nullptr ? "" : product.name());
  const std::string productFile = product.productFile() == nullptr ? "" : product.productFile();
  const WideString wideProductFile(productFile.c_str());
  log(2, "Beginning patch process for product [%ls]", productName.Text());
  // Mode and repositories are members shared by the nested calls, so they are set only after the
  // dependencies are done. Otherwise a dependency that ended in full mode would pass that mode on
  // to this product.
  state_.setPatchMode(kPatchModeDefault);
  setProductRepositories(product);
  // A copy, so that the product name set below does not reach the caller's location.
  RemoteLocation location(baseLocation);
  location.SetProductName(productName.Text());

  status.state = kStateDetermining;
  status.text2 = productName;
  // A provisional scale while the size is still unknown; the real total replaces it once the patch
  // set is determined.
  status.overallTotal = 100;
  status.overallDone = 0;
  status.stepTotal = 100;
  status.stepDone = 0;
  state_.reportStatus();
  resources_.SetUI(state_.sink(), 0);
  handRepositories(manifestRepositories_);

  // The signature file.
  const std::string sigName = productFile + ".sig";
  const WideString wideSigName(sigName.c_str());
  int sigResult = kFetchNone;
  std::unique_ptr<DataIO::iMemoryBuffer> sigFile(
      fetchRemoteFile(location, sigName.c_str(), &sigResult));
  if (sigFile == nullptr) {
    log(0, "Failed to read remote product check.");
    state_.fail(kErrorRetrieve, &wideSigName);
    return false;
  }
  SignatureBlob check;
  if (!ReadSignatureFile(sigFile.get(), sigName.c_str(), logger_, &check)) {
    log(0, "Malformed XML data in file [%hs].", sigName.c_str());
    state_.fail(kErrorBadData, &wideSigName);
    return false;
  }

  iVariableStore* variables = state_.variables();
  // Must come before takeProductFile, which starts from this mode and may raise it.
  choosePatchMode(location, productName, sigResult);

  // The product file.
  int productResult = kFetchNone;
  std::unique_ptr<DataIO::iMemoryBuffer> productData(
      readProductFile(location, productFile.c_str(), check, &productResult));
  if (productData == nullptr) {
    log(2, "Failed to retrieve product file for [%ls].", productName.Text());
    state_.fail(kErrorRetrieve, &wideProductFile);
    return false;
  }
  ManifestInfo info;
  if (!takeProductFile(productData.get(), productFile.c_str(), productResult, &info)) return false;

  // The patch set and its size.
  PatchSetList sets;
  PatchSetBuilder builder(&state_, &manifestCache_, this);
  if (!builder.determinePatchSet(location, info, &sets)) {
    log(0, "Failed to determine required patch set for [%hs].", productFile.c_str());
    return false;
  }
  const uint64_t size = calculatePatchSize(&sets, logger_);
  status.overallTotal = size;
  // Zero means no limit, and a patch of exactly the maximum is accepted: with 100, a size of 100
  // passes and 101 fails. The test stands before the cached signature is deleted, so a refused
  // patch leaves the cache as it was.
  if (info.maxPatchSize != 0 && size > info.maxPatchSize) {
    log(0, "Product [%ls] has [%I64u] size patch - larger than [%I64d] maximum.",
        productName.Text(), size, static_cast<int64_t>(info.maxPatchSize));
    state_.fail(kErrorPatchTooLarge);
    state_.reportStatus();
    return false;
  }

  // A release may only delete files: those deletes are work too, but only
  // while their files are there, or every run would count as a patch.
  const bool updates = size != 0 || HasEntries(&sets);
  // Counted before the stages run, as the comparison afterwards needs the earlier number.
  const size_t deletes = PendingDeletes(&sets);
  if (!updates && deletes == 0) {
    log(1, "Nothing to patch for [%ls]", productName.Text());
    walkEmptyStages(&sets);
  } else {
    // From here until every stage succeeded the product must not count as
    // up to date, whatever interrupts the patch.
    manifestCache_.deleteFile(location, wideSigName);
    log(1, "Patch size is %I64d", static_cast<int64_t>(size));
    // From here on the files themselves are requested, which come from other repositories than the
    // manifests.
    handRepositories(fileRepositories_);
    // Leaving here keeps the signature out of the cache, so the next run compares the files again
    // instead of trusting this one.
    if (!runStages(location, product, &sets, sigName, sigFile.get())) return false;
    // A delete that failed changed nothing; counting it would restart the
    // patcher on every run while the file stays.
    *patched = updates || PendingDeletes(&sets) < deletes;
  }

  // Catches a stop that ended the stage loops without an error. It must stay ahead of the cache
  // writes, or a half-patched product would be recorded as complete.
  if (state_.shouldStop()) {
    log(0, "Operation aborted while updating product file [%hs].", productFile.c_str());
    return false;
  }
  // A cached product file is already in place. A failed write is only logged: the next run finds a
  // matching signature without a fitting product file, fetches the file again and does a full
  // check.
  if (productResult == kFetchRemote &&
      !manifestCache_.writeFile(location, wideProductFile, productData.get())) {
    log(5, "Failed to write product file [%hs] to cache.", productFile.c_str());
  }
  // Written even when it is the same as before, because the cached copy was deleted ahead of the
  // stages. This file marks the product as patched, so a failure here is an error, unlike the one
  // above.
  if (!manifestCache_.writeFile(location, wideSigName, sigFile.get())) {
    log(0, "Failed updating product file [%hs].", productFile.c_str());
    state_.fail(kErrorLocalWrite, &wideProductFile);
    return false;
  }
  // The snapshot that choosePatchMode compares with in the next run. The patch itself is complete
  // by now, so a failure is only logged.
  if (!storeOptions(&manifestCache_, variables, location, logger_)) {
    log(1, "Failed to store options for product [%ls].", productName.Text());
  }
  return true;
}

// Handles one stage: loose files, then packed files, then deletes. A failure in either update
// returns before the deletes, so no old file is removed for a stage whose new files did not
// arrive, and the completion notice is not sent.
bool PatchClient::patchStage(const RemoteLocation& location, const ProductSpec& product,
                             PatchSet* set) {
  const char* productFile = product.productFile() == nullptr ? "" : product.productFile();
  const StageInfo& stage = set->getStage();
  const WideString stageName(TextOf(stage.name));
  PatchStatus& status = state_.status();
  if (state_.sink() != nullptr) state_.sink()->stageStarted(stageName.Text());
  status.state = kStateUpdatingLoose;
  state_.reportStatus();
  resources_.SetUI(state_.sink(), 0x388);
  // Settled before the stage changes any file; runStages asks for the answer once the stage is
  // done.
  set->updateRestartRequired();

  std::vector<FileEntry> failedFiles;
  if (!updateUnpackedFiles(location, &set->getLooseFiles(), &failedFiles)) {
    log(0, "Failed to update unpacked files for [%hs].", productFile);
    return false;
  }
  resources_.SetUI(state_.sink(), 0x200);
  status.state = kStateUpdatingPacked;
  state_.reportStatus();
  std::vector<PackFileEntry> failedEntries;
  if (!updatePackedFiles(location, &set->getPacks(), &failedEntries)) {
    log(0, "Failed to update packed files for [%hs].", productFile);
    return false;
  }
  // Deletes do not fail the stage. patchProduct finds out by counting the ones still pending.
  deleteFiles(&state_, &updateCache_, location, set->getDeletes(), nullptr);
  resources_.SetUI(state_.sink(), 0);
  // The pause is requested before the completion notice, but the wait comes after it, so the
  // application knows that the stage is done while the patch is held.
  if (stage.pause) state_.pause();
  if (state_.sink() != nullptr) state_.sink()->stageCompleted(stageName.Text());
  state_.waitWhilePaused();
  return true;
}

}  // namespace PatchClient
