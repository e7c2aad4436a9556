/* A small synchronous HTTP client over libcurl: create a request record, add
 * header fields, perform it on the calling thread, read the response straight
 * from the record, destroy it. Compiles as C99 and as C++.
 *
 * Transport:
 *   - TLS peer and host-name verification are always on. Trusted CAs come from
 *     the library's CA setting (VIRO_CA_BUNDLE, see viro/settings.hpp), the
 *     same as for the OpenID Connect requests; empty means the system store.
 *   - The connect time-out setting (VIRO_CONNECT_TIMEOUT_MS) bounds connecting,
 *     TLS handshake included. Once connected, a transfer has no time limit:
 *     long polls and slow downloads go on until the server is done or the
 *     caller stops them with http_cancel_request. A caller that wants slow
 *     servers given up sets a stall limit on the request
 *     (http_set_stall_limit); the total time-out setting does not apply here.
 *   - Cookie files are kept readable and writable by their owner only (mode
 *     0600): a missing file is created so, an existing one is narrowed to it.
 *   - Redirections are never followed; connections and TLS sessions are reused
 *     across records and threads.
 *
 * Outcome of _httpPerformRequest (see viro/result.h):
 *   - transfer completed: result_createSuccess(2), except
 *       status 401                          -> result_create(68, 13, 13)
 *       status 403                          -> result_create(68, 12, 12)
 *       any status but 304 naming a target  -> result_create(68, 14, 0),
 *                                              target in `redirectUrl`
 *     Other statuses (404, 500, ...) are success; read `statusCode`.
 *   - transfer failed with libcurl error e: result_create(33, 7, e). This
 *     includes a failed TLS handshake (CURLE_SSL_CONNECT_ERROR, 35) and a
 *     certificate that does not verify (CURLE_PEER_FAILED_VERIFICATION, 60):
 *     both mean no server could be reached safely. Cancellation gives
 *     e = CURLE_ABORTED_BY_CALLBACK (42); memory running out while receiving
 *     gives e = CURLE_WRITE_ERROR (23) and keeps what was collected before.
 *     `statusCode` is 0 when no response arrived.
 *
 * Threads: one thread performs a record; any other thread may call
 * http_cancel_request on it meanwhile. Distinct records may be performed
 * concurrently. Every other field belongs to the performing thread until
 * _httpPerformRequest returns. */
#ifndef VIRO_HTTP_REQUEST_H
#define VIRO_HTTP_REQUEST_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <viro/export.h>
#include <viro/result.h>

VIRO_EXTERN_C_BEGIN

/* One header field, a node of a singly linked list.
 *
 * Request fields: `name` and `value` are the caller's strings, not copied; they
 * must stay valid until the record is destroyed. `line` is NULL.
 * Response fields: `line` is the record's zero-terminated copy of one received
 * line without its trailing white space; `name` and `value` point into it.
 * A line without a colon (the status line) is all name with an empty value;
 * the value keeps leading white space ("Content-Type: text/html" gives the
 * value " text/html").
 *
 * List order: the first node ever added stays at the head and every later one
 * is inserted directly behind it, so a walk yields the first entry and then
 * the others newest first. */
typedef struct HttpHeaderField {
    const char *name;
    const char *value;
    char *line;
    struct HttpHeaderField *next;
} HttpHeaderField;

struct HttpRequest;
/* Called on the performing thread at every progress report. */
typedef void (*HttpProgressCallback)(struct HttpRequest *request);

/* A request and, after perform, its response. One heap block owned by the
 * library: free it with http_destroy_request only. */
typedef struct HttpRequest {
    char *url;    /* owned copy */
    char *method; /* owned copy; only "POST" and "PUT" (exact) differ from GET */
    int32_t statusCode; /* -1 until performed; then the status, 0 without response */
    /* Cookie file read before and written after each perform, with mode 0600;
     * NULL for none. Set by the caller, never freed by the library. */
    const char *cookieFile;
    /* 0, or 1 once cancellation was requested. Written from another thread:
     * use http_cancel_request, and read it only when no transfer runs. */
    int32_t cancelled;
    uint64_t responseSize; /* bytes in `response`, without the trailing zero */
    int64_t uploadTotal;   /* counters of the latest progress report */
    int64_t uploadNow;
    int64_t downloadTotal;
    int64_t downloadNow;
    char *body;        /* request body, owned (taken over at creation) */
    char *response;    /* owned; the body received, plus one zero byte; NULL before any byte */
    char *redirectUrl; /* owned; target named by the latest response, else NULL */
    int64_t bodySize;  /* bytes in `body`, 0 without body */
    HttpProgressCallback progressCallback;
    uint64_t userData1; /* caller values, never interpreted */
    uint64_t userData2;
    HttpHeaderField *requestHeaders;  /* owned nodes */
    HttpHeaderField *responseHeaders; /* owned nodes and lines */
    uint64_t userData3;
    uint8_t dataFlag; /* cleared by every received body chunk; never set by the library */
} HttpRequest;

/* Initialises libcurl for the whole process (once; later calls do nothing)
 * and returns true. Call it before the first request; thread-safe. */
VIRO_EXPORT bool http_init(void);

/* A new record for `method` on `url`, both copied.
 *
 * `body` (may be NULL) must be a block from malloc/calloc/realloc: on success
 * the record takes it over and frees it on destroy; it is not copied.
 * `bodyLength` is its size in bytes and is ignored when `body` is NULL.
 *
 * Returns NULL, leaving `body` with the caller, when `url` or `method` is
 * NULL, when `body` is given with a negative `bodyLength`, or when memory runs
 * out. Free the record with http_destroy_request. */
VIRO_EXPORT HttpRequest *_httpCreateRequest(const char *url, const char *method, char *body, int32_t bodyLength,
                                            HttpProgressCallback progressCallback, uint64_t userData1,
                                            uint64_t userData2, uint64_t userData3);

/* Adds the field "name: value" to be sent, in the list order described at
 * HttpHeaderField. The strings are not copied and must outlive the record.
 * Returns true when added; false when an argument is NULL or memory runs out,
 * in which case the list is unchanged. */
VIRO_EXPORT bool _httpAddHeaderField(HttpRequest *request, const char *name, const char *value);

/* Runs the request and blocks until it ends; returns the outcome described at
 * the top of this header. May be called again on the same record: new body
 * bytes are appended to `response`, new lines join `responseHeaders`,
 * `statusCode` and `redirectUrl` describe the latest response. A NULL
 * request gives result_create(33, 7, CURLE_BAD_FUNCTION_ARGUMENT). */
VIRO_EXPORT Result _httpPerformRequest(HttpRequest *request);

/* Gives the following performs of `request` a stall limit: a transfer that
 * moves less than one byte per second for `seconds` seconds in a row is
 * aborted with result_create(33, 7, CURLE_OPERATION_TIMEDOUT (28)); the bytes
 * received before stay in the record. 0, the default, means no stall limit.
 * Call it while no transfer of the record runs. Returns false, changing
 * nothing, for a NULL request or a negative number of seconds. */
VIRO_EXPORT bool http_set_stall_limit(HttpRequest *request, int32_t seconds);

/* Asks a running (or the next) transfer of `request` to stop at its next
 * progress report. Safe from any thread while another performs the record;
 * the record must not be destroyed concurrently. NULL is ignored. */
VIRO_EXPORT void http_cancel_request(HttpRequest *request);

/* Frees the record with its copies, body, response, redirection target,
 * header nodes and received lines. Does not free the caller's header strings
 * or `cookieFile`. NULL is ignored. */
VIRO_EXPORT void http_destroy_request(HttpRequest *request);

/* Body receiver in libcurl's write-callback shape; `request` is an
 * HttpRequest. Appends size * count bytes to `response` (keeping a zero byte
 * behind them) and clears `dataFlag`. Returns size * count, or 0 when memory
 * runs out, leaving `response` and `responseSize` as they were. */
VIRO_EXPORT size_t onWriteCallback(char *data, size_t size, size_t count, void *request);

/* Progress hook in libcurl's older double-precision shape; `request` is an
 * HttpRequest. Truncates each counter toward zero (NaN and values outside the
 * 64-bit range count as 0) and stores them like the 64-bit hook: returns
 * non-zero when the transfer is to stop. */
VIRO_EXPORT int networkTransferProgress(void *request, double downloadTotal, double downloadNow,
                                        double uploadTotal, double uploadNow);

/* Resizes `pointer` to `size` bytes, or allocates `size` bytes when it is
 * NULL. Returns the block, to be freed with free(), or NULL when memory runs
 * out (the old block then stays valid and still the caller's). A `size` of 0
 * counts as 1, so it never frees the block. */
VIRO_EXPORT void *customRealloc(void *pointer, size_t size);

/* Cuts trailing white space (isspace) off `text` in place and returns `text`.
 * Leading white space stays; NULL and "" come back unchanged. */
VIRO_EXPORT char *trim(char *text);

VIRO_EXTERN_C_END

#endif
