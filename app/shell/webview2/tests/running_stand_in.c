/* Stands in for the running program in the installer test: like any running program it keeps its
 * own file in use, until the file named by its argument exists (at most a minute). */
#include <windows.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    for (int i = 0; i < 600; ++i) {
        if (GetFileAttributesA(argv[1]) != INVALID_FILE_ATTRIBUTES) return 0;
        Sleep(100);
    }
    return 1;
}
