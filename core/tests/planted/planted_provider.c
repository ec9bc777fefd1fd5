/* A DLL standing in for one a user could plant: when it is loaded it creates the file that
 * TARSK_PLANTED_MARKER names, so a test sees whether a process loaded it. It is no real OpenSSL
 * provider; loading it is all that counts. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        wchar_t marker[MAX_PATH];
        DWORD n = GetEnvironmentVariableW(L"TARSK_PLANTED_MARKER", marker, MAX_PATH);
        if (n > 0 && n < MAX_PATH) {
            HANDLE h = CreateFileW(marker, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        }
    }
    return TRUE;
}
