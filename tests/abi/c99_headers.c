/* Every public C header must compile as strict C99 and link against the
 * shared library. */
#include <viro/export.h>
#include <viro/memory_struct.h>
#include <viro/openid_connect.h>
#include <viro/version.h>

#include <stdio.h>
#include <stdlib.h>

int main(void) {
    MemoryStruct record = {NULL, 0};
    char *state = generateOAuthState(8);
    int ok = state != NULL && record.size == 0 && VIROVersionNumber == 1.0;
    free(state);
    if (!ok) {
        fprintf(stderr, "C99 consumer failed\n");
        return 1;
    }
    return 0;
}
