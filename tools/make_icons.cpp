// Build-time tool: draws the application's icons from the logo and writes them as files.
//
//   make_icons <output folder>
//
// writes 32x32.png, 128x128.png, 256x256.png (the installer's icon files) and icon.ico, the icon
// group of the Windows executable: six PNG images listed in the order 32, 16, 24, 48, 64, 256.
// The 32-pixel image is the same drawing as the window's default icon.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "logo_icon.hpp"

namespace {

std::string png_of(int size) {
    std::vector<unsigned char> rgba = tarsk_shell::draw_logo_icon(size);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4,
                                                 nullptr, nullptr);
    gchar* buffer = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    if (!gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", &error, nullptr)) {
        std::fprintf(stderr, "make_icons: %s\n", error ? error->message : "cannot encode PNG");
        std::exit(1);
    }
    std::string out(buffer, length);
    g_free(buffer);
    g_object_unref(pixbuf);
    return out;
}

void put16(std::string& s, unsigned v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xffff);
    put16(s, v >> 16);
}

void write(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) {
        std::fprintf(stderr, "make_icons: cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_icons <output folder>\n");
        return 2;
    }
    std::string dir = argv[1];
    for (int size : {32, 128, 256}) write(dir + "/" + std::to_string(size) + "x" + std::to_string(size) + ".png", png_of(size));

    // ICO: ICONDIR, then one ICONDIRENTRY per image, then the PNG images themselves.
    const int sizes[] = {32, 16, 24, 48, 64, 256};
    std::vector<std::string> images;
    for (int size : sizes) images.push_back(png_of(size));
    std::string ico;
    put16(ico, 0);
    put16(ico, 1);  // an icon
    put16(ico, static_cast<unsigned>(images.size()));
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        ico += static_cast<char>(sizes[i] == 256 ? 0 : sizes[i]);  // 0 stands for 256
        ico += static_cast<char>(sizes[i] == 256 ? 0 : sizes[i]);
        ico += '\0';  // no palette
        ico += '\0';
        put16(ico, 1);   // colour planes
        put16(ico, 32);  // bits per pixel
        put32(ico, static_cast<std::uint32_t>(images[i].size()));
        put32(ico, offset);
        offset += static_cast<std::uint32_t>(images[i].size());
    }
    for (const auto& img : images) ico += img;
    write(dir + "/icon.ico", ico);
    return 0;
}
