/* A library whose constructor does not return until the test lets it go:
 * the dynamic loader is held meanwhile, as while the engine loads a library
 * on demand. It writes a byte to the descriptor QUORIX_HELD_FD names once
 * it holds the loader, then waits for a byte (or the end) on the one
 * QUORIX_HOLD_FD names. Without them it returns at once. */
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void HoldTheLoader(void)
{
    const char* held = getenv("QUORIX_HELD_FD");
    const char* hold = getenv("QUORIX_HOLD_FD");
    if (!held || !hold)
        return;
    char byte = 'h';
    while (write(atoi(held), &byte, 1) < 0 && errno == EINTR) {
    }
    while (read(atoi(hold), &byte, 1) < 0 && errno == EINTR) {
    }
}
