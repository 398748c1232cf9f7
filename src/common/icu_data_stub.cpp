// An empty ICU common-data package, linked into the program in place of
// libicudata (31 MB of locale, collation and conversion tables). The program
// only maps case in the root locale and asks for character properties, whose
// tables are compiled into libicuuc itself, so it never opens a data item; if
// a later change does, ICU reports U_MISSING_RESOURCE_ERROR instead of
// crashing, because this header is a valid package with no entries.
//
// The tests link the shared libraries with the full data, so the whole-program
// tests, which run this executable, are what show the two agree.

#include <unicode/udata.h>
#include <unicode/utypes.h>

#include <cstdint>

namespace {

// The layout of a common-data package header as ICU reads it: the mapped-data
// prefix, the UDataInfo, padding to a 32-byte header, then the table of
// contents.
struct CommonDataHeader {
  std::uint16_t header_size;
  std::uint8_t magic1;
  std::uint8_t magic2;
  UDataInfo info;
  char padding[8];
  std::uint32_t count;
  std::uint32_t reserved;
  const void* toc[2];
};

static_assert(sizeof(UDataInfo) == 20);

}  // namespace

extern "C" {
extern const CommonDataHeader U_ICUDATA_ENTRY_POINT;
const CommonDataHeader U_ICUDATA_ENTRY_POINT = {
    32,
    0xda,
    0x27,
    {
        sizeof(UDataInfo),
        0,
        U_IS_BIG_ENDIAN,
        U_CHARSET_FAMILY,
        U_SIZEOF_UCHAR,
        0,
        {'T', 'o', 'C', 'P'},  // a table of pointers, here with no entry
        {1, 0, 0, 0},
        {0, 0, 0, 0},
    },
    {},
    0,
    0,
    {nullptr, nullptr},
};
}
