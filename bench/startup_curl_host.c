/* The baseline of the start-up benchmark: a C program that loads libcurl
   and OpenSSL and sets both up, as any host that makes HTTPS requests does
   before its first one, then exits. */
#include <curl/curl.h>
#include <openssl/ssl.h>

int main(void) {
    if (OPENSSL_init_ssl(0, NULL) != 1) return 3;
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 3;
    curl_version_info(CURLVERSION_NOW);
    return 0;
}
