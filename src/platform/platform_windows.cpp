// The Windows half of the platform layer (platform.hpp, installer.hpp,
// process.hpp; https.hpp in https_winhttp.cpp); CMake builds it for Windows
// hosts only.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>
#include <shellapi.h>

#include <algorithm>
#include <array>
#include <span>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <ctime>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/installer.hpp"
#include "platform/internal.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"

namespace platform {

void hint_huge_pages(void* data, std::size_t size) noexcept {
  (void)data;
  (void)size;
}

unsigned usable_cores() noexcept {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? cores : 1;
}

namespace detail {

bool to_local_time(std::time_t seconds, std::tm& civil) {
  // As on POSIX, the TZ setting is read as it is now, not as it was at the
  // first conversion.
  _tzset();
  return localtime_s(&civil, &seconds) == 0;
}

std::string error_number_text(int error_number) {
  char buffer[256] = {};
  strerror_s(buffer, sizeof buffer, error_number);
  return buffer;
}

}  // namespace detail

const char* null_device_path() noexcept {
  return "NUL";
}

namespace {

// `wide` in the ANSI code page, when it spells every character exactly.
std::optional<std::string> in_ansi_code_page(const std::wstring& wide) {
  if (wide.empty()) {
    return std::string();
  }
  BOOL lossy = FALSE;
  const int length = static_cast<int>(wide.size());
  const int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), length,
                                       nullptr, 0, nullptr, &lossy);
  if (size <= 0 || lossy) {
    return std::nullopt;
  }
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), length, out.data(), size,
                      nullptr, &lossy);
  if (lossy) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::string path_for_narrow_library(const std::string& path) {
  if (std::all_of(path.begin(), path.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return path;
  }
  const std::wstring wide = to_wide(path);
  if (auto ansi = in_ansi_code_page(wide)) {
    return *ansi;
  }
  const DWORD size = GetShortPathNameW(wide.c_str(), nullptr, 0);
  if (size == 0) {
    return {};
  }
  std::wstring short_name(size, L'\0');
  short_name.resize(GetShortPathNameW(wide.c_str(), short_name.data(), size));
  if (auto ansi = in_ansi_code_page(short_name)) {
    return *ansi;
  }
  return {};
}

std::wstring to_wide(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(utf8[at]); };
  const auto continuation = [&](std::size_t at) {
    return at < utf8.size() && (byte(at) & 0xC0) == 0x80;
  };
  while (i < utf8.size()) {
    const unsigned lead = byte(i);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (lead > 0xF4) {
      length = 0;
    }
    unsigned c = 0;
    bool valid = length > 0;
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = continuation(i + k);
    }
    if (valid) {
      c = length == 1 ? lead : lead & (0xFFu >> (length + 1));
      for (std::size_t k = 1; k < length; ++k) {
        c = (c << 6) | (byte(i + k) & 0x3Fu);
      }
      // Overlong forms and values past U+10FFFF are not text. Encoded
      // surrogates are kept: they are how utf16_to_utf8 carries unpaired ones.
      valid = !(length == 3 && c < 0x800) && !(length == 4 && (c < 0x10000 || c > 0x10FFFF));
    }
    if (!valid) {
      out += L'\xFFFD';
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(c);
    }
    i += length;
  }
  return out;
}

std::string describe_windows_error(unsigned long code) {
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                     FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                 reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = text != nullptr
                        ? utf16_to_utf8(std::u16string_view(
                              reinterpret_cast<const char16_t*>(text), wcslen(text)))
                        : "Unknown error";
  LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' ||
                          out.back() == '.')) {
    out.pop_back();
  }
  return out + " (os error " + std::to_string(code) + ")";
}

std::string_view operating_system_name() noexcept {
  return "windows";
}

void prepare_process() {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Text mode would write "\r\n" for "\n" and end input at a 0x1A byte: a
  // redirected record would no longer match its own seal.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

std::vector<std::string> process_arguments(int, char**) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (wide == nullptr) {
    return args;
  }
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    args.push_back(utf16_to_utf8(
        std::u16string_view(reinterpret_cast<const char16_t*>(wide[i]), wcslen(wide[i]))));
  }
  LocalFree(wide);
  return args;
}

base::Result<std::string> executable_path() {
  std::wstring buffer(32768, L'\0');
  const DWORD length =
      GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (length == 0 || length >= buffer.size()) {
    return base::Error(describe_windows_error(GetLastError()));
  }
  return utf16_to_utf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(buffer.data()), length));
}

std::uint64_t process_id() {
  return GetCurrentProcessId();
}

PathKind path_kind(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(to_wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return PathKind::kNothing;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::kFolder : PathKind::kOther;
}

bool same_file(const std::string& a, const std::string& b) {
  struct Identity {
    DWORD volume = 0, high = 0, low = 0;
    bool operator==(const Identity&) const = default;
  };
  const auto identity = [](const std::string& path) -> std::optional<Identity> {
    // No access asked: only the identity is read. BACKUP_SEMANTICS lets a
    // folder be opened too.
    const HANDLE file = CreateFileW(to_wide(path).c_str(), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL read = GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    if (!read) {
      return std::nullopt;
    }
    return Identity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  };
  const auto first = identity(a);
  return first && first == identity(b);
}

base::Result<void> rename_replacing(const std::string& from, const std::string& to) {
  // WRITE_THROUGH: the rename is on disk when the call returns, as the
  // POSIX branch's callers get by syncing the folder.
  if (!MoveFileExW(to_wide(from).c_str(), to_wide(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return base::Error(describe_windows_error(GetLastError()));
  }
  return {};
}

base::Result<void> random_bytes(std::span<unsigned char> bytes) {
  while (!bytes.empty()) {
    const auto part = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1U << 20));
    if (BCryptGenRandom(nullptr, bytes.data(), part, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
      return base::Error("the system's random generator failed");
    }
    bytes = bytes.subspan(part);
  }
  return {};
}

base::Result<void*> load_library(const std::string& name) {
  HMODULE library = LoadLibraryExW(to_wide(name).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == nullptr) {
    return base::Error("cannot load " + name + ": " + describe_windows_error(GetLastError()));
  }
  return reinterpret_cast<void*>(library);
}

base::Result<void*> library_symbol(void* library, const char* symbol) {
  FARPROC address = GetProcAddress(static_cast<HMODULE>(library), symbol);
  if (address == nullptr) {
    return base::Error(std::string(symbol) + " not found");
  }
  return reinterpret_cast<void*>(address);
}

namespace {

base::Error last_error() {
  return base::Error(describe_windows_error(GetLastError()));
}

HANDLE as_handle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

std::intptr_t no_handle() {
  return reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
}

// Which file a handle is open on: the volume and the file's index on it,
// what st_dev and st_ino are on POSIX.
std::optional<FileIdentity> handle_identity(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) {
    return std::nullopt;
  }
  return FileIdentity{std::uint64_t{info.dwVolumeSerialNumber},
                      (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

// The process token's user and its default owner of new objects (the
// administrators' group for an elevated administrator), each as the bytes of
// its SID; empty when the token cannot be read.
std::vector<std::vector<BYTE>> own_sids() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return {};
  }
  std::vector<std::vector<BYTE>> sids;
  for (const auto kind : {TokenUser, TokenOwner}) {
    DWORD size = 0;
    GetTokenInformation(token, kind, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size == 0 || !GetTokenInformation(token, kind, buffer.data(), size, &size)) {
      continue;
    }
    // Both records begin with the SID pointer.
    PSID sid = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                 : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
    const auto* bytes = static_cast<const BYTE*>(sid);
    sids.emplace_back(bytes, bytes + GetLengthSid(sid));
  }
  CloseHandle(token);
  return sids;
}

// A security descriptor whose access list, not inherited from the folder,
// lets `sid` alone open the file. Free with LocalFree; null on failure.
PSECURITY_DESCRIPTOR owner_only_descriptor(const std::vector<BYTE>& sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(const_cast<BYTE*>(sid.data()), &text)) {
    return nullptr;
  }
  const std::wstring sddl = std::wstring(L"D:P(A;;FA;;;") + text + L")";
  LocalFree(text);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return nullptr;
  }
  return descriptor;
}


}  // namespace

bool runs_with_elevated_privileges() {
  return false;
}

// Whether the access list of `path` lets anyone but its owner and the
// system's own accounts change, rename or delete it, or add names beside
// it: what the group and other write bits say on POSIX. An access list that
// cannot be read is counted as such, since nothing can be vouched for then.
bool others_allowed(PSID owner, PACL access, ACCESS_MASK rights);

bool writable_by_others(const std::wstring& path) {
  PSID owner = nullptr;
  PACL access = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                            nullptr, &access, nullptr, &descriptor) != ERROR_SUCCESS) {
    return true;
  }
  constexpr ACCESS_MASK kChanges = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD |
                                   DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                   GENERIC_ALL;
  const bool others = others_allowed(owner, access, kChanges);
  LocalFree(descriptor);
  return others;
}

// Whether `access` grants any of `rights` to anyone but `owner` and the
// system's own accounts.
bool others_allowed(PSID owner, PACL access, ACCESS_MASK rights) {
  const auto trusted = [owner](PSID sid) {
    if (owner != nullptr && EqualSid(sid, owner)) {
      return true;
    }
    for (const auto kind : {WinLocalSystemSid, WinBuiltinAdministratorsSid,
                            WinCreatorOwnerRightsSid}) {
      if (IsWellKnownSid(sid, kind)) {
        return true;
      }
    }
    // TrustedInstaller, the owner of the system's own files.
    static constexpr std::array<DWORD, 5> kInstaller{956008885, 3418522649, 1831038044,
                                                     1853292631, 2271478464};
    const SID_IDENTIFIER_AUTHORITY* authority = GetSidIdentifierAuthority(sid);
    if (*GetSidSubAuthorityCount(sid) != 6 || authority->Value[5] != 5 ||
        *GetSidSubAuthority(sid, 0) != SECURITY_SERVICE_ID_BASE_RID) {
      return false;
    }
    for (DWORD i = 0; i < kInstaller.size(); ++i) {
      if (*GetSidSubAuthority(sid, i + 1) != kInstaller[i]) {
        return false;
      }
    }
    return true;
  };
  // No access list at all lets everyone do everything.
  bool others = access == nullptr;
  for (DWORD i = 0; !others && i < access->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(access, i, &entry)) {
      others = true;
      break;
    }
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    others = (allowed->Mask & rights) != 0 && !trusted(&allowed->SidStart);
  }
  return others;
}

base::Result<FileStatus> file_status(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  FileStatus status;
  if (!GetFileAttributesExW(to_wide(path).c_str(), GetFileExInfoStandard, &data)) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return status;
    }
    return base::Error(describe_windows_error(code));
  }
  status.exists = true;
  // A symbolic link or junction is a reparse point, described by itself as
  // lstat describes a link.
  status.is_regular =
      (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  if (writable_by_others(to_wide(path))) {
    status.mode = 0022;
  }
  return status;
}

base::Result<void> set_permissions(const std::string&, std::uint32_t) {
  return {};  // rights come from the folder's access list
}

base::Result<void> hard_link(const std::string& from, const std::string& to) {
  if (!CreateHardLinkW(to_wide(to).c_str(), to_wide(from).c_str(), nullptr)) {
    return last_error();
  }
  return {};
}

base::Result<void> remove_file(const std::string& path) {
  if (!DeleteFileW(to_wide(path).c_str())) {
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
      return base::Error(describe_windows_error(code));
    }
  }
  return {};
}

base::Result<void> sync_directory(const std::string&) {
  // Renames are made with MOVEFILE_WRITE_THROUGH, which returns once the
  // rename is on disk; a folder has no handle to flush.
  return {};
}

std::vector<std::string> list_directory(const std::string& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(to_wide(folder + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    return names;
  }
  do {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") {
      names.push_back(utf16_to_utf8(
          std::u16string_view(reinterpret_cast<const char16_t*>(name.data()), name.size())));
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

base::Result<std::optional<FileIdentity>> file_identity(const std::string& path) {
  // No access asked: only the identity is read, whatever the sharing of
  // other handles. A link is described by itself.
  HANDLE there = CreateFileW(to_wide(path).c_str(), 0,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (there == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return std::optional<FileIdentity>();
    }
    return base::Error(describe_windows_error(code));
  }
  const auto identity = handle_identity(there);
  const DWORD code = GetLastError();
  CloseHandle(there);
  if (!identity) {
    return base::Error(describe_windows_error(code));
  }
  return identity;
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : handle_(std::exchange(other.handle_, no_handle())) {}

FolderLock::~FolderLock() {
  if (as_handle(handle_) != INVALID_HANDLE_VALUE) {
    CloseHandle(as_handle(handle_));  // releases the lock
  }
}

base::Result<std::optional<FolderLock>> try_lock_folder(const std::string& folder) {
  // A folder cannot be locked on Windows, and one that others may read may be
  // opened and locked by them: a lock file that only its owner may open
  // stands for it. It stays, since removing it would let a later process lock
  // a new file while an earlier one still holds the removed one. Its lock
  // belongs to the handle, so two locks in one process exclude each other as
  // two processes do. A link planted at the name is opened as itself.
  const std::string path = folder + "\\" + std::string(kFolderLockName);
  const auto fail = [&path](const base::Error& error) {
    return base::Error(path + ": " + error.message);
  };
  const auto mine = own_sids();
  if (mine.empty()) {
    return fail(last_error());
  }
  PSECURITY_DESCRIPTOR owner_only = owner_only_descriptor(mine.front());
  if (owner_only == nullptr) {
    return fail(last_error());
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, owner_only, FALSE};
  HANDLE file = CreateFileW(to_wide(path).c_str(), GENERIC_READ | READ_CONTROL | WRITE_DAC,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const base::Error error = last_error();
    LocalFree(owner_only);
    return fail(error);
  }
  FolderLock lock(reinterpret_cast<std::intptr_t>(file));
  BY_HANDLE_FILE_INFORMATION info{};
  PSID owner = nullptr;
  PACL access = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  bool refused = !GetFileInformationByHandle(file, &info) ||
                 (info.dwFileAttributes &
                  (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
                 GetSecurityInfo(file, SE_FILE_OBJECT,
                                 OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                 nullptr, &access, nullptr, &descriptor) != ERROR_SUCCESS;
  refused = refused || std::none_of(mine.begin(), mine.end(), [owner](const auto& sid) {
              return EqualSid(owner, const_cast<BYTE*>(sid.data()));
            });
  // Left open to others by an earlier build or by hand: private from now
  // on. A handle opened before stays usable; it is given up with its
  // process.
  constexpr ACCESS_MASK kAnyOpen = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA |
                                   GENERIC_READ | GENERIC_WRITE | GENERIC_ALL | WRITE_DAC |
                                   WRITE_OWNER;
  if (!refused && others_allowed(owner, access, kAnyOpen)) {
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL private_list = nullptr;
    refused = !GetSecurityDescriptorDacl(owner_only, &present, &private_list, &defaulted) ||
              SetSecurityInfo(file, SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, private_list, nullptr) != ERROR_SUCCESS;
  }
  if (descriptor != nullptr) {
    LocalFree(descriptor);
  }
  LocalFree(owner_only);
  if (refused) {
    return base::Error(path + " is not a regular file of this user");
  }
  OVERLAPPED whole_file{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                  &whole_file)) {
    const DWORD code = GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
      return std::optional<FolderLock>();
    }
    return fail(base::Error(describe_windows_error(code)));
  }
  return std::optional<FolderLock>(std::move(lock));
}

base::Result<void> remove_unless_in_use(const std::string& path) {
  // A NewFile keeps its handle open, without delete sharing, until it is
  // finished: Windows refuses to delete it until then.
  if (!DeleteFileW(to_wide(path).c_str())) {
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND &&
        code != ERROR_SHARING_VIOLATION) {
      return base::Error(describe_windows_error(code));
    }
  }
  return {};
}

base::Result<CreatedFile> create_exclusive(const std::string& folder, std::string_view prefix,
                                     std::string_view suffix, const ExclusiveCreate& how) {
  DWORD access = GENERIC_WRITE | (how.read ? GENERIC_READ : 0);
  // Others may read while it is written; a locked file may not be written,
  // renamed or deleted by them meanwhile.
  DWORD share = how.lock ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_DELETE;
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  if (how.unnamed) {
    access |= DELETE;
    share = FILE_SHARE_DELETE;
    flags |= FILE_FLAG_DELETE_ON_CLOSE;
  }
  const bool joined = folder.empty() || folder.back() == '\\' || folder.back() == '/' ||
                      folder.back() == ':';
  for (int attempt = 0; attempt < detail::kCreateAttempts; ++attempt) {
    QM_TRY_ASSIGN(const std::string random_part, detail::random_name_part());
    CreatedFile created;
    created.name = std::string(prefix) + random_part + std::string(suffix);
    created.path = joined ? folder + created.name : folder + "\\" + created.name;
    // CREATE_NEW opens nothing already at the name, a link included. With
    // no security attributes the handle is not inherited.
    HANDLE file = CreateFileW(to_wide(created.path).c_str(), access, share, nullptr, CREATE_NEW,
                              flags, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      created.handle = reinterpret_cast<std::intptr_t>(file);
      return created;
    }
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
      return base::Error(describe_windows_error(code));
    }
  }
  return base::Error("no free name for a new file in " + folder);
}

NewFile::NewFile(NewFile&& other) noexcept
    : handle_(std::exchange(other.handle_, no_handle())),
      path_(std::move(other.path_)),
      identity_(other.identity_) {}

NewFile::~NewFile() {
  if (as_handle(handle_) != INVALID_HANDLE_VALUE) {
    CloseHandle(as_handle(handle_));
  }
}

base::Result<void> NewFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
    DWORD written = 0;
    if (!WriteFile(as_handle(handle_), bytes.data(), chunk, &written, nullptr)) {
      return last_error();
    }
    bytes.remove_prefix(written);
  }
  return {};
}

base::Result<void> NewFile::finish(std::uint32_t) {
  // FlushFileBuffers is Windows' fsync.
  const auto identity = handle_identity(as_handle(handle_));
  if (!identity || !FlushFileBuffers(as_handle(handle_))) {
    return last_error();
  }
  identity_ = *identity;
  // Closed now: Windows renames no file that is open without delete
  // sharing. is_at() compares the identity taken here instead.
  CloseHandle(as_handle(handle_));
  handle_ = no_handle();
  return {};
}

base::Result<void> NewFile::sync() {
  if (!FlushFileBuffers(as_handle(handle_))) {
    return last_error();
  }
  return {};
}

FileIdentity NewFile::identity() const {
  return identity_;
}

bool NewFile::is_at(const std::string& path) const {
  if (as_handle(handle_) != INVALID_HANDLE_VALUE) {
    return false;  // not finished: never moved anywhere
  }
  const auto there = file_identity(path);
  return there && *there && **there == identity_;
}

// ---------------------------------------------------------------------------
// Open files, as descriptors of the C runtime over Win32 handles.

using detail::errno_error;
using detail::errno_of;
using detail::errno_result;

namespace {

// The common failures in the C runtime's words, which are the POSIX hosts'
// words too: the same failure reads the same on every host.
base::Error windows_error(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return errno_error(ENOENT);
    case ERROR_ACCESS_DENIED:
      return errno_error(EACCES);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return errno_error(ENOSPC);
    default:
      return base::Error(describe_windows_error(code));
  }
}

// The C runtime reads and writes at most this much at once.
constexpr std::size_t kMostAtOnce = std::size_t{1} << 30;

HANDLE os_handle(int fd) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

bool same_file(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x{};
  BY_HANDLE_FILE_INFORMATION y{};
  return GetFileInformationByHandle(a, &x) != 0 && GetFileInformationByHandle(b, &y) != 0 &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
         x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
}

// Which standard descriptor (1 or 2) is the file open as `handle`; 0 for
// neither.
int standard_descriptor_of(HANDLE handle) {
  for (const int fd : {1, 2}) {
    const HANDLE standard = os_handle(fd);
    if (standard != INVALID_HANDLE_VALUE && GetFileType(standard) == FILE_TYPE_DISK &&
        same_file(handle, standard)) {
      return fd;
    }
  }
  return 0;
}

// Splits `path` into its folder, separator included (empty for the working
// folder, "C:" for a drive's), and its last component.
bool split_path(const std::string& path, std::string& folder, std::string& base) {
  auto cut = path.find_last_of("/\\");
  if (cut == std::string::npos && path.size() >= 2 && path[1] == ':') {
    cut = 1;
  }
  folder = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  base = cut == std::string::npos ? path : path.substr(cut + 1);
  return !base.empty() && base != "." && base != "..";
}

}  // namespace

// ---------------------------------------------------------------------------
// Other programs, run with a pipe from their standard output.

namespace {

// One argument on a command line, quoted so that the C runtime's parser of
// the program started reads it back unchanged: backslashes are literal
// except before a quote, where they and the quote are escaped.
void append_argument(std::wstring& line, const std::wstring& argument) {
  if (!line.empty()) {
    line += L' ';
  }
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

bool is_absolute_folder(const std::wstring& folder) {
  return (folder.size() >= 3 && folder[1] == L':' && (folder[2] == L'\\' || folder[2] == L'/')) ||
         (folder.size() >= 2 && (folder[0] == L'\\' || folder[0] == L'/') &&
          (folder[1] == L'\\' || folder[1] == L'/'));
}

// The program `name` (".exe" added when it has no extension) in the absolute
// folders of PATH, in order. CreateProcess's own search would look in the
// program's folder and the current folder first, where a recording's folder
// could hold a program of that name; relative PATH entries would do the same.
std::optional<std::wstring> find_on_path(const std::wstring& name) {
  std::wstring file = name;
  if (file.find(L'.') == std::wstring::npos) {
    file += L".exe";
  }
  const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (size == 0) {
    return std::nullopt;
  }
  std::wstring path(size, L'\0');
  path.resize(GetEnvironmentVariableW(L"PATH", path.data(), size));
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) {
      end = path.size();
    }
    std::wstring folder = path.substr(start, end - start);
    start = end + 1;
    folder.erase(std::remove(folder.begin(), folder.end(), L'"'), folder.end());
    if (!is_absolute_folder(folder)) {
      continue;
    }
    if (folder.back() != L'\\' && folder.back() != L'/') {
      folder += L'\\';
    }
    const std::wstring candidate = folder + file;
    const DWORD attributes = GetFileAttributesW(candidate.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// A handle the child inherits, on the null device.
HANDLE open_null_device(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

base::Result<ChildOutput> ChildOutput::start(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    return base::Error("no program to run");
  }
  const std::wstring name = to_wide(argv.front());
  std::wstring application;
  if (name.find_first_of(L"/\\:") != std::wstring::npos) {
    application = name;
  } else if (auto found = find_on_path(name)) {
    application = std::move(*found);
  } else {
    return errno_error(ENOENT);
  }
  std::wstring command_line;
  for (const auto& argument : argv) {
    append_argument(command_line, to_wide(argument));
  }

  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
    return last_error();
  }
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE input = open_null_device(GENERIC_READ);
  HANDLE errors = open_null_device(GENERIC_WRITE);
  const auto close_all = [&] {
    for (HANDLE handle : {write_end, input, errors}) {
      if (handle != INVALID_HANDLE_VALUE && handle != nullptr) {
        CloseHandle(handle);
      }
    }
  };
  if (input == INVALID_HANDLE_VALUE || errors == INVALID_HANDLE_VALUE) {
    base::Error error = last_error();
    close_all();
    CloseHandle(read_end);
    return error;
  }

  // The child inherits these three handles and no other: an inheritable
  // handle of this process (another pipe's writing end) held open in a child
  // would keep that pipe from ever ending.
  std::array<HANDLE, 3> inherited = {input, write_end, errors};
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<unsigned char> list_memory(list_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &list_size)) {
    base::Error error = last_error();
    close_all();
    CloseHandle(read_end);
    return error;
  }
  const bool listed =
      UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                sizeof(HANDLE) * inherited.size(), nullptr, nullptr) != 0;
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input;
  startup.StartupInfo.hStdOutput = write_end;
  startup.StartupInfo.hStdError = errors;
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION process{};
  const BOOL started =
      listed && CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                               EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW |
                                   CREATE_UNICODE_ENVIRONMENT,
                               nullptr, nullptr, &startup.StartupInfo, &process);
  const DWORD start_error = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  close_all();
  if (!started) {
    CloseHandle(read_end);
    return windows_error(start_error);
  }
  CloseHandle(process.hThread);
  const int pipe = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(read_end), _O_RDONLY | _O_BINARY);
  if (pipe < 0) {
    CloseHandle(read_end);
    TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hProcess);
    return base::Error("the pipe from the program could not be opened");
  }
  return ChildOutput(pipe, static_cast<long long>(reinterpret_cast<std::intptr_t>(process.hProcess)));
}

base::Result<std::size_t> ChildOutput::read_some(void* buffer, std::size_t size) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, kMostAtOnce));
  if (ReadFile(os_handle(pipe_), buffer, want, &got, nullptr)) {
    return static_cast<std::size_t>(got);
  }
  const DWORD code = GetLastError();
  // The program has ended and closed its end: the end of its output.
  if (code == ERROR_BROKEN_PIPE) {
    return std::size_t{0};
  }
  return windows_error(code);
}

base::Result<int> ChildOutput::wait() {
  if (pipe_ >= 0) {
    ::_close(pipe_);
    pipe_ = -1;
  }
  if (process_ < 0) {
    return base::Error("no program is running");
  }
  HANDLE process = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(process_));
  process_ = -1;
  DWORD status = 0;
  const bool done = WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0 &&
                    GetExitCodeProcess(process, &status);
  const DWORD code = GetLastError();
  CloseHandle(process);
  if (!done) {
    return windows_error(code);
  }
  return static_cast<int>(status);
}

base::Result<int> open_for_reading(const std::string& path) {
  int handle = -1;
  const std::wstring wide = to_wide(path);
  if (::_wsopen_s(&handle, wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, 0) !=
      0) {
    // Windows refuses a folder as "access denied"; said as on POSIX hosts.
    if (errno == EACCES && path_kind(path) == PathKind::kFolder) {
      errno = EISDIR;
    }
    return errno_error(errno);
  }
  return handle;
}

base::Result<std::size_t> read_some(int fd, void* buffer, std::size_t size) {
  const auto chunk = static_cast<unsigned>(std::min(size, kMostAtOnce));
  return errno_result<std::size_t>(::_read(fd, buffer, chunk));
}

// The C runtime has no pread: ReadFile takes the offset in its OVERLAPPED
// record, on a handle opened for synchronous reads.
base::Result<std::size_t> read_at(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
  const HANDLE file = os_handle(fd);
  if (file == INVALID_HANDLE_VALUE) {
    return errno_error(EBADF);
  }
  const auto chunk = static_cast<DWORD>(std::min(size, kMostAtOnce));
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFU);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (::ReadFile(file, buffer, chunk, &got, &at) == 0) {
    if (::GetLastError() == ERROR_HANDLE_EOF) {
      return std::size_t{0};
    }
    return errno_error(EIO);
  }
  return static_cast<std::size_t>(got);
}

int write_all(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const auto piece = static_cast<unsigned>(std::min(bytes.size() - written, kMostAtOnce));
    const int n = ::_write(fd, bytes.data() + written, piece);
    if (n < 0) {
      return errno;
    }
    if (n == 0) {
      return EIO;
    }
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

base::Result<void> seek_to(int fd, std::uint64_t offset) {
  QM_TRY(errno_result<long long>(::_lseeki64(fd, static_cast<long long>(offset), SEEK_SET)));
  return {};
}

base::Result<std::uint64_t> file_position(int fd) {
  return errno_result<std::uint64_t>(::_telli64(fd));
}


int close_file(int fd) { return errno_of(::_close(fd)); }

base::Result<int> duplicate_descriptor(int fd) { return errno_result<int>(::_dup(fd)); }

std::optional<OpenFileStatus> open_file_status(int fd) {
  struct _stat64 info {};
  if (::_fstat64(fd, &info) != 0) {
    return std::nullopt;
  }
  const bool regular = (info.st_mode & _S_IFMT) == _S_IFREG;
  return OpenFileStatus{regular, (info.st_mode & _S_IFMT) == _S_IFDIR,
                        regular ? static_cast<std::uint64_t>(info.st_size) : 0};
}

// The file is deleted by the system when its last handle closes. Appends
// go to the end whatever a read moved the file position to.
base::Result<int> create_unnamed_temporary() {
  const std::string folder = detail::setting_or("TEMP", ".");
  ExclusiveCreate how;
  how.read = true;
  how.unnamed = true;
  QM_TRY_ASSIGN(const CreatedFile created, create_exclusive(folder, "quillmere-", ".tmp", how));
  const int descriptor = ::_open_osfhandle(created.handle, _O_RDWR | _O_APPEND | _O_BINARY);
  if (descriptor < 0) {
    const int error_number = errno;
    CloseHandle(as_handle(created.handle));
    return errno_error(error_number);
  }
  return descriptor;
}

// A character device is not necessarily a console (NUL is one too), so the
// console is recognised by its mode.
bool is_terminal(int fd) {
  return is_console(os_handle(fd));
}

bool is_text_console(int fd) {
  return is_console(os_handle(fd));
}

// A console takes text in its own code page, not UTF-8: it is given UTF-16
// through WriteConsoleW.
int write_console_text(int fd, std::string_view text) {
  const std::wstring wide = to_wide(text);
  const HANDLE console = os_handle(fd);
  std::size_t done = 0;
  while (done < wide.size()) {
    DWORD written = 0;
    const auto piece = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 16384));
    if (WriteConsoleW(console, wide.data() + done, piece, &written, nullptr) == 0 ||
        written == 0) {
      return EIO;
    }
    done += written;
  }
  return 0;
}

std::uint64_t copy_by_kernel(int, std::uint64_t, std::uint64_t, int, int&) {
  return 0;
}

// ---------------------------------------------------------------------------
// Files written through a temporary beside them.

namespace {

// Temporary files not yet renamed into place, for the console's control
// handler (Ctrl+C, Ctrl+Break, the window closed), which runs on a thread of
// its own. The files are opened with FILE_SHARE_DELETE, so deleting one that
// is still open works: it goes when the ending process closes its handle.
// This is the layer's one piece of global state: the handler can reach
// nothing else.
constexpr std::size_t kTemporarySlots = 16;

std::mutex g_temporaries_mutex;
std::array<std::wstring, kTemporarySlots> g_temporaries;
std::once_flag g_handlers_installed;

BOOL WINAPI remove_temporaries(DWORD) {
  const std::lock_guard lock(g_temporaries_mutex);
  for (const auto& path : g_temporaries) {
    if (!path.empty()) {
      DeleteFileW(path.c_str());
    }
  }
  // Not handled: the default handler then ends the process as it would have.
  return FALSE;
}

int register_temporary(const std::wstring& path) {
  std::call_once(g_handlers_installed, [] { SetConsoleCtrlHandler(remove_temporaries, TRUE); });
  const std::lock_guard lock(g_temporaries_mutex);
  for (std::size_t i = 0; i < kTemporarySlots; ++i) {
    if (g_temporaries[i].empty()) {
      g_temporaries[i] = path;
      return static_cast<int>(i);
    }
  }
  return -1;
}

void unregister_temporary(int slot) {
  if (slot < 0) {
    return;
  }
  const std::lock_guard lock(g_temporaries_mutex);
  g_temporaries[static_cast<std::size_t>(slot)].clear();
}

}  // namespace

base::Result<WriteTarget> examine_write_target(const std::string& path) {
  std::string folder;
  std::string base;
  if (!split_path(path, folder, base)) {
    return WriteTarget{};  // in place
  }
  WriteTarget how;
  // Only a plain file on a disk is replaced through a temporary: devices
  // (NUL, CON), folders, links and read-only files are opened as given, so
  // that they keep what they are and a refusal comes from the system.
  const HANDLE existing = CreateFileW(
      to_wide(path).c_str(), FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (existing == INVALID_HANDLE_VALUE) {
    how.through_temporary = GetLastError() == ERROR_FILE_NOT_FOUND;
    return how;
  }
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(existing, FileBasicInfo, &basic, sizeof basic) != 0 &&
      (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(existing);
    return errno_error(EISDIR);
  }
  constexpr DWORD kKeptInPlace = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY |
                                 FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_HIDDEN |
                                 FILE_ATTRIBUTE_SYSTEM;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool on_disk =
      GetFileType(existing) == FILE_TYPE_DISK && GetFileInformationByHandle(existing, &info) != 0;
  // Windows refuses to open a read-only file for writing, administrators
  // included. Said here too, so that the answer is the same on every file
  // system (Wine's maps the flag to Unix mode bits, which root passes).
  if (on_disk && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    CloseHandle(existing);
    return windows_error(ERROR_ACCESS_DENIED);
  }
  const bool plain = on_disk && (info.dwFileAttributes & kKeptInPlace) == 0 &&
                     info.nNumberOfLinks == 1 && standard_descriptor_of(existing) == 0;
  CloseHandle(existing);
  how.through_temporary = plain;
  how.replaces = plain;
  return how;
}

base::Result<OpenedInPlace> open_in_place(const std::string& path) {
  // Not truncated yet: the target may turn out to be this process's own
  // standard output or error, which is written through its stream and
  // never emptied.
  const HANDLE opened =
      CreateFileW(to_wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (opened == INVALID_HANDLE_VALUE) {
    return windows_error(GetLastError());
  }
  OpenedInPlace result;
  if (const int standard_fd = standard_descriptor_of(opened)) {
    CloseHandle(opened);
    result.standard = standard_fd;
    return result;
  }
  if (GetFileType(opened) == FILE_TYPE_DISK && SetEndOfFile(opened) == 0) {
    const DWORD code = GetLastError();
    CloseHandle(opened);
    return windows_error(code);
  }
  const int descriptor =
      ::_open_osfhandle(reinterpret_cast<intptr_t>(opened), _O_WRONLY | _O_BINARY);
  if (descriptor < 0) {
    const int error_number = errno;
    CloseHandle(opened);
    return errno_error(error_number);
  }
  result.fd = descriptor;
  return result;
}

// Windows files take their rights from the folder, so there are no
// permission bits to carry over.
std::optional<TemporaryBeside> TemporaryBeside::create(const std::string& target,
                                                       const WriteTarget& how,
                                                       std::optional<std::uint32_t>) {
  std::string folder;
  std::string base;
  if (!split_path(target, folder, base)) {
    return std::nullopt;
  }
  auto file = create_exclusive(folder, ".qm", ".tmp", ExclusiveCreate{});
  if (!file) {
    return std::nullopt;
  }
  const std::string& candidate = file->path;
  const int descriptor = ::_open_osfhandle(file->handle, _O_WRONLY | _O_BINARY);
  if (descriptor < 0) {
    CloseHandle(as_handle(file->handle));
    DeleteFileW(to_wide(candidate).c_str());
    return std::nullopt;
  }
  TemporaryBeside temporary;
  temporary.fd_ = descriptor;
  temporary.target_ = target;
  temporary.name_ = candidate;
  temporary.slot_ = register_temporary(to_wide(candidate));
  temporary.replaces_ = how.replaces;
  return temporary;
}

TemporaryBeside::~TemporaryBeside() {
  discard();
}

void TemporaryBeside::discard() {
  if (!name_.empty()) {
    DeleteFileW(to_wide(name_).c_str());
    unregister_temporary(slot_);
    slot_ = -1;
    name_.clear();
  }
}

base::Result<void> TemporaryBeside::put_in_place() {
  // A name that held nothing when the run began is not replaced if something
  // appeared there since. WRITE_THROUGH: the file is under its name on disk
  // when the call returns.
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replaces_ ? MOVEFILE_REPLACE_EXISTING : 0);
  if (MoveFileExW(to_wide(name_).c_str(), to_wide(target_).c_str(), flags) == 0) {
    return windows_error(GetLastError());
  }
  unregister_temporary(slot_);
  slot_ = -1;
  name_.clear();
  return {};
}

}  // namespace platform
