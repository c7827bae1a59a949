// Store paths as Windows has them: UTF-16, a drive letter, backslashes,
// characters outside ASCII and outside the ANSI code page.
#include "support.hpp"

#include <gmock/gmock.h>

#include <windows.h>

namespace tovik {
namespace {

using namespace tovik::testing;

TEST(WindowsPath, StoreInAFolderOfNonAsciiNameUnderADriveLetter) {
    Folder base;
    // "café ✓ Ωμέγα" and a name beyond the Basic Multilingual Plane.
    const std::filesystem::path folder =
        base.path() / L"caf\u00e9 \u2713 \u03a9\u03bc\u03ad\u03b3\u03b1" / L"\U0001F600 #%";
    ASSERT_TRUE(std::filesystem::create_directories(folder));
    const std::filesystem::path file = folder / L"workspace.sqlite3";

    const std::wstring& native = file.native();
    ASSERT_GE(native.size(), 3u);
    EXPECT_EQ(native[1], L':');
    EXPECT_NE(native.find(L'\\'), std::wstring::npos);

    {
        auto core = run(Core::local(file));
        ASSERT_TRUE(core) << static_cast<int>(core.error().error);
    }
    // Exactly that file, found again by its wide name, holding the schema.
    EXPECT_EQ(GetFileAttributesW(native.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    std::vector<std::wstring> names;
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
        names.push_back(e.path().filename().native());
    EXPECT_THAT(names, ::testing::ElementsAre(L"workspace.sqlite3"));
    Raw raw(file);
    EXPECT_EQ(raw.text("SELECT count(*) FROM migrations"), "3");

    // Opened again by the same path, with forward slashes this time.
    auto again = run(Core::local(std::filesystem::path(file).generic_wstring()));
    EXPECT_TRUE(again);
}

TEST(WindowsPath, ALoneSurrogateIsNoUnicodeText) {
    Folder base;
    const std::filesystem::path file = base.path() / std::wstring(L"a\xD800z.db");
    auto core = run(Core::local(file));
    ASSERT_FALSE(core);
    EXPECT_EQ(core.error(), Error::invalid);
    EXPECT_TRUE(std::filesystem::is_empty(base.path()));
}

}  // namespace
}  // namespace tovik
