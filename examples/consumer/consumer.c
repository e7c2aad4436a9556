#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <viro/openid_connect.h>

int main(void) {
    MemoryStruct url = _authorizationRequest("app%3A%2F%2Fcb", "client", "openid", 0);
    int ok = url.memory != NULL && url.size > 0 && strstr(url.memory, "/openidsandbox/authorize?state=") != NULL;
    free(url.memory);
    puts(ok ? "C consumer: ok" : "C consumer: failed");
    return ok ? 0 : 1;
}
