// A stand-in for another program, run by the tests through the platform
// layer's process spawn: it writes each argument it was given on a line of
// its own, exactly as it received them (on Windows, as the C runtime parses
// its command line, the way any program there would read them).
//
// With QUILLMERE_FAKE_FFMPEG_DIR set it plays ffmpeg: the arguments go to
// the file "args" in that folder, and the program then fails with status 1
// when a file "fail" is there, or otherwise writes the bytes of the file
// "raw" to its standard output, as ffmpeg writes decoded samples.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#endif

namespace {

std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> out;
#ifdef _WIN32
  // The narrow argv has lost every character outside the ANSI code page.
  (void)argc;
  (void)argv;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  for (int i = 1; wide != nullptr && i < count; ++i) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), size, nullptr, nullptr);
    text.resize(text.size() - 1);
    out.push_back(std::move(text));
  }
  LocalFree(wide);
#else
  for (int i = 1; i < argc; ++i) {
    out.emplace_back(argv[i]);
  }
#endif
  return out;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  std::string listed;
  for (const auto& argument : arguments(argc, argv)) {
    listed += argument + "\n";
  }
  const char* dir = std::getenv("QUILLMERE_FAKE_FFMPEG_DIR");
  if (dir == nullptr || *dir == '\0') {
    std::cout << listed;
    return 0;
  }
  const std::filesystem::path folder = std::filesystem::u8path(dir);
  std::ofstream(folder / "args", std::ios::binary) << listed;
  if (std::filesystem::exists(folder / "fail")) {
    return 1;
  }
  std::ifstream raw(folder / "raw", std::ios::binary);
  char buffer[65536];
  while (raw.read(buffer, sizeof buffer) || raw.gcount() > 0) {
    std::cout.write(buffer, raw.gcount());
  }
  return std::cout.flush() ? 0 : 1;
}
