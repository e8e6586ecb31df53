// A small installer stand-in for Windows: it loads Sarnic.dll, makes a
// dialog with the buttons 1-3 on its main thread, calls the exports from a
// worker thread with a stack built as the installer builds it, and answers
// the next-disc prompt from a hook. Prints what fails; exits 0 when all
// checks pass.
//   sarnic_test_host DLL            the calls, with the DLL loaded once
//   sarnic_test_host DLL cycles N   N loads, calls and frees from a worker
//                                   thread and N from the window's thread,
//                                   as an installer without /NOUNLOAD does;
//                                   each must leave no thread-local slot
//                                   and no memory behind
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cstdlib>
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
      subclassed_during_prompt = reinterpret_cast<WNDPROC>(::GetWindowLongPtrA(
                                     dialog, GWLP_WNDPROC)) != original_window_proc;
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
  Check(Join(result) == "[Ok][" + disc_folder + "]",
        ("Retry finds the disc: " + Join(result)).c_str());
  Check(prompts == 1, "one prompt");
  Check(subclassed_during_prompt, "main window subclassed during the call");
  Check(ButtonsAsTheyWere(), "OK button restored after the call");

  // Never there: Retry, then Cancel.
  answers = {IDRETRY, IDCANCEL};
  prompts = 0;
  create_file_at_prompt = false;
  LONG changes_before = page_changes;
  result = CallNextFile("missing.cab");
  Check(Join(result) == "[error][10][User Canceled]",
        ("Retry then Cancel: " + Join(result)).c_str());
  Check(prompts == 2, "two prompts");
  Check(page_changes == changes_before + 2, "page changes reach the installer through the thunks");
  Check(ButtonsAsTheyWere(), "OK button restored after cancel");
  Check(ProceduresAsTheyWere(), "procedures restored after cancel");

  ::UnhookWindowsHookEx(hook);
  ::PostThreadMessageA(static_cast<DWORD>(reinterpret_cast<UINT_PTR>(main_thread)), WM_QUIT, 0, 0);
  return 0;
}

// The lowest thread-local slot nobody holds.
DWORD LowestFreeTlsSlot() {
  DWORD slot = ::TlsAlloc();
  if (slot != TLS_OUT_OF_INDEXES) ::TlsFree(slot);
  return slot;
}

// Committed private memory, page by page: what heaps and allocations hold.
SIZE_T CommittedPrivateBytes() {
  SIZE_T total = 0;
  MEMORY_BASIC_INFORMATION info;
  const char* address = nullptr;
  while (::VirtualQuery(address, &info, sizeof(info)) == sizeof(info)) {
    if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) total += info.RegionSize;
    const char* next = static_cast<const char*>(info.BaseAddress) + info.RegionSize;
    if (next <= address) break;
    address = next;
  }
  return total;
}

SIZE_T PrivateUsage() {
  PROCESS_MEMORY_COUNTERS_EX counters = {};
  counters.cb = sizeof(counters);
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(),
                              reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof(counters))) {
    return 0;
  }
  return counters.PrivateUsage;
}

struct Probe {
  DWORD tls;
  SIZE_T committed;
  SIZE_T usage;
};

Probe TakeProbe() { return Probe{LowestFreeTlsSlot(), CommittedPrivateBytes(), PrivateUsage()}; }

std::string plugin_path;
int cycles = 0;

// One load, a Null and a GetNextFile that fails inside (missing argument:
// an exception crosses the frame), and the free, as an installer that does
// not keep the plug-in loaded calls it.
bool Cycle() {
  HMODULE plugin = ::LoadLibraryA(plugin_path.c_str());
  if (plugin == nullptr) return false;
  PluginFunction null_call = Export(plugin, "Null");
  PluginFunction next_call = Export(plugin, "GetNextFile");
  bool ok = null_call != nullptr && next_call != nullptr;
  if (ok) {
    StackNode* top = nullptr;
    null_call(dialog, kStringSize, nullptr, &top);
    ok = Join(Drain(&top)) == "[Ok]";
    next_call(dialog, kStringSize, nullptr, &top);
    ok = Join(Drain(&top)) == "[error][9][Filename was not specified.]" && ok;
  }
  return ::FreeLibrary(plugin) != FALSE && ok;
}

// Runs `count` cycles; prints the slowest and the mean time per cycle.
bool Cycles(const char* where, int count) {
  double slowest = 0;
  double total = 0;
  LARGE_INTEGER frequency;
  ::QueryPerformanceFrequency(&frequency);
  for (int i = 0; i < count; ++i) {
    LARGE_INTEGER start, end;
    ::QueryPerformanceCounter(&start);
    if (!Cycle()) {
      std::printf("FAILED: cycle %d %s\n", i, where);
      return false;
    }
    ::QueryPerformanceCounter(&end);
    double ms = 1000.0 * static_cast<double>(end.QuadPart - start.QuadPart) /
                static_cast<double>(frequency.QuadPart);
    total += ms;
    if (ms > slowest) slowest = ms;
  }
  std::printf("%d cycles %s: mean %.2f ms, slowest %.2f ms\n", count, where,
              count > 0 ? total / count : 0.0, slowest);
  return true;
}

// A few pages of slack: heaps grow in whole pages, and the host's own
// output buffers are allocated as they fill.
constexpr SIZE_T kMemorySlack = 2 * 4096;

void CheckUnchanged(const char* where, const Probe& before, const Probe& after) {
  std::printf(
      "%s: lowest free TLS slot %lu -> %lu; committed private %lu -> %lu bytes; "
      "PrivateUsage %lu -> %lu bytes\n",
      where, static_cast<unsigned long>(before.tls), static_cast<unsigned long>(after.tls),
      static_cast<unsigned long>(before.committed), static_cast<unsigned long>(after.committed),
      static_cast<unsigned long>(before.usage), static_cast<unsigned long>(after.usage));
  if (before.usage == 0 && after.usage == 0) {
    std::printf("%s: PrivateUsage is not reported here (Wine leaves it 0); the page walk counts\n",
                where);
  }
  // A slot taken and kept raises the lowest free one. It may go down: a
  // slot still held when the first probe was taken (a thread of the
  // system's or of the last warm-up ending meanwhile) is free by the last.
  Check(after.tls <= before.tls,
        (std::string(where) + ": no thread-local slot left behind").c_str());
  Check(after.committed <= before.committed + kMemorySlack,
        (std::string(where) + ": no private memory left behind").c_str());
}

DWORD WINAPI CycleWorker(LPVOID main_thread) {
  // The first loads settle what the host itself allocates once.
  bool ok = Cycles("from another thread (warm-up)", 5);
  Probe before = TakeProbe();
  ok = ok && Cycles("from another thread", cycles);
  Probe after = TakeProbe();
  Check(ok, "every cycle from another thread returned its results");
  CheckUnchanged("from another thread", before, after);
  ::PostThreadMessageA(static_cast<DWORD>(reinterpret_cast<UINT_PTR>(main_thread)), WM_QUIT, 0, 0);
  return 0;
}

// The installer's main window: a dialog with Next, Cancel and Back.
bool MakeDialog() {
  dialog = ::CreateWindowExA(0, reinterpret_cast<LPCSTR>(WC_DIALOG), "Sarnic test host",
                             WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 400, 200, nullptr, nullptr,
                             nullptr, nullptr);
  Check(dialog != nullptr, "dialog created");
  if (dialog == nullptr) return false;
  ::SetWindowLongPtrA(dialog, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(&HostDialogProc));
  const char* labels[] = {"Next >", "Cancel", "< Back"};
  for (int id = 1; id <= 3; ++id) {
    ::CreateWindowExA(0, "BUTTON", labels[id - 1], WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON,
                      10 + 100 * (id - 1), 120, 90, 25, dialog,
                      reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
  }
  original_window_proc = reinterpret_cast<WNDPROC>(::GetWindowLongPtrA(dialog, GWLP_WNDPROC));
  original_dialog_proc = ::GetWindowLongPtrA(dialog, DWLP_DLGPROC);
  return true;
}

// Runs `body` on a worker thread while this, the window's thread, keeps
// retrieving messages until the worker posts WM_QUIT.
void RunWorker(LPTHREAD_START_ROUTINE body) {
  HANDLE worker = ::CreateThread(
      nullptr, 0, body, reinterpret_cast<LPVOID>(static_cast<UINT_PTR>(::GetCurrentThreadId())), 0,
      nullptr);
  MSG message;
  while (::GetMessageA(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageA(&message);
  }
  ::WaitForSingleObject(worker, 30000);
  ::CloseHandle(worker);
}

int RunCycles() {
  if (!MakeDialog()) return 1;
  RunWorker(&CycleWorker);
  Check(ProceduresAsTheyWere(), "procedures as they were after the cycles from another thread");

  bool ok = Cycles("on the window's thread (warm-up)", 5);
  Probe before = TakeProbe();
  ok = ok && Cycles("on the window's thread", cycles);
  Probe after = TakeProbe();
  Check(ok, "every cycle on the window's thread returned its results");
  CheckUnchanged("on the window's thread", before, after);
  Check(ProceduresAsTheyWere(), "procedures as they were after the cycles on the window's thread");
  ::DestroyWindow(dialog);
  std::printf("%s\n", failures == 0 ? "ALL PASSED" : "SOME FAILED");
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("usage: sarnic_test_host <Sarnic.dll> [cycles N]\n");
    return 2;
  }
  if (argc == 4 && std::string(argv[2]) == "cycles") {
    plugin_path = argv[1];
    cycles = std::atoi(argv[3]);
    return RunCycles();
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

  if (!MakeDialog()) return 1;

  // On the window's own thread the window work runs in place.
  StackNode* top = nullptr;
  null_export(dialog, kStringSize, nullptr, &top);
  Check(Join(Drain(&top)) == "[Ok]", "Null on the window's thread pushes Ok");
  top = nullptr;
  next_file_export(dialog, kStringSize, nullptr, &top);
  Check(Join(Drain(&top)) == "[error][9][Filename was not specified.]", "missing argument");

  RunWorker(&Worker);
  ::DestroyWindow(dialog);
  Check(::FreeLibrary(plugin) != FALSE, "Sarnic.dll unloads");
  std::printf("%s\n", failures == 0 ? "ALL PASSED" : "SOME FAILED");
  return failures == 0 ? 0 : 1;
}
