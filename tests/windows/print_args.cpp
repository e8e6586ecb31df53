// Prints the arguments it was started with, one per line in brackets, as
// the system splits its wide command line, in UTF-8; then "inherited:" and
// "END". The output goes to the file named by TRELVAN_PRINT_ARGS_OUT when
// set: a program started without inherited handles has no output of its
// parent's to write to.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

std::string Utf8(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::string text = "argc=" + std::to_string(argc) + "\n";
  for (int i = 0; i < argc; ++i) text += "[" + Utf8(argv[i]) + "]\n";
  text += "inherited:\nEND\n";
  FILE* out = stdout;
  wchar_t path[32768];
  DWORD n = GetEnvironmentVariableW(L"TRELVAN_PRINT_ARGS_OUT", path, 32768);
  if (n > 0 && n < 32768) {
    // Written under another name first, so a reader never sees a part.
    std::wstring temp = std::wstring(path) + L".part";
    out = _wfopen(temp.c_str(), L"wb");
    if (out == nullptr) return 2;
    fwrite(text.data(), 1, text.size(), out);
    fclose(out);
    return MoveFileExW(temp.c_str(), path, MOVEFILE_REPLACE_EXISTING) ? 0 : 3;
  }
  fwrite(text.data(), 1, text.size(), out);
  return 0;
}
