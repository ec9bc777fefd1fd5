/* Stands in for the running program in the installer test: like any running program it keeps its
 * own file in use. It makes the file named by its first argument once it runs, and ends when the
 * file named by its second argument exists (at most a minute later). */
#include <windows.h>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    HANDLE ready = CreateFileA(argv[1], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (ready == INVALID_HANDLE_VALUE) return 3;
    CloseHandle(ready);
    for (int i = 0; i < 600; ++i) {
        if (GetFileAttributesA(argv[2]) != INVALID_FILE_ATTRIBUTES) return 0;
        Sleep(100);
    }
    return 1;
}
