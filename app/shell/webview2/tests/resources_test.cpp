// The built tarsk-orvel.exe's resources read back through the Windows APIs (under wine): the
// version information, the icon group and the manifest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <windows.h>

namespace {

#ifndef TARSK_APP_EXE
#error "TARSK_APP_EXE names the built tarsk-orvel.exe"
#endif

// The executable's path with Windows separators.
const std::wstring& app_exe() {
    static const std::wstring path = [] {
        std::string narrow = TARSK_APP_EXE;
        std::wstring wide(narrow.begin(), narrow.end());  // a build path: ASCII
        for (auto& c : wide) {
            if (c == L'/') c = L'\\';
        }
        return wide;
    }();
    return path;
}

std::wstring query_string(const std::vector<char>& info, const std::wstring& key) {
    wchar_t* value = nullptr;
    UINT length = 0;
    // The block is named by language and code page in hex: 0000 and 04b0, which is 1200, the same
    // pair the Translation entry is checked for.
    std::wstring path = L"\\StringFileInfo\\000004b0\\" + key;
    if (!VerQueryValueW(info.data(), path.c_str(), reinterpret_cast<void**>(&value), &length) || !value) return L"<none>";
    // The length counts the terminating null, which is cut off here: "0.0.5" is reported as 6 and
    // gives 5 characters.
    return std::wstring(value, length > 0 ? length - 1 : 0);
}

TEST(Resources, VersionInformation) {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(app_exe().c_str(), &ignored);
    ASSERT_GT(size, 0u) << GetLastError();
    // VerQueryValueW hands out pointers into this buffer, so it must stay alive and unresized
    // while `fixed` and `translation` are used.
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(app_exe().c_str(), 0, size, info.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00000000u);
    // Each DWORD packs two 16-bit parts, the higher part first. The MS half holds 0 and 0, the LS
    // half 5 and 0, which reads 0.0.5.0.
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00050000u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00000000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00050000u);
    // Only the flag bits that the mask declares valid count.
    EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u);
    EXPECT_EQ(fixed->dwFileOS, 0x40004u);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    struct Translation {
        WORD language, code_page;
    }* translation = nullptr;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length));
    // The value is an array of pairs; this length means there is exactly one.
    ASSERT_EQ(length, sizeof(Translation));
    EXPECT_EQ(translation->language, 0);
    EXPECT_EQ(translation->code_page, 1200);

    EXPECT_EQ(query_string(info, L"CompanyName"), L"tessolvane");
    EXPECT_EQ(query_string(info, L"FileDescription"), L"Tarsk Orvel");
    EXPECT_EQ(query_string(info, L"FileVersion"), L"0.0.5");
    EXPECT_EQ(query_string(info, L"ProductName"), L"Tarsk Orvel");
    EXPECT_EQ(query_string(info, L"ProductVersion"), L"0.0.5");
}

TEST(Resources, IconGroupAndManifest) {
    // Mapped as data, so none of the program's code runs, yet its resources can be looked up.
    HMODULE exe = LoadLibraryExW(app_exe().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(exe, nullptr) << GetLastError();

    HRSRC group = FindResourceW(exe, MAKEINTRESOURCEW(32512), RT_GROUP_ICON);
    ASSERT_NE(group, nullptr);
    auto* dir = static_cast<const BYTE*>(LockResource(LoadResource(exe, group)));
    ASSERT_NE(dir, nullptr);
    // An icon group starts with a 6-byte header whose last WORD, at offset 4, is the number of
    // entries.
    WORD count = *reinterpret_cast<const WORD*>(dir + 4);
    std::vector<int> sizes;
    // Entries are 14 bytes long and begin with the width, so the third one starts at 6 + 28 = 34.
    // The width is a single byte, and 256 is stored as 0. The sizes are compared in stored order.
    for (WORD i = 0; i < count; ++i) sizes.push_back(dir[6 + 14 * i] == 0 ? 256 : dir[6 + 14 * i]);
    EXPECT_EQ(sizes, (std::vector<int>{32, 16, 24, 48, 64, 256}));
    // The window's icons come from this group.
    HICON big = static_cast<HICON>(LoadImageW(exe, MAKEINTRESOURCEW(32512), IMAGE_ICON, 256, 256, 0));
    EXPECT_NE(big, nullptr);
    // Loaded without LR_SHARED, the icon belongs to this test, which has to destroy it.
    if (big) DestroyIcon(big);

    HRSRC manifest = FindResourceW(exe, MAKEINTRESOURCEW(1), RT_MANIFEST);
    ASSERT_NE(manifest, nullptr);
    // Resource data has no terminating null, so the length must come from SizeofResource.
    std::string text(static_cast<const char*>(LockResource(LoadResource(exe, manifest))), SizeofResource(exe, manifest));
    EXPECT_NE(text.find("name=\"Microsoft.Windows.Common-Controls\""), std::string::npos);
    EXPECT_NE(text.find("version=\"6.0.0.0\""), std::string::npos);
    // Comes last because `dir` points into the mapped module; the manifest text is already a copy.
    FreeLibrary(exe);
}

}  // namespace
