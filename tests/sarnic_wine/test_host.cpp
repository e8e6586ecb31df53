// A small installer stand-in for Windows: it loads Sarnic.dll, makes a
// dialog with the buttons 1-3 on its main thread, calls the exports from a
// worker thread with a stack built as the installer builds it, and answers
// the next-disc prompt from a hook. Prints what fails; exits 0 when all
// checks pass.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct StackNode {
  StackNode* next;
  char text[1];
};

using PluginFunction = void(__cdecl*)(HWND, int, char*, StackNode**);

constexpr int kStringSize = 1024;
constexpr UINT kPageChange = WM_USER + 8;

HWND dialog = nullptr;
WNDPROC original_window_proc = nullptr;
LONG_PTR original_dialog_proc = 0;
PluginFunction null_export = nullptr;
PluginFunction next_file_export = nullptr;
int failures = 0;
volatile LONG page_changes = 0;
std::string disc_folder;

// What the prompt hook does at each prompt.
std::vector<int> answers;
size_t prompts = 0;
bool create_file_at_prompt = false;
bool subclassed_during_prompt = false;

PluginFunction Export(HMODULE plugin, const char* name) {
  return reinterpret_cast<PluginFunction>(
      reinterpret_cast<void (*)()>(::GetProcAddress(plugin, name)));
}

void Check(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  std::fflush(stdout);
  if (!ok) ++failures;
}

void Push(StackNode** top, const std::string& text) {
  auto* node = static_cast<StackNode*>(::GlobalAlloc(GPTR, sizeof(StackNode) + kStringSize));
  ::lstrcpynA(node->text, text.c_str(), kStringSize);
  node->next = *top;
  *top = node;
}

std::vector<std::string> Drain(StackNode** top) {
  std::vector<std::string> texts;
  while (*top != nullptr) {
    StackNode* node = *top;
    texts.emplace_back(node->text);
    *top = node->next;
    ::GlobalFree(node);
  }
  return texts;
}

std::string Join(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) joined += "[" + text + "]";
  return joined;
}

INT_PTR CALLBACK HostDialogProc(HWND, UINT message, WPARAM, LPARAM) {
  if (message == kPageChange) ::InterlockedIncrement(&page_changes);
  return FALSE;
}

LRESULT CALLBACK PromptHook(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HCBT_ACTIVATE) {
    HWND box = reinterpret_cast<HWND>(wparam);
    char caption[64] = {};
    ::GetWindowTextA(box, caption, sizeof(caption));
    if (box != dialog && std::string(caption) == "Disk Title") {
      // The plug-in is attached to the main window while the box is up.
      subclassed_during_prompt =
          reinterpret_cast<WNDPROC>(::GetWindowLongPtrA(dialog, GWLP_WNDPROC)) !=
          original_window_proc;
      ::SendMessageA(dialog, kPageChange, 1, 0);
      ::SetWindowTextA(::GetDlgItem(dialog, 1), "Changed");
      if (create_file_at_prompt) {
        HANDLE file = ::CreateFileA((disc_folder + "next.cab").c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ::CloseHandle(file);
      }
      int answer = prompts < answers.size() ? answers[prompts] : IDCANCEL;
      ++prompts;
      ::PostMessageA(box, WM_COMMAND, MAKEWPARAM(answer, BN_CLICKED), 0);
    }
  }
  return ::CallNextHookEx(nullptr, code, wparam, lparam);
}

std::vector<std::string> CallNextFile(const std::string& filename) {
  StackNode* top = nullptr;
  Push(&top, "Disk Title");
  Push(&top, "Please insert the next disc");
  Push(&top, disc_folder);
  Push(&top, filename);
  next_file_export(dialog, kStringSize, nullptr, &top);
  return Drain(&top);
}

bool ButtonsAsTheyWere() {
  char text[64] = {};
  ::GetWindowTextA(::GetDlgItem(dialog, 1), text, sizeof(text));
  return std::string(text) == "Next >";
}

bool ProceduresAsTheyWere() {
  return reinterpret_cast<WNDPROC>(::GetWindowLongPtrA(dialog, GWLP_WNDPROC)) ==
             original_window_proc &&
         ::GetWindowLongPtrA(dialog, DWLP_DLGPROC) == original_dialog_proc;
}

DWORD WINAPI Worker(LPVOID main_thread) {
  HHOOK hook = ::SetWindowsHookExA(WH_CBT, &PromptHook, nullptr, ::GetCurrentThreadId());
  Check(hook != nullptr, "prompt hook installed");

  StackNode* top = nullptr;
  null_export(dialog, kStringSize, nullptr, &top);
  Check(Join(Drain(&top)) == "[Ok]", "Null from another thread pushes Ok");
  Check(ProceduresAsTheyWere(), "Null leaves the window's procedures as they were");

  // Present on the current path.
  HANDLE file = ::CreateFileA((disc_folder + "here.cab").c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ::CloseHandle(file);
  Check(Join(CallNextFile("here.cab")) == "[Ok][" + disc_folder + "]", "file on the current path");

  // Inserted at the first prompt, found after Retry.
  answers = {IDRETRY};
  prompts = 0;
  create_file_at_prompt = true;
  std::vector<std::string> result = CallNextFile("next.cab");
  Check(Join(result) == "[Ok][" + disc_folder + "]", ("Retry finds the disc: " + Join(result)).c_str());
  Check(prompts == 1, "one prompt");
  Check(subclassed_during_prompt, "main window subclassed during the call");
  Check(ButtonsAsTheyWere(), "OK button restored after the call");

  // Never there: Retry, then Cancel.
  answers = {IDRETRY, IDCANCEL};
  prompts = 0;
  create_file_at_prompt = false;
  LONG changes_before = page_changes;
  result = CallNextFile("missing.cab");
  Check(Join(result) == "[error][10][User Canceled]", ("Retry then Cancel: " + Join(result)).c_str());
  Check(prompts == 2, "two prompts");
  Check(page_changes == changes_before + 2, "page changes reach the installer through the thunks");
  Check(ButtonsAsTheyWere(), "OK button restored after cancel");
  Check(ProceduresAsTheyWere(), "procedures restored after cancel");

  ::UnhookWindowsHookEx(hook);
  ::PostThreadMessageA(static_cast<DWORD>(reinterpret_cast<UINT_PTR>(main_thread)), WM_QUIT, 0, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("usage: sarnic_test_host <Sarnic.dll>\n");
    return 2;
  }
  HMODULE plugin = ::LoadLibraryA(argv[1]);
  Check(plugin != nullptr, "Sarnic.dll loads");
  if (plugin == nullptr) return 1;
  null_export = Export(plugin, "Null");
  next_file_export = Export(plugin, "GetNextFile");
  Check(null_export != nullptr && next_file_export != nullptr, "undecorated exports found");
  if (null_export == nullptr || next_file_export == nullptr) return 1;

  char temp[MAX_PATH] = {};
  ::GetTempPathA(sizeof(temp), temp);
  disc_folder = std::string(temp) + "sarnic_host_" + std::to_string(::GetCurrentProcessId()) + "\\";
  ::CreateDirectoryA(disc_folder.c_str(), nullptr);
  // Process ids repeat across runs in one prefix: start from an empty disc.
  for (const char* name : {"here.cab", "next.cab", "missing.cab"}) {
    ::DeleteFileA((disc_folder + name).c_str());
  }

  dialog = ::CreateWindowExA(0, reinterpret_cast<LPCSTR>(WC_DIALOG), "Sarnic test host",
                             WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 400, 200, nullptr, nullptr,
                             nullptr, nullptr);
  Check(dialog != nullptr, "dialog created");
  if (dialog == nullptr) return 1;
  ::SetWindowLongPtrA(dialog, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(&HostDialogProc));
  const char* labels[] = {"Next >", "Cancel", "< Back"};
  for (int id = 1; id <= 3; ++id) {
    ::CreateWindowExA(0, "BUTTON", labels[id - 1], WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON,
                      10 + 100 * (id - 1), 120, 90, 25, dialog,
                      reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
  }
  original_window_proc = reinterpret_cast<WNDPROC>(::GetWindowLongPtrA(dialog, GWLP_WNDPROC));
  original_dialog_proc = ::GetWindowLongPtrA(dialog, DWLP_DLGPROC);

  // On the window's own thread the window work runs in place.
  StackNode* top = nullptr;
  null_export(dialog, kStringSize, nullptr, &top);
  Check(Join(Drain(&top)) == "[Ok]", "Null on the window's thread pushes Ok");
  top = nullptr;
  next_file_export(dialog, kStringSize, nullptr, &top);
  Check(Join(Drain(&top)) == "[error][9][Filename was not specified.]", "missing argument");

  HANDLE worker = ::CreateThread(nullptr, 0, &Worker,
                                 reinterpret_cast<LPVOID>(static_cast<UINT_PTR>(::GetCurrentThreadId())),
                                 0, nullptr);
  MSG message;
  while (::GetMessageA(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageA(&message);
  }
  ::WaitForSingleObject(worker, 30000);
  ::CloseHandle(worker);
  ::DestroyWindow(dialog);
  Check(::FreeLibrary(plugin) != FALSE, "Sarnic.dll unloads");
  std::printf("%s\n", failures == 0 ? "ALL PASSED" : "SOME FAILED");
  return failures == 0 ? 0 : 1;
}
