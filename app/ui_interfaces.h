// The boundary to the user-interface library "lumira": the creator, windows,
// dialogs and message boxes it makes, and the listener, controller and
// provider interfaces the patch client implements for it. The slot order of
// every interface is fixed by the library's binary interface: each library
// object's first operation releases it and its destructor comes last.
// Texts cross the boundary as NUL-terminated UTF-8; an empty text may be
// passed as null.
// Threading: the library may call the client's interfaces on threads of its
// own; the client calls the library's objects from its main thread.
#ifndef TRELVAN_APP_UI_INTERFACES_H_
#define TRELVAN_APP_UI_INTERFACES_H_

#include <cstdint>

#include "platform/library.h"

#define UI_CALL PLATFORM_STDCALL

// The interface version the client is written for.
constexpr uint32_t kUIInterfaceVersion = 8;

// Called by a window or dialog when the player confirms (Play, OK, accept) or
// backs out (Quit, Cancel, reject).
class IUIListener {
 public:
  virtual void UI_CALL onAccept() = 0;
  virtual void UI_CALL onCancel() = 0;
  virtual ~IUIListener() {}
};

// The patch client's controller as the library sees it.
class IUIController {
 public:
  // Starts a patch, or restarts one that runs. The result is whether the
  // request was taken.
  virtual bool UI_CALL requestPatch() = 0;
  // The library changed the setting `key` through the settings provider;
  // the client stores it. The result is whether it was stored.
  virtual bool UI_CALL onSettingChanged(const char* key) = 0;
  virtual ~IUIController() {}
};

// Game data files for the library, loose or from the game's archive.
class IUIFileProvider {
 public:
  virtual void UI_CALL release() = 0;
  virtual bool UI_CALL initialize() = 0;
  // On success *data is a new block of *size bytes that the library gives
  // back through freeFile. False, both outputs untouched, when either output
  // is null or the file does not exist.
  virtual bool UI_CALL loadFile(const char* name, uint8_t** data, uint32_t* size) = 0;
  virtual void UI_CALL freeFile(uint8_t* data) = 0;
  virtual ~IUIFileProvider() {}
};

// The string table's texts by key name.
class IUIStringProvider {
 public:
  virtual void UI_CALL release() = 0;
  virtual bool UI_CALL initialize() = 0;
  // A new text the library gives back through freeString; never null.
  virtual char* UI_CALL getString(const char* key) = 0;
  virtual void UI_CALL freeString(char* text) = 0;
  virtual ~IUIStringProvider() {}
};

// The client's variables, read and written by the library.
class IUISettingsProvider {
 public:
  virtual void UI_CALL release() = 0;
  // A new copy of the value, given back through free; null when the variable
  // is absent or empty.
  virtual char* UI_CALL getValue(const char* key) = 0;
  // A null value stores no text, which reads back as absent.
  virtual void UI_CALL setValue(const char* key, const char* value) = 0;
  // The variable at `index` in the store's order as new copies of its
  // lower-cased name and its value, each given back through free. False,
  // outputs untouched, when the index is out of range.
  virtual bool UI_CALL enumerate(uint32_t index, char** key, char** value) = 0;
  virtual void UI_CALL free(char* text) = 0;
  virtual ~IUISettingsProvider() {}
};

// The patcher's main window.
class IUIMainWindow {
 public:
  // Text fields of setText.
  enum Field : int32_t {
    kTitleLine = 0,
    kPageUrl = 1,
    kStepLine = 2,
    kStateLine = 3,
    kPatchTitle = 4,
    kClientVersion = 5,
  };
  // Modes of setMode.
  enum Mode : int32_t {
    kSelfPatchRunning = 0,
    kSelfPatchDone = 1,
    kProductDownloading = 2,
    kProductComplete = 3,
  };

  virtual void UI_CALL release() = 0;
  // accept is Play, cancel is Quit.
  virtual void UI_CALL setListener(IUIListener* listener) = 0;
  virtual void UI_CALL setText(int32_t field, const char* text) = 0;
  // Percent, 0 to 100: the step bar and the overall bar.
  virtual void UI_CALL setProgress1(float percent) = 0;
  virtual void UI_CALL setProgress2(float percent) = 0;
  virtual void UI_CALL productComplete() = 0;
  virtual void UI_CALL show() = 0;
  virtual void UI_CALL hide() = 0;
  virtual void UI_CALL setMode(int32_t mode) = 0;
  virtual void UI_CALL beginProductPatch() = 0;

 protected:
  virtual ~IUIMainWindow() {}
};

// The login prompt. Texts returned by the get operations stay the dialog's.
class IUILoginDialog {
 public:
  // Text id 0 is the prompt line.
  enum Text : int32_t { kPrompt = 0 };

  virtual void UI_CALL release() = 0;
  // accept is OK, cancel is Cancel.
  virtual void UI_CALL setListener(IUIListener* listener) = 0;
  virtual void UI_CALL setText(int32_t id, const char* text) = 0;
  // Returns when the dialog has been closed.
  virtual void UI_CALL runModal() = 0;
  virtual void UI_CALL close() = 0;
  virtual const char* UI_CALL getLoginName() = 0;
  virtual void UI_CALL setLoginName(const char* name) = 0;
  virtual const char* UI_CALL getPassword() = 0;
  virtual void UI_CALL setPassword(const char* password) = 0;
  virtual bool UI_CALL getSaveLoginName() = 0;
  virtual void UI_CALL setSaveLoginName(bool save) = 0;

 protected:
  virtual ~IUILoginDialog() {}
};

// The NDA prompt.
class IUINdaDialog {
 public:
  // Text id 0 is the NDA text.
  enum Text : int32_t { kNdaText = 0 };

  virtual void UI_CALL release() = 0;
  virtual void UI_CALL setListener(IUIListener* listener) = 0;
  virtual void UI_CALL setText(int32_t id, const char* text) = 0;
  // Returns when the dialog has been closed.
  virtual void UI_CALL runModal() = 0;
  virtual void UI_CALL close() = 0;
  // Whether the player ticked that the NDA was read.
  virtual bool UI_CALL isConfirmed() = 0;

 protected:
  virtual ~IUINdaDialog() {}
};

// A notice or a question. Every box is shown in one sequence: create, set
// title, set text, set style, run modally, (read the result), release.
class IUIMessageBox {
 public:
  enum Style : int32_t { kNotice = 0, kQuestion = 1, kErrorNotice = 2 };

  virtual void UI_CALL release() = 0;
  virtual void UI_CALL setStyle(int32_t style) = 0;
  virtual void UI_CALL setTitle(const char* title) = 0;
  virtual void UI_CALL setText(const char* text) = 0;
  // Returns when the box has been closed.
  virtual void UI_CALL runModal() = 0;
  // The answer to a question.
  virtual bool UI_CALL getResult() = 0;

 protected:
  virtual ~IUIMessageBox() {}
};

// The library's root object, obtained from its exported creator function.
// Everything it creates is given back through its release operation.
class IUICreator {
 public:
  virtual void UI_CALL release() = 0;
  // The last binding step; false fails the binding.
  virtual bool UI_CALL initialize() = 0;
  // Must be kUIInterfaceVersion.
  virtual uint32_t UI_CALL getVersion() = 0;
  // Each null when the library cannot make one.
  virtual IUILoginDialog* UI_CALL createLoginDialog() = 0;
  virtual IUINdaDialog* UI_CALL createNdaDialog() = 0;
  virtual IUIMainWindow* UI_CALL createMainWindow() = 0;
  virtual IUIMessageBox* UI_CALL createMessageBox() = 0;
  // The providers and the controller stay the client's; each must outlive
  // the library's use of it.
  virtual void UI_CALL setFileProvider(IUIFileProvider* provider) = 0;
  virtual void UI_CALL setLanguage(const char* language) = 0;
  virtual void UI_CALL setStringProvider(IUIStringProvider* provider) = 0;
  virtual void UI_CALL setSettingsProvider(IUISettingsProvider* provider) = 0;
  virtual void UI_CALL setController(IUIController* controller) = 0;

 protected:
  virtual ~IUICreator() {}
};

// The library's exported creator function.
typedef IUICreator*(UI_CALL* GetUICreatorFunction)();

#endif  // TRELVAN_APP_UI_INTERFACES_H_
