// A take library full of what a scan must get right: Raw and organized files of one take, a kind
// found in many folders (the last one in walk order wins), link cycles, linked folders and files,
// broken links, names that are not UTF-8, fixed names in another case, names that are no take,
// and a fifo. The answer of a scan over it pins the walk's order and every rule at once.
// POSIX only: symbolic links, names that are not UTF-8 and a fifo have no Windows counterpart here.
#pragma once

#include <string>

namespace tarsk_test {

// "tk" and `n` in 22 digits: a take id for the n-th take of a generated library (every platform).
inline std::string numbered_take_id(int n) {
    std::string digits = std::to_string(n);
    return "tk" + std::string(22 - digits.size(), '0') + digits;
}

}  // namespace tarsk_test

#ifndef _WIN32
#include <sys/stat.h>

#include "temp_tree.hpp"

namespace tarsk_test {

// Writes the library into the folder `lib` of `t`; returns the take id that is organized in many
// folders at once.
inline std::string write_awkward_library(const TempTree& t, const std::string& lib) {
    const auto id = numbered_take_id;
    const std::string raw = lib + "/Raw/", takes = lib + "/Takes/";
    // Raw: full, partial, odd and linked take folders.
    for (const char* name : {"cam.mp4", "comp.mp4", "depth.mp4", "tracking.json", "meta.json", "matte.mp4",
                             "background.mp4", "depthraw.l16", "thumb.jpg", "scene.usda", "notes.txt"})
        t.file(raw + id(1) + "/" + name);
    t.file(raw + id(2) + "/thumb.jpg");
    t.file(raw + id(2) + "/sub/comp.mp4");
    t.dir(raw + id(2) + "/depth.mp4");
    t.file(raw + id(3) + "/CAM.MP4");
    t.file(raw + id(3) + "/comp.mp4");
    t.file(raw + id(4) + "/caf\xC3\xA9.txt");
    t.file(raw + id(4) + "/meta.json");
    t.file(raw + "TK0123456789012345678901/cam.mp4");
    t.file(raw + "tk000000000000000000000\xff/cam.mp4");
    t.file(raw + "cam.mp4");
    t.file(lib + "/elsewhere/" + id(5) + "/cam.mp4");
    t.link(raw + id(5), "../elsewhere/" + id(5));
    t.file(raw + id(6) + "/real.jpg");
    t.link(raw + id(6) + "/thumb.jpg", "real.jpg");
    t.link(raw + id(6) + "/cam.mp4", "missing.mp4");  // broken: no cam file
    // Organized: the same take and kind in many folders, beside Raw files of the same take.
    for (int n = 0; n < 24; ++n) t.file(takes + "S" + std::to_string(n) + "/Take " + std::to_string(n) + "_" + id(1) + "_cam.mp4");
    t.file(takes + "Top_" + id(1) + "_cam.mp4");
    t.file(takes + "Beach \xE2\x80\x94 \xff/Sunset_" + id(3) + "_comp.mov");
    t.file(takes + "quote\"back\\slash/Q_" + id(7) + "_comp.mp4");
    t.file(takes + "ctl\x01\x1f/C_" + id(8) + "_matte.mp4");
    t.file(takes + "a_" + id(9) + "_" + id(10) + "_thumb.jpg");
    t.file(takes + "x_" + id(11) + "y_cam.mp4");
    t.file(takes + "Sunset_" + id(11) + "_camera.mp4");
    t.file(takes + "Sunset_\xff_" + id(11) + "_cam.mp4");
    t.file(takes + "Deep/A/B/C/D_" + id(12) + "_depthraw.");
    t.link(takes + "Deep/A/up", "..");
    t.link(takes + "Deep/A/self", ".");
    t.link(takes + "Deep/A/B/C/top", "../../../..");
    t.file(lib + "/Shelf/s_" + id(13) + "_thumb.jpg");
    t.link(takes + "Ring/B/shelf", "../../../Shelf");
    t.link(takes + "Ring/B/ring1", "../C");
    t.link(takes + "Ring/C/ring2", "../B");
    t.link(takes + "broken_" + id(14) + "_cam.mp4", "nowhere");  // an artifact whose time cannot be read
    t.link(takes + "L_" + id(15) + "_cam.mp4", "../Shelf/s_" + id(13) + "_thumb.jpg");
    ::mkfifo((t / (takes + "F_" + id(16) + "_comp.mp4")).c_str(), 0644);
    return id(1);
}

}  // namespace tarsk_test
#endif  // _WIN32
