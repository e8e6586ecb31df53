// Binds the user-interface library: copies it from its shipped file into
// place, loads it, obtains its creator, checks the interface version and
// hands it the language and the string and file providers. When no usable
// library can be bound the built-in headless user interface stands in.
// Threading: used on the main thread only, before other threads exist and
// after they have ended.
#ifndef TRELVAN_APP_UI_BINDING_H_
#define TRELVAN_APP_UI_BINDING_H_

#include "app/string_table.h"
#include "app/transgaming_helper.h"
#include "app/ui_interfaces.h"
#include "foundation/logger.h"
#include "foundation/wide_string.h"
#include "platform/library.h"

namespace Trelvan {

class UIBinding {
 public:
  // What the binding needs; none of it is owned, and each must outlive the
  // binding. `cider` may be null (no layer).
  struct Setup {
    Logger::iLogger* logger = nullptr;
    OstrelTransgaming::TransgamingHelper* cider = nullptr;
    const StringTable* strings = nullptr;
    WideString language;
    IUIStringProvider* stringProvider = nullptr;
    IUIFileProvider* fileProvider = nullptr;
  };

  explicit UIBinding(const Setup& setup);
  // Releases what is still held, as cleanup() does.
  ~UIBinding();

  UIBinding(const UIBinding&) = delete;
  UIBinding& operator=(const UIBinding&) = delete;

  // Binds the library, or the headless user interface when that fails or
  // the library could only be loaded from its shipped file (the copy failed:
  // the player is told the file could not be written). Always true; a
  // creator is held afterwards unless memory ran out.
  bool initializeUI();

  // Binds the library itself. False when any step fails; the library and
  // its creator are then neither held nor loaded.
  bool initializeUIDLL();

  // Brings `destination` up to date with `source` unless both have the same
  // size and modification time; a failed copy is tried once more after one
  // second. False when the destination could not be written.
  bool copyUIDLL(const WideString& source, const WideString& destination);

  // Releases the creator, then frees the library; each is forgotten.
  void releaseCreator();
  void freeLibrary();
  void cleanup();

  // The creator in use: the library's or the headless one; null before
  // binding and after cleanup.
  IUICreator* creator() const { return creator_; }
  // Whether the headless user interface is in use.
  bool isHeadless() const { return headless_; }
  // Whether the library was loaded from its fresh copy.
  bool loadedFromCopy() const { return loadedFromCopy_; }
  // "lumira.dll" at first; the full path of the library's shipped file once
  // it is known.
  const WideString& libraryName() const { return libraryName_; }

 private:
  // The library's creator; on a failed version or initialise the creator is
  // released. False on any failure.
  bool bindCreator(const char* creatorName);
  void forgetLibrary();

  Setup setup_;
  WideString libraryName_;
  platform::LibraryHandle library_ = nullptr;
  IUICreator* creator_ = nullptr;
  bool loadedFromCopy_ = false;
  bool headless_ = false;
};

}  // namespace Trelvan

#endif  // TRELVAN_APP_UI_BINDING_H_
