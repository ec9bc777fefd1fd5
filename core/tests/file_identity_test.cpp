// Whether two paths name one file: which ids Windows gives for "no id", and the paths compared
// instead when a file system has none.
#include <array>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_identity.hpp"
#include "temp_tree.hpp"

namespace fs = std::filesystem;
using tessolvane_core::platform::is_file_id;
using tessolvane_core::platform::same_file;

// All zeros or all ones count as no id only in the id's own width: a 64-bit index of all ones is
// no id, the same bytes at the start of a 128-bit id are one.
TEST(FileIdentity, AllZerosOrAllOnesInTheIdsOwnWidthIsNoId) {
    struct Case {
        const char* what;
        std::vector<unsigned char> id;
        bool known;
    };
    const std::vector<unsigned char> none8(8, 0x00), ones8(8, 0xFF), none16(16, 0x00), ones16(16, 0xFF);
    auto with = [](std::vector<unsigned char> id, std::size_t at, unsigned char value) {
        id[at] = value;
        return id;
    };
    auto ones_then_zeros = std::vector<unsigned char>(8, 0xFF);
    ones_then_zeros.resize(16, 0x00);
    const std::vector<Case> cases = {
        {"64-bit zeros", none8, false},
        {"64-bit ones", ones8, false},
        {"128-bit zeros", none16, false},
        {"128-bit ones", ones16, false},
        {"64-bit index 1", with(none8, 0, 1), true},
        {"64-bit, high byte only", with(none8, 7, 0x80), true},
        {"64-bit ones but one bit", with(ones8, 3, 0xFE), true},
        {"128-bit, last byte only", with(none16, 15, 1), true},
        {"128-bit ones but one byte", with(ones16, 9, 0x00), true},
        {"64 ones then 64 zeros in 128 bits", ones_then_zeros, true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_file_id(std::span(c.id)), c.known) << c.what;
}

TEST(FileIdentity, SameFileIsTheFileSystemsAnswer) {
    tarsk_test::TempTree tree;
    const fs::path a = tree.file("sub/a.mp4", "a");
    const fs::path b = tree.file("b.mp4", "b");
    EXPECT_EQ(same_file(a, tree / "sub" / ".." / "sub" / "a.mp4"), true);
    EXPECT_EQ(same_file(a, b), false);
    EXPECT_EQ(same_file(a, tree / "missing.mp4"), std::nullopt);
#ifdef _WIN32
    EXPECT_EQ(same_file(a, tree / "SUB" / "A.MP4"), true);
#endif
}

#ifdef _WIN32
// What a file system without file ids leaves to go by: the paths, compared as Windows compares
// names (every letter it folds, no normalisation).
TEST(FileIdentity, WithoutIdsThePathsAreComparedAsTheFileSystemComparesNames) {
    using tessolvane_core::platform::same_file_by_path;
    using tarsk_test::u8path;
    tarsk_test::TempTree tree;
    const fs::path a = tree.file(u8path("\u0218hoot/\u0219a.mp4"), "a");  // Șhoot/șa.mp4
    const fs::path b = tree.file(u8path("\u0218hoot/\u0219b.mp4"), "b");
    struct Case {
        fs::path other;
        std::optional<bool> same;
    };
    const std::vector<Case> cases = {
        {a, true},
        {tree / u8path("\u0219HOOT/\u0218A.MP4"), true},
        {tree / u8path("\u0218hoot/../\u0218hoot/\u0219a.mp4"), true},
        {b, false},
        {tree / u8path("\u0218hoot/s\u0326a.mp4"), std::nullopt},  // ș decomposed: another name, not there
        {tree / "missing.mp4", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_file_by_path(a, c.other), c.same) << tarsk_test::u8text(c.other);
        EXPECT_EQ(same_file(a, c.other), c.same) << tarsk_test::u8text(c.other);
    }
}
#endif
