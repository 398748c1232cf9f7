#include "platform/platform.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/file_io.hpp"
#include "common/utf8.hpp"
#include "platform/installer.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

TEST(Utf16ToUtf8, EncodesEveryUnitAndKeepsUnpairedSurrogatesInvalid) {
  const struct {
    std::u16string units;
    std::string bytes;
    bool valid;
  } cases[] = {
      {u"", "", true},
      {u"caf\u00E9", "caf\xC3\xA9", true},
      {u"\u20AC\uFFFF", "\xE2\x82\xAC\xEF\xBF\xBF", true},
      {u"\U0001F399", "\xF0\x9F\x8E\x99", true},  // a surrogate pair
      {u"a\xD800z", "a\xED\xA0\x80z", false},     // high surrogate, no low one
      {u"\xDC00", "\xED\xB0\x80", false},         // low surrogate alone
      {u"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80", false},  // reversed pair
      {std::u16string(1, u'\0'), std::string(1, '\0'), true},
  };
  for (const auto& c : cases) {
    const std::string got = platform::utf16_to_utf8(c.units);
    EXPECT_EQ(got, c.bytes);
    EXPECT_EQ(common::is_valid_utf8(got), c.valid) << got;
#ifdef _WIN32
    // The way back gives the same units, unpaired surrogates included.
    EXPECT_EQ(platform::to_wide(got),
              std::wstring(c.units.begin(), c.units.end()));
#endif
  }
}

TEST(PathFromUtf8, NamesFilesWithAnyCharacter) {
  testing_support::ScopedTempDir dir;
  const std::string name = "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x8E\x99.txt";
  const std::string path = platform::path_to_utf8(dir.path()) + "/" + name;
  ASSERT_TRUE(common::write_file_replacing(path, "bytes\n"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / platform::path_from_utf8(name)));
  EXPECT_EQ(platform::path_to_utf8(platform::path_from_utf8(path)), path);
  const auto read = common::read_file(path);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, "bytes\n");
  const std::string moved = platform::path_to_utf8(dir.path()) + "/\xE2\x9C\x93";
  ASSERT_TRUE(platform::rename_replacing(path, moved));
  EXPECT_EQ(*common::read_file(moved), "bytes\n");
}

// Null unsets the setting.
void set_time_zone(const char* value) {
#ifdef _WIN32
  _putenv_s("TZ", value != nullptr ? value : "");
#else
  if (value != nullptr) {
    setenv("TZ", value, 1);
  } else {
    unsetenv("TZ");
  }
#endif
}

TEST(LocalDateText, FollowsTheTimeZoneSettingAsItIsNow) {
  const char* saved = std::getenv("TZ");
  const std::optional<std::string> previous =
      saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
  // Offsets in the POSIX form both C libraries read. The instants sit beside
  // a midnight (UTC), so each offset moves the date; none needs a time zone
  // database, and none is before the epoch in any zone, which Windows'
  // runtime refuses.
  constexpr std::int64_t kNewYear1971 = 365 * 86400;
  const struct {
    const char* zone;
    std::int64_t instant;
    const char* date;
  } cases[] = {
      {"ZST0", kNewYear1971, "1971-01-01"},
      {"ZST0", kNewYear1971 - 1, "1970-12-31"},
      {"XST-5:30", kNewYear1971 - 5 * 3600, "1971-01-01"},
      {"XST-5:30", kNewYear1971 - 6 * 3600, "1970-12-31"},
      {"YST+3", kNewYear1971 + 2 * 3600, "1970-12-31"},
      {"YST+3", kNewYear1971 + 3 * 3600, "1971-01-01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.instant));
    set_time_zone(c.zone);
    EXPECT_EQ(platform::local_date_text(c.instant), std::optional<std::string>(c.date));
  }
  set_time_zone(previous ? previous->c_str() : nullptr);
}

// Requests larger than one system call delivers (256 bytes for getentropy,
// 32 MiB for getrandom) are filled to the end, and no two requests agree.
TEST(RandomBytes, FillsEveryByteOfAnyRequest) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{32}, std::size_t{257},
                                 std::size_t{40} << 20}) {
    SCOPED_TRACE(size);
    std::vector<unsigned char> first(size, 0);
    std::vector<unsigned char> second(size, 0);
    ASSERT_TRUE(platform::random_bytes(first));
    ASSERT_TRUE(platform::random_bytes(second));
    if (size >= 32) {
      EXPECT_NE(first, second);
      // The last 32 bytes are not the zeros they started as.
      EXPECT_NE(std::vector<unsigned char>(first.end() - 32, first.end()),
                std::vector<unsigned char>(32, 0));
    }
  }
  std::vector<unsigned char> none;
  EXPECT_TRUE(platform::random_bytes(none));
}

TEST(LoadLibrary, ReportsAMissingLibraryByName) {
  const auto loaded = platform::load_library("quillmere-missing-library-for-this-test");
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().message.find("quillmere-missing-library-for-this-test"),
            std::string::npos)
      << loaded.error().message;
}

#ifdef _WIN32
TEST(LoadLibrary, NeverLoadsFromTheWorkingFolder) {
  // A DLL planted in the working folder under a name System32 lacks must
  // not load; a real system library still does.
  testing_support::ScopedTempDir dir;
  const auto planted = dir.path() / "quillmere-planted.dll";
  std::filesystem::copy_file(std::filesystem::path(testing_support::executable()), planted);
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const auto loaded = platform::load_library("quillmere-planted.dll");
  std::filesystem::current_path(previous);
  EXPECT_FALSE(loaded);
  EXPECT_TRUE(platform::load_library("winhttp.dll"));
}

// The program's own folder, for the DLLs it needs that are not "known DLLs"
// (which Windows takes from System32 alone): a module planted beside the
// program under one of their names must never be loaded, neither as the
// program starts nor when it first calls into the DLL (the key of a file's
// reread checks comes from bcrypt's random numbers). Wine prefers its own
// builtin modules to files it finds; told (for this program's name) to take
// a file first, as Windows does for these names, it takes one beside the
// program unless the program asks for System32.
TEST(LoadLibrary, TheProgramNeverLoadsModulesFromItsOwnFolder) {
  const std::wstring kName = L"quillmere-planted-check.exe";
  const std::wstring kWineSettings = L"Software\\Wine\\AppDefaults\\" + kName;
  if (testing_support::under_wine()) {
    HKEY overrides = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (kWineSettings + L"\\DllOverrides").c_str(), 0,
                              nullptr, 0, KEY_SET_VALUE, nullptr, &overrides, nullptr),
              ERROR_SUCCESS);
    const std::wstring order = L"native,builtin";
    for (const wchar_t* name : {L"bcrypt", L"crypt32", L"mswsock"}) {
      RegSetValueExW(overrides, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(order.c_str()),
                     static_cast<DWORD>((order.size() + 1) * sizeof(wchar_t)));
    }
    RegCloseKey(overrides);
  }
  testing_support::ScopedTempDir dir;
  const auto program = dir.path() / kName;
  std::filesystem::copy_file(platform::path_from_utf8(testing_support::executable()), program);
  for (const char* name : {"bcrypt.dll", "crypt32.dll", "mswsock.dll"}) {
    std::filesystem::copy_file(
        platform::path_from_utf8(testing_support::host_path(QUILLMERE_PLANTED_MODULE)),
        dir.path() / name);
  }
  testing_support::write_bytes(dir.path() / "statement.txt", "The witness saw the car.\n");
  const auto r = testing_support::run_process(
      {platform::path_to_utf8(program), "--legal", "statement.txt", "--out", "record.txt"},
      testing_support::in_dir(dir.path()));
  if (testing_support::under_wine()) {
    RegDeleteTreeW(HKEY_CURRENT_USER, kWineSettings.c_str());
  }
  EXPECT_EQ(r.status, 0) << r.err;  // 77: a planted module was loaded
  EXPECT_NE(testing_support::read_bytes(dir.path() / "record.txt").find("WITNESS"),
            std::string::npos);
}
#endif

}  // namespace

namespace {

void close_created(const platform::CreatedFile& file) {
#ifdef _WIN32
  CloseHandle(reinterpret_cast<HANDLE>(file.handle));
#else
  (void)platform::close_file(static_cast<int>(file.handle));
#endif
}

std::size_t entries_in(const std::filesystem::path& folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) {
    ++count;
  }
  return count;
}

// Every file the program makes under a name of its own comes from here: the
// name is fresh each time, and what the options promise (private, locked
// against clean-up, gone without a trace) holds.
TEST(CreateExclusive, MakesAFreshFileThatKeepsItsPromises) {
  testing_support::ScopedTempDir folder;
  const std::string where = platform::path_to_utf8(folder.path());

  const auto first = platform::create_exclusive(where, ".pre", ".suf", {});
  const auto second = platform::create_exclusive(where, ".pre", ".suf", {});
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_NE(first->name, second->name);
  EXPECT_EQ(first->name.rfind(".pre", 0), 0U);
  EXPECT_EQ(first->name.substr(first->name.size() - 4), ".suf");
  EXPECT_TRUE(std::filesystem::equivalent(platform::path_from_utf8(first->path),
                                          folder.path() / platform::path_from_utf8(first->name)));
#ifndef _WIN32
  EXPECT_EQ(std::filesystem::status(platform::path_from_utf8(first->path)).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  close_created(*first);
  close_created(*second);
  std::filesystem::remove(platform::path_from_utf8(first->path));
  std::filesystem::remove(platform::path_from_utf8(second->path));

  platform::ExclusiveCreate locked;
  locked.lock = true;
  const auto held = platform::create_exclusive(where, "held-", "", locked);
  ASSERT_TRUE(held) << held.error().message;
  ASSERT_TRUE(platform::remove_unless_in_use(held->path));
  EXPECT_TRUE(std::filesystem::exists(platform::path_from_utf8(held->path)));
  close_created(*held);
  ASSERT_TRUE(platform::remove_unless_in_use(held->path));
  EXPECT_FALSE(std::filesystem::exists(platform::path_from_utf8(held->path)));

  platform::ExclusiveCreate unnamed;
  unnamed.read = true;
  unnamed.unnamed = true;
  const auto gone = platform::create_exclusive(where, "gone-", "", unnamed);
  ASSERT_TRUE(gone) << gone.error().message;
  close_created(*gone);
  EXPECT_EQ(entries_in(folder.path()), 0U);
}

}  // namespace
