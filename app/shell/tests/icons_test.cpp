// The icons drawn at build time: the Windows icon group and the window's default icon agree.
#include <cstdint>
#include <fstream>
#include <sstream>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "app_context.hpp"

namespace {

// Compares the icon images in the icons folder with pixels that draw_logo_icon produces at run
// time. The icon group is read whole into a string, its directory fields are picked out with u16
// and u32, and the PNG each entry points to goes through decode before the comparison. The loose
// PNG files take the same path without a directory.
std::string read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Low byte first: 0x01 0x02 gives 513. The casts stop bytes of 0x80 and above from sign-extending;
// at + 1 must lie inside the string.
unsigned u16(const std::string& s, std::size_t at) {
    return static_cast<unsigned char>(s[at]) | static_cast<unsigned>(static_cast<unsigned char>(s[at + 1])) << 8;
}
std::uint32_t u32(const std::string& s, std::size_t at) { return u16(s, at) | static_cast<std::uint32_t>(u16(s, at + 2)) << 16; }

// The RGBA pixels of a PNG image.
std::vector<unsigned char> decode(const std::string& png, int* size) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
    gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
    std::vector<unsigned char> out;
    // Otherwise the result stays empty and *size keeps the caller's value, here 0, which then
    // fails the size check.
    if (pb && gdk_pixbuf_get_has_alpha(pb) && gdk_pixbuf_get_n_channels(pb) == 4) {
        int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb), stride = gdk_pixbuf_get_rowstride(pb);
        const guchar* px = gdk_pixbuf_read_pixels(pb);
        // Rows are copied one at a time because the stride may include padding after the w * 4
        // pixel bytes.
        for (int y = 0; y < h; ++y) out.insert(out.end(), px + y * stride, px + y * stride + w * 4);
        *size = w;
    }
    // The loader owns the pixbuf, so the pixels must be copied out before this.
    g_object_unref(loader);
    return out;
}

}  // namespace

TEST(Icons, TheIconGroupHoldsSixPngImagesAndIts32PixelOneIsTheWindowIcon) {
    std::string ico = read_file(std::string(TARSK_ICONS_DIR) + "/icon.ico");
    ASSERT_GE(ico.size(), 6u);
    EXPECT_EQ(u16(ico, 0), 0u);
    EXPECT_EQ(u16(ico, 2), 1u);
    ASSERT_EQ(u16(ico, 4), 6u);
    const int expected[] = {32, 16, 24, 48, 64, 256};
    tarsk_shell::AppContext ctx = tarsk_shell::build_app_context({});
    for (int i = 0; i < 6; ++i) {
        // Entries of 16 bytes follow a 6-byte header, so entry 2 starts at 38.
        std::size_t entry = 6 + 16 * static_cast<std::size_t>(i);
        // One byte cannot hold 256, so that width is stored as 0.
        int listed = static_cast<unsigned char>(ico[entry]);
        EXPECT_EQ(listed == 0 ? 256 : listed, expected[i]);
        std::string png = ico.substr(u32(ico, entry + 12), u32(ico, entry + 8));
        ASSERT_EQ(png.substr(1, 3), "PNG");
        int size = 0;
        auto pixels = decode(png, &size);
        EXPECT_EQ(size, expected[i]);
        EXPECT_EQ(pixels, tarsk_shell::draw_logo_icon(expected[i]));
        if (i == 0) {
            EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), ctx.default_window_icon.begin()));
        }
    }
    for (int size : {32, 128, 256}) {
        int got = 0;
        auto file = read_file(std::string(TARSK_ICONS_DIR) + "/" + std::to_string(size) + "x" + std::to_string(size) + ".png");
        EXPECT_EQ(decode(file, &got), tarsk_shell::draw_logo_icon(size));
    }
}
