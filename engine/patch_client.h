// The patch engine as the application sees it: one object, made by
// CreatePatchClient, that brings the patcher and then the game product up to
// date on an engine thread of its own and reports through the status sink.
// Threading: the operations may be called from the application's threads;
// the engine thread does the patch work. setStatusSink and shutdown refuse
// while the engine thread runs.
#ifndef TRELVAN_ENGINE_PATCH_CLIENT_H_
#define TRELVAN_ENGINE_PATCH_CLIENT_H_

#include <cstdint>

namespace DataIO {
class iMemoryBuffer;
}
namespace Logger {
class iLogger;
}

namespace PatchClient {

class iPatchStatusSink;
class iProductList;
class iVariableStore;

class iPatchClient {
 public:
  // Stops the engine thread (waiting for it to end), shuts everything down
  // and destroys the engine. The application aborts it first.
  virtual ~iPatchClient() {}

  // False while the engine thread runs; else ends the resource system, stops
  // the repacker, closes every open pack and the manifest cache; true.
  virtual bool shutdown() = 0;
  // False (the old sink kept) while the engine thread runs.
  virtual bool setStatusSink(iPatchStatusSink* sink) = 0;
  // Keeps the store (not owned) and hands it to every module.
  virtual void setVariables(iVariableStore* variables) = 0;

  // Start a run on a new engine thread: the self patch or the main patch.
  // False when the previous run still goes on or no thread could be made.
  virtual bool startSelfPatch() = 0;
  virtual bool startMainPatch() = 0;
  // The engine thread exists and runs.
  virtual bool isRunning() = 0;

  // The configuration's main product has a product file and a manifest
  // repository.
  virtual bool hasMainProduct() = 0;
  // The products of the default repository's product list, fetched once;
  // owned by the engine. Null when it cannot be fetched (tried again on the
  // next call). Call while no run goes on.
  virtual iProductList* getProductList() = 0;
  // Makes product `index` of the fetched list the main product and saves
  // the configuration file. False without a list or with a bad index; a
  // save that fails is logged and the product stays selected.
  virtual bool selectProduct(int32_t index) = 0;

  // Replace this process: by the product's launch file after a complete
  // run (launch), or by the patcher after a restart decision
  // (restartPatcher). `arguments` are the patcher's own, the first being
  // the program. Both return only when nothing was started.
  virtual void launch(const char16_t* const* arguments, int count) = 0;
  virtual void restartPatcher(const char16_t* const* arguments, int count) = 0;

  // Ends the run for good: ends the modules' waits (a credentials prompt,
  // an answer of the login server), waits up to 5000 ms for the engine
  // thread, then shuts down when it has ended. Always true.
  virtual bool abort() = 0;
  // Has the running main patch start its product over. False when no
  // engine thread runs.
  virtual bool requestRestart() = 0;

  // The user's answer to a credentials prompt, handed to every module.
  virtual void setCredentials(DataIO::iMemoryBuffer* credentials) = 0;

  // The engine holds at its next status report while paused.
  virtual void pause() = 0;
  virtual void resume() = 0;
  virtual bool isPaused() = 0;

  // The archive of that file name is never repacked in the background.
  virtual void blockRepack(const char16_t* archive) = 0;
  // A folder scanned for update archives at the next main patch.
  virtual void addUpdatePath(const char16_t* folder) = 0;
};

// Creates and initialises the engine over the application's variable store,
// status sink and logger (none owned; each must outlive the engine). Returns
// the engine, owned by the caller and destroyed through the virtual
// destructor; null when the resource modules cannot be set up (the sink has
// then seen state 12, error 18).
iPatchClient* CreatePatchClient(iVariableStore* variables, iPatchStatusSink* sink,
                                Logger::iLogger* logger);

}  // namespace PatchClient

#endif  // TRELVAN_ENGINE_PATCH_CLIENT_H_
