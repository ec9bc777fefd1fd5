// Build-time tool: turns every file of the page's output folder into one Brotli stream and writes
// the C++ source of an EmbeddedAssetTable plus the gperf input of its perfect hash over the keys.
//
//   embed_assets <page folder> <output folder> <name>
//
// writes <output>/<name>_data.cpp (the entries; it includes <name>_hash.inc, which the build makes
// from <output>/<name>.gperf with gperf) and defines tarsk_shell::<name>() returning the table.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/decode.h>
#include <brotli/encode.h>

namespace fs = std::filesystem;

namespace {

struct File {
    std::string key;
    std::string bytes;
    std::string stored;
};

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (!in && !in.eof()) throw std::runtime_error("cannot read " + p.string());
    return ss.str();
}

std::string compress(const std::string& data) {
    std::size_t out_size = BrotliEncoderMaxCompressedSize(data.size());
    if (out_size == 0) out_size = data.size() + 1024;
    std::string out(out_size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &out_size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        throw std::runtime_error("brotli compression failed");
    }
    out.resize(out_size);
    // Check the round trip now rather than at run time.
    std::string back(data.size(), '\0');
    std::size_t back_size = back.size();
    if (BrotliDecoderDecompress(out.size(), reinterpret_cast<const uint8_t*>(out.data()), &back_size,
                                reinterpret_cast<uint8_t*>(back.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
        back_size != data.size() || back != data) {
        throw std::runtime_error("brotli round trip failed");
    }
    return out;
}

// A C/C++/gperf string literal body: printable safe characters as they are, the rest as
// three-digit octal escapes (which never swallow a following digit).
std::string literal(const std::string& s) {
    std::string out;
    out.reserve(s.size() * 2);
    char buf[8];
    for (unsigned char c : s) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                     c == '.' || c == '-' || c == '_' || c == ' ' || c == '(' || c == ')' || c == ',' || c == '+' ||
                     c == '=' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out;
}

// Writes `text` to `path` unless the file already holds exactly that: an unchanged page leaves
// the generated sources' times alone, so the build neither recompiles them nor relinks the program.
void write_if_changed(const fs::path& path, const std::string& text) {
    std::error_code ec;
    if (fs::is_regular_file(path, ec) && fs::file_size(path, ec) == text.size() && read_all(path) == text) return;
    const fs::path tmp = path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, path);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: embed_assets <page folder> <output folder> <name>\n";
        return 2;
    }
    try {
        fs::path root = argv[1], out_dir = argv[2];
        std::string name = argv[3];
        std::vector<File> files;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            if (!e.is_regular_file()) continue;
            std::string rel = fs::relative(e.path(), root).generic_string();
            File f;
            f.key = "/" + rel;
            f.bytes = read_all(e.path());
            f.stored = compress(f.bytes);
            files.push_back(std::move(f));
        }
        std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
        if (files.empty()) throw std::runtime_error("no files in " + root.string());
        fs::create_directories(out_dir);

        std::ostringstream gp;
        gp << "%language=C++\n%struct-type\n%readonly-tables\n%compare-lengths\n"
           << "%define class-name AssetHash\n%define lookup-function-name find\n"
           << "%define hash-function-name hash\n%define word-array-name slots\n"
           << "%define slot-name name\n"
           << "struct AssetSlot { const char* name; int index; };\n%%\n";
        for (std::size_t i = 0; i < files.size(); ++i) gp << '"' << literal(files[i].key) << "\", " << i << "\n";
        gp << "%%\n";

        write_if_changed(out_dir / (name + ".gperf"), gp.str());

        std::ostringstream cpp;
        cpp << "// Generated by tools/embed_assets from " << literal(root.generic_string())
            << "; do not edit.\n#include <cstddef>\n#include <cstring>\n\n#include \"page_assets.hpp\"\n\n"
            << "namespace {\n\n#include \"" << name << "_hash.inc\"\n\n";
        std::size_t stored = 0, original = 0;
        for (std::size_t i = 0; i < files.size(); ++i) {
            cpp << "const char kData" << i << "[] =\n";
            const std::string& s = files[i].stored;
            for (std::size_t off = 0; off < s.size(); off += 64) {
                cpp << "    \"" << literal(s.substr(off, 64)) << "\"\n";
            }
            if (s.empty()) cpp << "    \"\"\n";
            cpp << ";\n";
            stored += s.size();
            original += files[i].bytes.size();
        }
        cpp << "\nconst tarsk_shell::AssetEntry kEntries[] = {\n";
        for (std::size_t i = 0; i < files.size(); ++i) {
            cpp << "    {std::string_view(\"" << literal(files[i].key) << "\", " << files[i].key.size() << "), "
                << "{reinterpret_cast<const unsigned char*>(kData" << i << "), sizeof kData" << i << " - 1}, "
                << files[i].bytes.size() << "},\n";
        }
        cpp << "};\n\nint index_of(const char* key, std::size_t length) {\n"
            << "    const AssetSlot* slot = AssetHash::find(key, length);\n"
            << "    return slot ? slot->index : -1;\n}\n\n}  // namespace\n\n"
            << "namespace tarsk_shell {\n\nconst EmbeddedAssetTable& " << name << "() {\n"
            << "    static const EmbeddedAssetTable table{kEntries, &index_of};\n    return table;\n}\n\n"
            << "}  // namespace tarsk_shell\n";
        write_if_changed(out_dir / (name + "_data.cpp"), cpp.str());
        std::cout << "embed_assets: " << files.size() << " files, " << stored << " bytes stored for " << original
                  << " bytes\n";
    } catch (const std::exception& e) {
        std::cerr << "embed_assets: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
