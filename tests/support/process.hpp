#pragma once

// Runs a program and captures what it prints, for whole-program tests.

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>
#else
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/platform.hpp"

namespace testing_support {

struct ProcessResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
};

struct ProcessOptions {
  std::filesystem::path cwd;                   // empty: the test's own
  std::map<std::string, std::string> env_set;  // added to / overriding the environment
  std::string stdin_text;
};

inline ProcessOptions in_dir(const std::filesystem::path& cwd) {
  ProcessOptions options;
  options.cwd = cwd;
  return options;
}

#ifdef _WIN32
// The build's own paths are the Linux host's; under Wine its root is drive
// Z:, whatever drive the working folder is on.
inline std::string host_path(const char* path) {
  return path[0] == '/' ? std::string("Z:") + path : std::string(path);
}
#else
inline std::string host_path(const char* path) { return path; }
#endif

inline std::string executable() { return host_path(QUILLMERE_EXECUTABLE); }
inline std::filesystem::path testdata_dir() { return host_path(QUILLMERE_TESTDATA_DIR); }
inline std::filesystem::path source_dir() { return host_path(QUILLMERE_SOURCE_DIR); }

#ifdef _WIN32

// One argument quoted so that CommandLineToArgvW gives it back unchanged.
inline std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    return arg;
  }
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  return quoted + L"\"";
}

// Tests check the program against tools of the Linux host (python3, perl,
// sox, date, sha256sum). Under Wine a Windows process can start them, but
// they are not on the Windows PATH and take Unix paths.
inline bool under_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll"), "wine_get_version") != nullptr;
}

inline std::string unix_path_under_wine(const std::string& windows_path) {
  using Convert = char*(__cdecl*)(const wchar_t*);
  // Through a generic function pointer: FARPROC's own type says nothing of
  // the real signature.
  const auto convert = reinterpret_cast<Convert>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  char* converted = convert != nullptr ? convert(platform::to_wide(windows_path).c_str()) : nullptr;
  if (converted == nullptr) {
    return windows_path;
  }
  std::string out = converted;
  HeapFree(GetProcessHeap(), 0, converted);
  return out;
}

// `name` found on the Windows PATH, or else (under Wine) among the host's
// programs. Empty when neither has it; `unix_tool` tells which.
inline std::string find_program(const std::string& name, bool& unix_tool) {
  unix_tool = false;
  wchar_t found[MAX_PATH];
  if (SearchPathW(nullptr, platform::to_wide(name).c_str(), L".exe", MAX_PATH, found, nullptr) >
      0) {
    return platform::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(found)));
  }
  if (under_wine()) {
    for (const char* folder : {"Z:/usr/local/bin/", "Z:/usr/bin/", "Z:/bin/"}) {
      const std::string candidate = folder + name;
      if (std::filesystem::exists(platform::path_from_utf8(candidate))) {
        unix_tool = true;
        return candidate;
      }
    }
  }
  return {};
}

// Runs `argv` (argv[0] is the program path and is passed as given).
inline ProcessResult run_process(const std::vector<std::string>& original_argv,
                                 const ProcessOptions& options = {}) {
  std::vector<std::string> argv = original_argv;
  bool unix_tool = false;
  if (argv.at(0).find_first_of("/\\") == std::string::npos) {
    const std::string found = find_program(argv[0], unix_tool);
    if (!found.empty()) {
      argv[0] = found;
    }
  } else if (argv[0].front() == '/' && under_wine()) {
    unix_tool = true;  // a host program named by its Unix path
    argv[0] = "Z:" + argv[0];
  }
  if (unix_tool) {
    for (std::size_t i = 1; i < argv.size(); ++i) {
      const std::string& arg = argv[i];
      if (arg.size() > 2 && arg[1] == ':' && (arg[2] == '\\' || arg[2] == '/')) {
        argv[i] = unix_path_under_wine(arg);
      }
    }
    // Wine starts a Linux program with Wine's own standard streams, not the
    // handles it is given: the host's shell connects the tool to files
    // instead, which are then read here.
    static std::atomic<unsigned> serial{0};
    const auto folder = std::filesystem::temp_directory_path() /
                        ("quillmere-tool-" + std::to_string(GetCurrentProcessId()) + "-" +
                         std::to_string(serial++));
    std::filesystem::create_directories(folder);
    const auto unix_name = [&folder](const char* name) {
      return unix_path_under_wine(platform::path_to_utf8(folder / name));
    };
    if (FILE* in = _wfopen((folder / "in").c_str(), L"wb")) {
      std::fwrite(options.stdin_text.data(), 1, options.stdin_text.size(), in);
      std::fclose(in);
    }
    // Wine may report the shell finished before the tool has written
    // anything: the tool's status, written last, says when it is done.
    std::vector<std::string> shell{"Z:/bin/sh", "-c",
                                   "\"$0\" \"$@\" <'" + unix_name("in") + "' >'" +
                                       unix_name("out") + "' 2>'" + unix_name("err") +
                                       "'; echo $? >'" + unix_name("status.part") + "' && mv '" +
                                       unix_name("status.part") + "' '" + unix_name("status") +
                                       "'",
                                   unix_path_under_wine(argv[0])};
    shell.insert(shell.end(), argv.begin() + 1, argv.end());
    ProcessOptions quiet = options;
    quiet.stdin_text.clear();
    for (auto& [name, value] : quiet.env_set) {
      if (value.size() > 2 && value[1] == ':' && (value[2] == '\\' || value[2] == '/')) {
        value = unix_path_under_wine(value);
      }
    }
    ProcessResult result = run_process(shell, quiet);
    for (int waited = 0; waited < 120000 && !std::filesystem::exists(folder / "status");
         waited += 10) {
      Sleep(10);
    }
    const auto slurp = [](const std::filesystem::path& path) {
      std::string text;
      if (FILE* file = _wfopen(path.c_str(), L"rb")) {
        char buffer[65536];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
          text.append(buffer, got);
        }
        std::fclose(file);
      }
      return text;
    };
    result.out = slurp(folder / "out");
    result.err = slurp(folder / "err");
    const std::string status = slurp(folder / "status");
    if (status.empty()) {
      result.status = -1;
      result.err += "the host tool did not finish within two minutes\n";
    } else {
      result.status = std::stoi(status);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return result;
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  HANDLE in_read = nullptr, in_write = nullptr;
  if (!CreatePipe(&out_read, &out_write, &inherit, 0) ||
      !CreatePipe(&err_read, &err_write, &inherit, 0) ||
      !CreatePipe(&in_read, &in_write, &inherit, 0)) {
    throw std::runtime_error("CreatePipe failed");
  }
  // Only the child's ends are inherited.
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);

  std::string program = argv.at(0);
  if (!options.cwd.empty() && program.find_first_of("/\\") != std::string::npos) {
    program = platform::path_to_utf8(std::filesystem::absolute(platform::path_from_utf8(program)));
  }
  std::wstring command_line = quote_argument(platform::to_wide(argv.at(0)));
  for (std::size_t i = 1; i < argv.size(); ++i) {
    command_line += L" " + quote_argument(platform::to_wide(argv[i]));
  }

  std::map<std::wstring, std::wstring> env;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
      const std::wstring text = entry;
      const auto eq = text.find(L'=', 1);
      if (eq != std::wstring::npos) {
        env[text.substr(0, eq)] = text.substr(eq + 1);
      }
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [k, v] : options.env_set) {
    env[platform::to_wide(k)] = platform::to_wide(v);
  }
  std::wstring env_block;
  for (const auto& [k, v] : env) {
    env_block += k + L"=" + v;
    env_block += L'\0';
  }
  env_block += L'\0';

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION process{};
  const std::wstring cwd = options.cwd.empty() ? std::wstring() : options.cwd.wstring();
  const std::wstring application = platform::to_wide(program);
  // Under Wine a new process is a new Unix process that must reach the Wine
  // server before anything of the program runs; on a loaded machine one now
  // and then dies on the way, and CreateProcess reports ERROR_INTERNAL_ERROR
  // (a process that started and then failed reports its own status instead).
  // Nothing of the program under test has run then, so starting it again
  // hides nothing about the program; a failure that repeats still fails.
  BOOL started = FALSE;
  DWORD start_error = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    started = CreateProcessW(
        program.find_first_of("/\\") != std::string::npos ? application.c_str() : nullptr,
        command_line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
        env_block.data(), cwd.empty() ? nullptr : cwd.c_str(), &startup, &process);
    start_error = GetLastError();
    if (started || start_error != ERROR_INTERNAL_ERROR) {
      break;
    }
    Sleep(200);
  }
  CloseHandle(out_write);
  CloseHandle(err_write);
  CloseHandle(in_read);
  if (!started) {
    CloseHandle(out_read);
    CloseHandle(err_read);
    CloseHandle(in_write);
    throw std::system_error(static_cast<int>(start_error), std::system_category(),
                            "CreateProcess " + program);
  }
  ProcessResult result;
  const auto drain = [](HANDLE pipe, std::string& into) {
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      into.append(buffer, got);
    }
  };
  std::thread out_reader(drain, out_read, std::ref(result.out));
  std::thread err_reader(drain, err_read, std::ref(result.err));
  // Small inputs only, as on POSIX.
  if (!options.stdin_text.empty()) {
    DWORD written = 0;
    WriteFile(in_write, options.stdin_text.data(), static_cast<DWORD>(options.stdin_text.size()),
              &written, nullptr);
  }
  CloseHandle(in_write);
  out_reader.join();
  err_reader.join();
  CloseHandle(out_read);
  CloseHandle(err_read);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  result.status = static_cast<int>(code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return result;
}

#else

// Runs `argv` (argv[0] is the program path and is passed as given).
inline ProcessResult run_process(const std::vector<std::string>& argv,
                                 const ProcessOptions& options = {}) {
  int out_pipe[2];
  int err_pipe[2];
  int in_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      pipe2(in_pipe, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // A relative program path is resolved before the working directory changes.
  std::string program = argv.at(0);
  if (!options.cwd.empty()) {
    if (program.find('/') != std::string::npos) {
      program = std::filesystem::absolute(program).string();
    }
    posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  }

  std::vector<std::string> env_strings;
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) {
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  for (const auto& [k, v] : options.env_set) {
    env[k] = v;
  }
  for (const auto& [k, v] : env) {
    env_strings.push_back(k + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& s : env_strings) {
    envp.push_back(s.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> args_copy = argv;
  std::vector<char*> c_argv;
  for (auto& a : args_copy) {
    c_argv.push_back(a.data());
  }
  c_argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawn_error = posix_spawnp(&pid, program.c_str(), &actions, nullptr,
                                       c_argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  if (spawn_error != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    close(in_pipe[1]);
    throw std::system_error(spawn_error, std::generic_category(), "posix_spawn " + program);
  }
  // Small inputs only: written before reading, so it must fit the pipe.
  if (!options.stdin_text.empty()) {
    (void)!write(in_pipe[1], options.stdin_text.data(), options.stdin_text.size());
  }
  close(in_pipe[1]);

  ProcessResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_count;
        }
      }
    }
  }
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wait_status)) {
    result.status = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    result.status = 128 + WTERMSIG(wait_status);
  }
  return result;
}

#endif

// Runs the built program with `args` after the program path.
inline ProcessResult run_program(const std::vector<std::string>& args,
                                 const ProcessOptions& options = {}) {
  std::vector<std::string> argv{executable()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, options);
}

// A fresh folder under the system's temporary directory, removed with the
// object.
class ScopedTempDir {
 public:
  ScopedTempDir() {
#ifdef _WIN32
    std::random_device seed;
    for (int attempt = 0;; ++attempt) {
      const auto candidate = std::filesystem::temp_directory_path() /
                             ("quillmere-test-" + std::to_string(seed()));
      std::error_code error;
      if (std::filesystem::create_directory(candidate, error)) {
        path_ = candidate;
        return;
      }
      if (attempt == 100) {
        throw std::system_error(error, "create_directory");
      }
    }
#else
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quillmere-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = pattern;
#endif
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  ~ScopedTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace testing_support
