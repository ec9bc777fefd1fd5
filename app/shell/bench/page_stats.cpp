// Prints the embedded page's size figures for the window benchmark.
#include <cstdio>

#include "page_assets.hpp"

int main() {
    const auto& table = tarsk_shell::embedded_page_assets();
    std::printf("%zu %zu %zu\n", table.entries.size(), table.stored_bytes(), table.original_bytes());
    return 0;
}
