/* The far end of a serial line for a Windows program under test, through the library itself.
 *
 *   far_end.exe <program.exe>
 *
 * Opens the far side of the first COM pair that the Wine rig maps (ORVANE_TEST_COM_PAIRS,
 * "COM5:COM6,..."), runs "<program.exe> <near side>" with this process's standard output, waits
 * for the program's "AT\r", answers "OK\r\n" and exits with the program's exit status. A watchdog
 * ends the run with a message naming what it was waiting for, so a hang is a failure, not a
 * stuck test. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "orvane_serial.h"

#define WATCHDOG_MS 60000

static const char* volatile waiting_for = "start";

static DWORD WINAPI Watchdog(LPVOID unused) {
    (void)unused;
    Sleep(WATCHDOG_MS);
    printf("far end: timed out after %d ms waiting for %s\n", WATCHDOG_MS, waiting_for);
    fflush(stdout);
    ExitProcess(3);
    return 0;
}

int main(int argc, char** argv) {
    const char* pairs = getenv("ORVANE_TEST_COM_PAIRS");
    char near_name[32], far_name[32], command[512], received[64];
    const char* colon;
    size_t received_length = 0;
    STARTUPINFOA startup;
    PROCESS_INFORMATION child;
    DWORD status = 1;
    int port;

    if (argc != 2 || pairs == NULL || (colon = strchr(pairs, ':')) == NULL ||
        (size_t)(colon - pairs) >= sizeof near_name) {
        printf("far end: usage: far_end.exe <program.exe>, with ORVANE_TEST_COM_PAIRS set\n");
        return 2;
    }
    memcpy(near_name, pairs, (size_t)(colon - pairs));
    near_name[colon - pairs] = '\0';
    strncpy(far_name, colon + 1, sizeof far_name - 1);
    far_name[sizeof far_name - 1] = '\0';
    far_name[strcspn(far_name, ",")] = '\0';
    CloseHandle(CreateThread(NULL, 0, Watchdog, NULL, 0, NULL));

    port = SerialOpen(far_name, 115200, 8, 0, 0);
    if (port < 0) {
        printf("far end: cannot open %s\n", far_name);
        return 2;
    }
    sprintf(command, "%.400s %s", argv[1], near_name);
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    fflush(stdout);
    if (!CreateProcessA(NULL, command, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &child)) {
        printf("far end: cannot start %s (error %lu)\n", command, GetLastError());
        SerialClose(port);
        return 2;
    }

    waiting_for = "the program's request";
    while (received_length < 3 || memcmp(received + received_length - 3, "AT\r", 3) != 0) {
        unsigned char* data = NULL;
        int size = 0;
        if (!SerialRead(port, &data, &size))
            break;
        if (data != NULL) {
            if ((size_t)size > sizeof received - received_length)
                size = (int)(sizeof received - received_length);
            memcpy(received + received_length, data, (size_t)size);
            received_length += (size_t)size;
            OrvaneSerialFree(data);
        }
    }
    SerialWrite(port, "OK\r\n", 4);

    waiting_for = "the program to exit";
    WaitForSingleObject(child.hProcess, INFINITE);
    GetExitCodeProcess(child.hProcess, &status);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    SerialClose(port);
    printf("far end: %s exited with %lu\n", argv[1], status);
    return (int)status;
}
