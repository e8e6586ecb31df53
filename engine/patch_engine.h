// The engine behind iPatchClient: owns the resource system, the repacker,
// the update cache, the manifest cache and the packs of a run, and runs the
// self patch or the main patch on its engine thread. Declared here for the
// engine's own sources and its tests; the application uses iPatchClient.
// Threading: as iPatchClient; everything but the interface operations runs
// on the engine thread.
// The class's methods are defined by workflow: patch_engine.cpp (set-up,
// the interface, the engine thread and its runs), self_patch.cpp (the self
// patch), product_patch.cpp (a product and its stages), file_updates.cpp
// (loose and packed file updates of a stage), launch.cpp (launch and
// restart).
#ifndef TRELVAN_ENGINE_PATCH_ENGINE_H_
#define TRELVAN_ENGINE_PATCH_ENGINE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine_state.h"
#include "engine/manifest_cache.h"
#include "engine/patch_client.h"
#include "engine/patch_set_builder.h"
#include "engine/product_list.h"
#include "engine/remote_location.h"
#include "engine/repack_controller.h"
#include "engine/resource/resource_manager.h"
#include "engine/update_cache.h"
#include "foundation/logger.h"
#include "foundation/mutex.h"
#include "foundation/thread.h"
#include "foundation/wide_string.h"

namespace ResourceSystem {
struct ResourceRequest;
}

namespace PatchClient {

class ManifestInfo;
class ProductSpec;

// Run modes.
enum RunMode : int32_t {
  kRunSelfPatch = 0,
  kRunMainPatch = 1,
};

// Results of fetchRemoteFile and readProductFile.
enum FetchResult : int {
  kFetchNone = 0,
  kFetchCached = 1,
  kFetchRemote = 2,
};

class PatchClient : public GenThread::iRunnable, public iPatchClient, public iManifestSource {
 public:
  PatchClient();
  ~PatchClient() override;
  PatchClient(const PatchClient&) = delete;
  PatchClient& operator=(const PatchClient&) = delete;

  // Reads the configuration, sets up the modules and the repacker (see
  // CreatePatchClient). False when the modules cannot be set up.
  bool initialize();
  void setLogger(Logger::iLogger* logger);
  // The running program's file as the engine sees it; set at construction.
  // Tests run the engine as another program.
  void setProgramPath(const WideString& path) { programPath_ = path; }
  const WideString& programPath() const { return programPath_; }

  // iRunnable: the engine thread.
  void Run() override;

  // iPatchClient.
  bool shutdown() override;
  bool setStatusSink(iPatchStatusSink* sink) override;
  void setVariables(iVariableStore* variables) override;
  bool startSelfPatch() override;
  bool startMainPatch() override;
  bool isRunning() override;
  bool hasMainProduct() override;
  iProductList* getProductList() override;
  bool selectProduct(int32_t index) override;
  void launch(const char16_t* const* arguments, int count) override;
  void restartPatcher(const char16_t* const* arguments, int count) override;
  bool abort() override;
  bool requestRestart() override;
  void setCredentials(DataIO::iMemoryBuffer* credentials) override;
  void pause() override { state_.pause(); }
  void resume() override { state_.resume(); }
  bool isPaused() override { return state_.isPaused(); }
  void blockRepack(const char16_t* archive) override;
  void addUpdatePath(const char16_t* folder) override;

  // iManifestSource: one request to the manifest repositories, waited for
  // (polling, so that abort and restart end the wait).
  DataIO::iMemoryBuffer* requestManifestFile(const RemoteLocation& location,
                                             const char* remotePath) override;

  // The packed file writes, exposed for their tests.
  bool writeFileIntoPack(YAV::iYavArchive* archive, YAV::BasicFileInfo* info,
                         DataIO::iMemoryBuffer* data, DataIO::iMemoryBuffer* metadata,
                         int32_t packCompressionType);
  bool checkPackedSignature(YAV::iYavArchive* archive, uint32_t idHigh, uint32_t idLow,
                            DataIO::iMemoryBuffer* metadata);

  EngineState& state() { return state_; }
  ResourceSystem::ResourceManager& resources() { return resources_; }
  UpdateCache::UpdateCache& updateCache() { return updateCache_; }
  ManifestCache& manifestCache() { return manifestCache_; }

 private:
  template <typename... Args>
  void log(int32_t level, const char* format, const Args&... args) {
    Logger::Log(logger_, level, format, args...);
  }
  // The next response of the resource system; null once abort or restart is
  // set. The queue is looked at every 100 ms; with `wakeOnPush` a response
  // that arrives in between is taken at once.
  ResourceSystem::ResourceRequest* nextResponse(bool wakeOnPush);
  // Adds `bytes` to the overall progress (and the step's with `step`) and
  // reports the change.
  void addBytesDone(uint64_t bytes, bool step);
  // Pieces of patchProduct.
  void choosePatchMode(const RemoteLocation& location, const WideString& productName,
                       int sigResult);
  // Reads the product file and takes over what it says (mode, launch
  // file, repositories); false with the failure set.
  bool takeProductFile(DataIO::iMemoryBuffer* data, const char* productFile, int productResult,
                       ManifestInfo* info);
  // A product with nothing to patch still shows its stages.
  void walkEmptyStages(PatchSetList* sets);
  // False when a stage failed or asked for a restart.
  bool runStages(const RemoteLocation& location, const ProductSpec& product, PatchSetList* sets,
                 const std::string& sigName, DataIO::iMemoryBuffer* sigFile);
  // Lists `entry` in `failed` and fails the run with `error` and `text3`.
  template <typename Entry>
  void failEntry(const Entry& entry, int32_t error, const WideString& text3,
                 std::vector<Entry>* failed) {
    failed->push_back(entry);
    state_.fail(error, &text3);
    state_.status().detail = static_cast<uint32_t>(failed->size());
  }
  // Pieces of updateUnpackedFiles. Written files wait in a LooseWrites
  // until their batch is flushed.
  struct LooseWrites;
  // Submits a request for each of `entries`; returns how many went out,
  // the others failed.
  size_t submitLooseRequests(const std::vector<FileEntry>& entries, std::vector<FileEntry>* failed);
  // Checks the answer to one request and adds its file to `writes`, or
  // fails the file; a full batch is flushed.
  void takeLooseResponse(ResourceSystem::ResourceRequest* response, LooseWrites* writes,
                         std::vector<FileEntry>* failed);
  // When the data of `response` is compressed, replaces it with its
  // uncompressed data, and the memory reserved for it to match; false when
  // it does not decompress (the data stays as it came).
  bool unpackLooseData(ResourceSystem::ResourceRequest* response);
  // Adds `data` as the new file of `entry` to `writes`, flushing a full
  // batch; fails the file (logged) when it or its folder cannot be written.
  void writeLooseFile(const FileEntry& entry, DataIO::iMemoryBuffer* data,
                      const WideString& display, LooseWrites* writes,
                      std::vector<FileEntry>* failed);
  // Flushes the files of `writes` and fails each that could not be put in
  // place; `writes` is empty afterwards.
  void commitLooseWrites(LooseWrites* writes, std::vector<FileEntry>* failed);
  // Pieces of updatePackedFiles.
  void writeCachedPackEntries(YAV::iYavArchive* archive, PackInfo* pack,
                              std::vector<PackFileEntry>* failed);
  size_t submitPackRequests(const PackInfo& pack, std::vector<PackFileEntry>* failed);
  // True when the response was sent again (it is the resource system's).
  bool takePackResponse(YAV::iYavArchive* archive, const PackInfo& pack,
                        ResourceSystem::ResourceRequest* response,
                        std::vector<PackFileEntry>* failed);
  bool startRun(int32_t mode);
  // Joins and deletes the engine thread, when there is one.
  void joinThread();
  // Sets the abort flag and ends the modules' waits (see abort).
  void stopRun();
  void notify(uint32_t event);
  void handRepositories(const std::vector<WideString>& repositories);
  void runSelfPatch();
  void runMainPatch();
  // Removes what killed runs left in the game folder (the current one),
  // on the first run that gets this far only.
  void removeStaleFiles();
  void complete();

  // The workflow of a run, on the engine thread. The product patch:
  // dependencies first, then the product's stages. True when the product
  // is up to date; *patched tells whether a stage had something to update.
  bool patchProduct(const RemoteLocation& location, const ProductSpec& product, bool* patched);
  bool patchStage(const RemoteLocation& location, const ProductSpec& product, PatchSet* set);
  // The remote file compared with its cached copy (kFetchCached when equal).
  DataIO::iMemoryBuffer* fetchRemoteFile(const RemoteLocation& location, const char* name,
                                         int* result);
  // The product file, from the cache when it passes `check`, else fetched
  // and checked (patchProduct caches it once the product is patched).
  DataIO::iMemoryBuffer* readProductFile(const RemoteLocation& location, const char* name,
                                         const SignatureBlob& check, int* result);
  bool setProductRepositories(const ProductSpec& product);

  // The loose and packed file updates of a stage.
  bool updateUnpackedFiles(const RemoteLocation& location, std::vector<FileEntry>* entries,
                           std::vector<FileEntry>* failed);
  bool updatePackedFiles(const RemoteLocation& location, std::vector<PackInfo>* packs,
                         std::vector<PackFileEntry>* failed);

  // The self patch.
  bool isRunningAlternateFile();
  bool useAlternateRunningFile();
  bool patchPatcher(const RemoteLocation& location);

  // Gives a request's buffers back to the memory limiter.
  void releaseRequestMemory(ResourceSystem::ResourceRequest* request);

  // Guards thread_: the application asks isRunning and requestRestart from
  // the library's threads while the main thread replaces the thread.
  GenThread::Win32Mutex threadLock_;
  GenThread::iThread* thread_ = nullptr;
  Logger::iLogger* logger_ = nullptr;
  EngineState state_;
  ManifestCache manifestCache_;
  ResourceSystem::ResourceManager resources_;
  int32_t runMode_ = kRunSelfPatch;
  std::unique_ptr<ProductArray> productList_;
  std::vector<WideString> manifestRepositories_;
  std::vector<WideString> fileRepositories_;
  RepackController repacker_;
  uint64_t cachedForceCheckSerial_ = 0;
  std::vector<WideString> updatePaths_;
  UpdateCache::UpdateCache updateCache_;
  WideString configFile_;
  WideString programPath_;
  bool shutDown_ = false;
  bool staleFilesRemoved_ = false;
};

}  // namespace PatchClient

#endif  // TRELVAN_ENGINE_PATCH_ENGINE_H_
