/* Every public C header must compile as strict C99 and link against the
 * shared library. */
#include <viro/core_crypto.h>
#include <viro/export.h>
#include <viro/http_request.h>
#include <viro/jsmn.h>
#include <viro/memory_struct.h>
#include <viro/openid_connect.h>
#include <viro/result.h>
#include <viro/version.h>

#include <stdio.h>
#include <stdlib.h>

static int http_results_from_c(void) {
    /* A writable array, since trim may cut the text in place; "value" fills indexes 0 to 4, so the
       terminator is expected at 5. */
    char text[] = "value \r\n";
    HttpRequest *request = _httpCreateRequest("http://127.0.0.1:1/", "GET", NULL, 0, NULL, 0, 0, 0);
    /* In the expected identifier, 68 appears as 0x44 in the second-highest byte, and 12 as 0x0C in
       both the top byte and the low half. */
    int ok = request != NULL && request->statusCode == -1 && _httpAddHeaderField(request, "A", "1") &&
             result_getIdentifier(result_create(68, 12, 12)) == 0x0C44000Cu && trim(text)[5] == '\0';
    http_destroy_request(request);
    return ok;
}

int main(void) {
    MemoryStruct record = {NULL, 0};
    char *state = generateOAuthState(8);
    static const char json[] = "{\"a\":[1,true]}";
    JsonParser parser;
    JsonToken tokens[8];
    int ok = state != NULL && record.size == 0 && VIROVersionNumber == 1.0 && flags == 0x80 && key == NULL &&
             fileSize("/nonexistent/viro") == -1;
    jsmn_init(&parser);
    /* The five tokens are the object, the key, the array, 1 and true, which puts the array at
       index 2 with two elements. The length leaves out the literal's terminator. */
    ok = ok && jsmn_parse(&parser, json, sizeof json - 1, tokens, 8) == 5 && tokens[2].type == JsonTokenTypeArray &&
         tokens[2].size == 2 && sizeof(JsonToken) == 16 && sizeof(JsonParser) == 12;
    free(state);
    /* The bound is exclusive, so a bound of 1 can only give 0. */
    ok = ok && arc4random_uniform(10) < 10 && arc4random_uniform(1) == 0;
    ok = ok && http_results_from_c();
    if (!ok) {
        fprintf(stderr, "C99 consumer failed\n");
        return 1;
    }
    return 0;
}
