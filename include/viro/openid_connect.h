/* OpenID Connect request core: endpoints, PKCE values, the authorization
 * request URL and the back-channel requests to the token and revocation
 * endpoints. Compiles as C99 and as C++.
 *
 * Thread safety: the back-channel requests may run on several threads at once
 * (each uses its own transfer; connections, TLS sessions and DNS answers are
 * shared under libcurl's share locks). The process-wide buffers below are not
 * locked: one authorization attempt at a time writes `codeVerifier`, and every
 * environment selection writes the same configured values.
 *
 * Hosts, the nonce, trusted CAs and time-outs come from the library's settings
 * (see viro/settings.hpp or the VIRO_* environment variables). */
#ifndef VIRO_OPENID_CONNECT_H
#define VIRO_OPENID_CONNECT_H

#include <stddef.h>
#include <stdint.h>

#include <viro/export.h>
#include <viro/memory_struct.h>

VIRO_EXTERN_C_BEGIN

/* The code verifier of the latest authorization request, zero-terminated. */
VIRO_EXPORT extern char codeVerifier[1024];
/* Endpoint URLs of the environment selected last; empty before the first
 * selection. Each holds at most 63 characters. */
VIRO_EXPORT extern char authorizationEndpoint[8192];
VIRO_EXPORT extern char tokenEndpoint[8192];
VIRO_EXPORT extern char revocationTokenEndpoint[8192];

/* Writes the three endpoint buffers: production when the lowest bit of
 * isProduction is 1, the sandbox otherwise. */
VIRO_EXPORT void discoverProviderConfigurationEndpoint(int isProduction);

/* Replaces `codeVerifier` with a new verifier of 43 to 127 characters drawn
 * from the RFC 7636 unreserved set without "~". */
VIRO_EXPORT void generateCodeVerifier(void);

/* S256 challenge of `verifier`: 43 characters and a zero in a new allocation
 * that the caller frees with free(). NULL if `verifier` is NULL or memory runs
 * out. */
VIRO_EXPORT char *generateCodeChallenge(const char *verifier);

/* `length` random characters of [a-zA-Z0-9] and a zero in a new allocation of
 * length + 1 bytes that the caller frees with free(). NULL for a negative
 * length or when memory runs out. */
VIRO_EXPORT char *generateOAuthState(int length);

/* A verifier length, uniform over 43..127. */
VIRO_EXPORT int createRandomNumber(void);

/* Base64 characters of the bits the hexadecimal digits of `hex` denote, padded
 * with zero bits to a multiple of 6 by whole bytes; a group of six zero bits is
 * written as "=". New allocation that the caller frees with free(); NULL if
 * `hex` is NULL, holds a character that is not a hexadecimal digit, or memory
 * runs out. */
VIRO_EXPORT char *hex2Base64(const char *hex);

/* Replaces, in place, every non-overlapping occurrence of `from` in `text` by
 * `to`. The caller guarantees that `text` has room for the result. Leaves
 * `text` unchanged when `from` is empty or the result would exceed 1023
 * characters. */
VIRO_EXPORT void stringReplace(char *text, const char *from, const char *to);

/* Trace hook; has no effect. */
VIRO_EXPORT void logger(const char *signature, const char *identifier);

/* Writes label, value and a line feed to standard output; returns what the
 * output call returned. */
VIRO_EXPORT int print(const char *label, const char *value);

/* Starts a new authorization attempt: draws a new `codeVerifier`, selects the
 * environment, and returns the authorization request URL in a new, zero-filled
 * allocation of 1024 bytes with `size` = the URL's length. The caller frees
 * `memory` with free(). Values are inserted unchanged: pass redirectURI and
 * scope already encoded for a query.
 *
 * If the URL would exceed 1023 characters (or an argument is NULL), the result
 * is the empty text: 1024 zero bytes, size 0. A URL is never truncated. */
VIRO_EXPORT MemoryStruct _authorizationRequest(const char *redirectURI, const char *clientID,
                                               const char *scope, int isProduction);

/* Back-channel requests. Each POSTs a form body with the single header
 * "Authorization: Basic <credential>" and returns the response body as a
 * zero-terminated text in a new allocation the caller frees with free();
 * `size` counts the body bytes. `memory` is never NULL (unless memory for the
 * one zero byte itself runs out). Values enter the body as passed: callers
 * form-encode them.
 *
 * Network, TLS and HTTP failures yield whatever body arrived, often the empty
 * text. A request whose URL, body or header line would not fit its buffer is
 * not sent and yields the empty text. TLS peer and host verification are
 * always on; connect and total time-outs come from the settings. */

/* Exchanges an authorization code at `tokenEndpoint` (no environment
 * selection of its own) with the current `codeVerifier`. */
VIRO_EXPORT MemoryStruct _requestToken(const char *authorizationCode, const char *redirectURI,
                                       const char *credential);

/* Selects the environment, then asks the token endpoint for new tokens. */
VIRO_EXPORT MemoryStruct _refreshToken(const char *credential, const char *refreshToken,
                                       int isProduction);

/* Selects the environment, revokes the access token, then the refresh token
 * (through revokeRefreshToken). Returns the answer to the first request. */
VIRO_EXPORT MemoryStruct _revokeToken(const char *accessToken, const char *refreshToken,
                                      const char *credential, int isProduction);

/* Revokes the refresh token at `revocationTokenEndpoint` as selected last;
 * isProduction is not used for a selection. */
VIRO_EXPORT void revokeRefreshToken(const char *refreshToken, const char *credential,
                                   int isProduction);

/* libcurl write callback appending to the MemoryStruct `record`. Returns
 * size * count, or 0 (which aborts the transfer) when memory runs out or the
 * size overflows; the record then keeps what it had collected. */
VIRO_EXPORT size_t writeFunction(void *data, size_t size, size_t count, void *record);

VIRO_EXTERN_C_END

#endif
