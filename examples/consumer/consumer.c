#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <viro/openid_connect.h>
#include <viro/version.h>

/* Written for the 1.0 API: the build stops on older headers. */
#if !VIRO_VERSION_AT_LEAST(1, 0, 0)
#error "this program needs VIRO 1.0.0 or later"
#endif

int main(void) {
    MemoryStruct url = _authorizationRequest("app%3A%2F%2Fcb", "client", "openid", 0);
    int ok = url.memory != NULL && url.size > 0 && strstr(url.memory, "/openidsandbox/authorize?state=") != NULL;
    /* The library it runs with is the one its headers came with. */
    ok = ok && strstr((const char*)VIROVersionString, "VIRO-" VIRO_VERSION_STRING "\n") != NULL;
    free(url.memory);
    printf(ok ? "C consumer: ok (VIRO %s)\n" : "C consumer: failed (VIRO %s)\n", VIRO_VERSION_STRING);
    return ok ? 0 : 1;
}
