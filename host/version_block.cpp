// The program's version block: on Windows the .rc version resource; here the same strings as
// UTF-16LE key/value pairs, each zero-terminated and padded to 4 bytes as in a resource, so the
// app's scan of its own program file finds "ProductVersion". Nothing references it: "used"
// and "retain" keep it through compiler and linker.
//
// Numeric version 1.0.3.65061 (build 2026110501 modulo 65536) belongs to the Windows resource.
#include <bit>

static_assert(std::endian::native == std::endian::little, "the block is stored as UTF-16LE");

extern "C" {
alignas(4) __attribute__((used, retain, section(".velun_version"))) const char16_t velun_version_block[] =
    u"VS_VERSION_INFO\0"
    u"StringFileInfo\0\0"
    u"040904E4\0\0"
    u"CompanyName\0" u"VELUN\0\0"
    u"FileDescription\0" u"velun_mail\0\0"
    u"FileVersion\0" u"1.0.3+2026110501\0\0"
    u"InternalName\0\0" u"velun_mail\0\0"
    u"LegalCopyright\0\0" u"Copyright (C) 2026 VELUN\0\0"
    u"OriginalFilename\0\0" u"velun_mail\0\0"
    u"ProductName\0" u"velun_mail\0\0"
    u"ProductVersion\0\0" u"1.0.3+2026110501\0\0"
    u"VarFileInfo\0" u"Translation\0" u"\x0409\x04E4";
}
