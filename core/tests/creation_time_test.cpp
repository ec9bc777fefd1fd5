/*
 * Builds a small tree of files, folders and links, then asks for the creation time of a mixed list
 * of paths twice, once as a batch and once path by path, and expects equal answers at each index.
 * The working directory is moved to the tree's root meanwhile, because some paths are relative.
 */
#include <gtest/gtest.h>


#include "platform/creation_time.hpp"
#include "temp_tree.hpp"

namespace fs = std::filesystem;
using tessolvane_core::platform::file_creation_time;
using tessolvane_core::platform::file_creation_times;

// Reading the times folder by folder gives what reading each path on its own gives.
TEST(CreationTime, FolderByFolderEqualsOneByOne) {
#ifdef _WIN32
    GTEST_SKIP() << "needs symbolic links, which mingw's std::filesystem cannot make";
#endif
    tarsk_test::TempTree t;
    t.file("a/one");
    t.file("a/two");
    t.file("b/three");
    t.file("top");
    t.link("a/link", "../b/three");
    t.link("a/broken", "nowhere");
    t.dir("a/sub");

    const auto before = fs::current_path();
    fs::current_path(t.root());
    const std::vector<fs::path> paths{
        t / "a/one", t / "a/two", t / "a/missing", t / "a/link", t / "a/broken", t / "a/sub", t / "a/sub/",
        t / "b/three", t / "top", "top", "a/one", "a//two", "a/./one", "a/../top", "missing/x", "missing/y",
        "/", "/proc", "",
    };
    // The batch call takes pointers into paths, which must therefore outlive it and not
    // reallocate.
    std::vector<const fs::path*> ptrs;
    for (const auto& p : paths) ptrs.push_back(&p);
    const auto batch = file_creation_times(ptrs);
    ASSERT_EQ(batch.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(batch[i], file_creation_time(paths[i])) << paths[i];
    fs::current_path(before);

    // Equality alone would also hold if both calls found nothing, so known entries are checked: 3
    // is a/link, which resolves to b/three at 7.
    EXPECT_TRUE(batch[0].has_value());
    EXPECT_TRUE(batch[3].has_value()) << "links are followed";
    EXPECT_EQ(batch[3], batch[7]);
    EXPECT_FALSE(batch[2].has_value());
    EXPECT_FALSE(batch[4].has_value()) << "a broken link has no time";
}
