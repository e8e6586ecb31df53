#include "platform/process.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>

#include "platform/replacement_writer.h"
#include "platform/win32/text.h"

#undef GetModuleFileName

namespace platform {

namespace {

// One argument quoted so that CommandLineToArgvW and the C runtime give it
// back unchanged: backslashes count only before a quote, so those are
// doubled there and before the closing quote.
void AppendQuoted(const std::wstring& arg, std::wstring* line) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    *line += arg;
    return;
  }
  *line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line->append(backslashes * 2 + 1, L'\\');
    } else {
      line->append(backslashes, L'\\');
    }
    backslashes = 0;
    *line += c;
  }
  line->append(backslashes * 2, L'\\');
  *line += L'"';
}

// The program name is read up to the next blank, or between quotes with no
// escapes at all, so it is only put in quotes.
void AppendProgramName(const std::wstring& name, std::wstring* line) {
  if (!name.empty() && name.find_first_of(L" \t") == std::wstring::npos) {
    *line += name;
  } else {
    *line += L'"' + name + L'"';
  }
}

class Win32ProcessControl : public ProcessControl {
 public:
  bool StartProcess(const std::string& path, const std::vector<std::string>& arguments) override {
    std::wstring program;
    if (!win32::WidePath(path.c_str(), &program) || arguments.empty()) return false;
    std::wstring line;
    for (size_t i = 0; i < arguments.size(); ++i) {
      std::wstring wide;
      if (!win32::WideFromUtf8(arguments[i].c_str(), &wide)) return false;
      if (i == 0) {
        // A quote cannot appear in a program name the system splits back.
        if (wide.find(L'"') != std::wstring::npos) return false;
        AppendProgramName(wide, &line);
      } else {
        line += L' ';
        AppendQuoted(wide, &line);
      }
    }
    // The system's limit on a command line.
    if (line.size() >= 32767) return false;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    // The application name is taken as it is, never searched for; no handle
    // is inherited.
    if (!CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
      return false;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return true;
  }

  void ExitProcess(int code) override {
    fflush(nullptr);
    // ::ExitProcess skips atexit, which retires the writer marker otherwise.
    RetireReplacementWriter();
    // Ends the other threads before anything is torn down.
    ::ExitProcess(static_cast<UINT>(code));
  }

  bool OpenUrl(const std::string& url) override {
    std::wstring wide;
    if (!win32::WideFromUtf8(url.c_str(), &wide) || wide.empty()) return false;
    HINSTANCE rc = ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return reinterpret_cast<INT_PTR>(rc) > 32;
  }
};

Win32ProcessControl g_real;
ProcessControl* g_current = &g_real;

}  // namespace

bool GetModuleFileName(std::string* path) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, &buffer[0], static_cast<DWORD>(buffer.size()));
    if (n == 0) return false;
    if (n < buffer.size()) {
      *path = win32::Utf8FromSystemWide(buffer.c_str(), static_cast<int>(n));
      return true;
    }
    if (buffer.size() >= 32768) return false;
    buffer.resize(buffer.size() * 2);
  }
}

uint32_t CurrentProcessId() { return ::GetCurrentProcessId(); }

bool ProcessRuns(uint32_t id) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
  if (process == nullptr) {
    // ERROR_INVALID_PARAMETER: no process has that id. Anything else (access
    // denied) means that one exists.
    return GetLastError() != ERROR_INVALID_PARAMETER;
  }
  // Someone's handle keeps an ended process's object, with its id, alive.
  const bool runs = WaitForSingleObject(process, 0) != WAIT_OBJECT_0;
  CloseHandle(process);
  return runs;
}

std::vector<std::string> GetCommandLineArguments(int argc, const char* const* argv) {
  std::vector<std::string> arguments;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide != nullptr) {
    for (int i = 0; i < count; ++i) arguments.push_back(win32::Utf8FromWide(wide[i]));
    LocalFree(wide);
    return arguments;
  }
  // Without the wide line, the narrow list is all there is.
  for (int i = 0; argv != nullptr && i < argc; ++i) {
    arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
  }
  return arguments;
}

ProcessControl* GetProcessControl() { return g_current; }

ProcessControl* SetProcessControl(ProcessControl* control) {
  ProcessControl* old = g_current;
  g_current = control ? control : &g_real;
  return old;
}

}  // namespace platform
