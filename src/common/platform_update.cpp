#include "common/platform_update.hpp"

#include <cerrno>
#include <utility>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_io.hpp"
#endif

#include "common/platform.hpp"

namespace common {

#ifdef _WIN32

namespace {

Error last_error() {
  return Error(describe_windows_error(GetLastError()));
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

// A name only the system's random generator could guess.
std::string random_name_part() {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[12];
  if (BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    return {};
  }
  std::string part;
  for (const unsigned char byte : bytes) {
    part += kLetters[byte % (sizeof kLetters - 1)];
  }
  return part;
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

Result<FileStatus> file_status(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  FileStatus status;
  if (!GetFileAttributesExW(to_wide(path).c_str(), GetFileExInfoStandard, &data)) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return status;
    }
    return Error(describe_windows_error(code));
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

Result<void> set_permissions(const std::string&, std::uint32_t) {
  return {};  // rights come from the folder's access list
}

Result<void> hard_link(const std::string& from, const std::string& to) {
  if (!CreateHardLinkW(to_wide(to).c_str(), to_wide(from).c_str(), nullptr)) {
    return last_error();
  }
  return {};
}

Result<void> remove_file(const std::string& path) {
  if (!DeleteFileW(to_wide(path).c_str())) {
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
      return Error(describe_windows_error(code));
    }
  }
  return {};
}

Result<void> sync_directory(const std::string&) {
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

Result<std::optional<FileIdentity>> file_identity(const std::string& path) {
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
    return Error(describe_windows_error(code));
  }
  const auto identity = handle_identity(there);
  const DWORD code = GetLastError();
  CloseHandle(there);
  if (!identity) {
    return Error(describe_windows_error(code));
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

Result<std::optional<FolderLock>> try_lock_folder(const std::string& folder) {
  // A folder cannot be locked on Windows, and one that others may read may be
  // opened and locked by them: a lock file that only its owner may open
  // stands for it. It stays, since removing it would let a later process lock
  // a new file while an earlier one still holds the removed one. Its lock
  // belongs to the handle, so two locks in one process exclude each other as
  // two processes do. A link planted at the name is opened as itself.
  const std::string path = folder + "\\" + std::string(kFolderLockName);
  const auto fail = [&path](const Error& error) { return Error(path + ": " + error.message); };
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
    const Error error = last_error();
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
    return Error(path + " is not a regular file of this user");
  }
  OVERLAPPED whole_file{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                  &whole_file)) {
    const DWORD code = GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
      return std::optional<FolderLock>();
    }
    return fail(Error(describe_windows_error(code)));
  }
  return std::optional<FolderLock>(std::move(lock));
}

Result<void> remove_unless_in_use(const std::string& path) {
  // A NewFile keeps its handle open, without delete sharing, until it is
  // finished: Windows refuses to delete it until then.
  if (!DeleteFileW(to_wide(path).c_str())) {
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND &&
        code != ERROR_SHARING_VIOLATION) {
      return Error(describe_windows_error(code));
    }
  }
  return {};
}

Result<NewFile> NewFile::create(const std::string& folder, std::string_view prefix,
                                std::string_view suffix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string random = random_name_part();
    if (random.empty()) {
      return Error("the system's random generator failed");
    }
    std::string path = folder + "\\" + std::string(prefix) + random + std::string(suffix);
    // CREATE_NEW opens nothing already at the name, a link included. Others
    // may read while it is written, not write.
    HANDLE file = CreateFileW(to_wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      return NewFile(reinterpret_cast<std::intptr_t>(file), std::move(path));
    }
    if (GetLastError() != ERROR_FILE_EXISTS) {
      return last_error();
    }
  }
  return Error("no free staging name");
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

Result<void> NewFile::write(std::string_view bytes) {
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

Result<void> NewFile::finish(std::uint32_t) {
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

Result<void> NewFile::sync() {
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

#else

namespace {

Error os_error(int error_number) {
  return Error(describe_os_error(error_number));
}

FileIdentity identity_of(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace


bool runs_with_elevated_privileges() {
  return ::getauxval(AT_SECURE) != 0;
}

Result<FileStatus> file_status(const std::string& path) {
  struct stat info {};
  FileStatus status;
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      return status;
    }
    return os_error(errno);
  }
  status.exists = true;
  status.is_regular = S_ISREG(info.st_mode);
  status.mode = static_cast<std::uint32_t>(info.st_mode & 07777);
  return status;
}

Result<void> set_permissions(const std::string& path, std::uint32_t mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return os_error(errno);
  }
  return {};
}

Result<void> hard_link(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) {
    return os_error(errno);
  }
  return {};
}

Result<void> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return os_error(errno);
  }
  return {};
}

Result<void> sync_directory(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return os_error(errno);
  }
  const int synced = ::fsync(fd);
  const int error_number = errno;
  ::close(fd);
  if (synced != 0) {
    return os_error(error_number);
  }
  return {};
}

std::vector<std::string> list_directory(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  ::closedir(dir);
  return names;
}

Result<std::optional<FileIdentity>> file_identity(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      return std::optional<FileIdentity>();
    }
    return os_error(errno);
  }
  return std::optional<FileIdentity>(identity_of(info));
}

FolderLock::FolderLock(FolderLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FolderLock::~FolderLock() {
  if (handle_ >= 0) {
    ::close(static_cast<int>(handle_));  // releases the lock
  }
}

Result<std::optional<FolderLock>> try_lock_folder(const std::string& folder) {
  // Not the folder itself: anyone who may read a folder may open it and hold
  // a lock on it for as long as they like. No link is followed and nothing
  // but a regular file is kept open (O_NONBLOCK: opening a FIFO planted there
  // does not wait for a writer). flock belongs to the open file description:
  // two opens in one process exclude each other as two processes do.
  const std::string path = folder + "/" + std::string(kFolderLockName);
  const int fd = ::open(path.c_str(),
                        O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Error(path + ": " + describe_os_error(errno));
  }
  FolderLock lock(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return Error(path + ": " + describe_os_error(errno));
  }
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    return Error(path + " is not a regular file of this user");
  }
  // Left open to others by someone or something else: private from now on.
  // A descriptor opened before stays usable; it is given up with its process.
  if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
    return Error(path + ": " + describe_os_error(errno));
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return std::optional<FolderLock>();
    }
    if (errno != EINTR) {
      return Error(path + ": " + describe_os_error(errno));
    }
  }
  return std::optional<FolderLock>(std::move(lock));
}

Result<void> remove_unless_in_use(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // A link at the name (ELOOP) is no file of an update in progress.
    return errno == ELOOP ? remove_file(path) : (errno == ENOENT ? Result<void>() : os_error(errno));
  }
  Result<void> removed;
  // A NewFile holds its lock from creation to destruction.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    removed = remove_file(path);
  } else if (errno != EWOULDBLOCK) {
    removed = os_error(errno);
  }
  ::close(fd);
  return removed;
}

Result<NewFile> NewFile::create(const std::string& folder, std::string_view prefix,
                                std::string_view suffix) {
  // mkostemps creates with O_EXCL and mode 0600: nothing already at the name,
  // a link included, is ever opened.
  std::string path = folder + "/" + std::string(prefix) + "XXXXXX" + std::string(suffix);
  const int fd = ::mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) {
    return os_error(errno);
  }
  NewFile file(fd, std::move(path));
  // Marks it as in use for remove_unless_in_use(), which another process's
  // clean-up may run while this file is being written.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error_number = errno;
    (void)remove_file(file.path());
    return os_error(error_number);
  }
  return file;
}

NewFile::NewFile(NewFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

NewFile::~NewFile() {
  if (handle_ >= 0) {
    ::close(static_cast<int>(handle_));
  }
}

Result<void> NewFile::write(std::string_view bytes) {
  if (const int error_number = write_all(static_cast<int>(handle_), bytes)) {
    return os_error(error_number);
  }
  return {};
}

Result<void> NewFile::sync() {
  if (::fsync(static_cast<int>(handle_)) != 0) {
    return os_error(errno);
  }
  return {};
}

FileIdentity NewFile::identity() const {
  struct stat info {};
  if (::fstat(static_cast<int>(handle_), &info) != 0) {
    return {};
  }
  return identity_of(info);
}

Result<void> NewFile::finish(std::uint32_t mode) {
  const int fd = static_cast<int>(handle_);
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0 || ::fsync(fd) != 0) {
    return os_error(errno);
  }
  return {};
}

bool NewFile::is_at(const std::string& path) const {
  struct stat mine {};
  struct stat there {};
  return ::fstat(static_cast<int>(handle_), &mine) == 0 && ::lstat(path.c_str(), &there) == 0 &&
         mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}

#endif

}  // namespace common
