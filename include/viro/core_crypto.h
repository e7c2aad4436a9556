/* PKCS#12 identities, certificates and CMS messages on OpenSSL 3.
 * Compiles as C99 and as C++; OpenSSL headers are not needed to use it.
 *
 * The module keeps one process-wide identity (a private key with its
 * certificate) and a recipient list. Nothing here takes a lock: callers run
 * these functions one at a time.
 *
 * Results: every function that returns a MemoryStruct returns, on success, a
 * fresh block holding exactly the output bytes (`memory` is never NULL then,
 * even for zero output bytes) that the caller releases with free(); on failure
 * it returns memory == NULL, size == 0 and writes a diagnostic to standard
 * error followed by OpenSSL's error queue of the calling thread.
 *
 * Inputs are byte pointers with a signed 32-bit length; they are read, never
 * modified or kept. A NULL pointer or a negative length is a failure.
 *
 * PKCS#12 blobs: the integrity MAC is verified with the whole password (a
 * NULL password means "no password"). A blob that does not decode or whose
 * MAC does not verify makes the call write "Error verifying PKCS#12 file\n"
 * to standard output and leaves the module state alone; a blob whose key and
 * certificate cannot be extracted writes "Error parsing PKCS#12 file\n" to
 * standard output. Blobs protected with older algorithms (RC2, 3DES) open as
 * well: OpenSSL's legacy provider is loaded once, on first use. */
#ifndef VIRO_CORE_CRYPTO_H
#define VIRO_CORE_CRYPTO_H

#include <stdbool.h>
#include <stdint.h>

#include <viro/export.h>
#include <viro/memory_struct.h>

VIRO_EXTERN_C_BEGIN

/* OpenSSL's EVP_PKEY, X509 and STACK_OF(X509). */
struct evp_pkey_st;
struct x509_st;
struct stack_st_X509;

/* Module state. Each variable holds its own reference: replacing or
 * releasing one leaves the others intact. Read them, or set `flags`; the
 * functions below replace and release the rest. */
VIRO_EXPORT extern struct evp_pkey_st *key;      /* the loaded private key, or NULL */
VIRO_EXPORT extern struct x509_st *cert;         /* the loaded certificate, or NULL */
VIRO_EXPORT extern struct stack_st_X509 *recips; /* recipients of _encrypt, or NULL */
/* Flags of every CMS call; starts as CMS_BINARY (0x80): content is taken as
 * binary, line endings stay as they are. */
VIRO_EXPORT extern int32_t flags;

/* Settings stored by _setConfig (the strings are caller-owned and not
 * copied). Only isTestingWithFakeCertificate is read by this library. */
VIRO_EXPORT extern bool isTestingWithFakeCertificate;
VIRO_EXPORT extern bool loadEncryptedContentFromFile;
VIRO_EXPORT extern bool loadPlainContentFromFile;
VIRO_EXPORT extern const char *inputPath;
VIRO_EXPORT extern const char *encryptedOutputPath;
/* The second argument of the last _parseFakeCertificate in test mode. */
VIRO_EXPORT extern void *encryptedOutput;

/* Stores the five settings. */
VIRO_EXPORT void _setConfig(bool isTestingWithFakeCertificate, bool loadEncryptedContentFromFile,
                            bool loadPlainContentFromFile, const char *inputPath, const char *encryptedOutputPath);

/* Loads the identity of a DER PKCS#12 blob. Once the MAC has verified, `key`
 * and `cert` are released and replaced by what the blob yields (so after a
 * failed extraction the module holds neither); when both are present,
 * `recips` becomes a new list holding the certificate. On any failure writes
 * "Error Encrypting Data\n" to standard error; a failed extraction or a blob
 * without key leaves `recips` as it was. */
VIRO_EXPORT void _parseCertificate(const void *rawCert, int32_t certLength, const char *_key);

/* Test mode only (isTestingWithFakeCertificate), otherwise no effect: stores
 * `output` in encryptedOutput and loads `cert` and `key` from a PEM file
 * holding both in either order (the key unencrypted; the library never asks
 * for a password). An object that cannot be read leaves its variable NULL;
 * when both are read, `recips` becomes a list holding the certificate. A file
 * that cannot be opened changes nothing. Any failure writes
 * "Error parsing fake certificate\n" to standard error. */
VIRO_EXPORT void _parseFakeCertificate(const char *path, void *output);

/* The DER certificate of a PKCS#12 blob. Once the MAC has verified, `key` is
 * released and replaced by the blob's key (NULL if it has none); `cert` and
 * `recips` stay. Failure: empty result and "Error parsing fake certificate\n"
 * on standard error. */
VIRO_EXPORT MemoryStruct _getCert(const void *data, int32_t length, const char *password);

/* True when the blob holds a key and a certificate whose end of validity is
 * now or later. The start of validity, the issuer chain and revocation are
 * not examined. Touches no module state and writes only the PKCS#12 texts. */
VIRO_EXPORT bool _validateCertificate(const void *data, int32_t length, const char *password);

/* OpenSSL PEM password callback: copies the configured password
 * (VIRO_PEM_PASSWORD, empty by default), truncated to `size`, into `buffer`
 * without a terminating zero and returns the number of bytes copied. Nothing
 * in the library installs it. */
VIRO_EXPORT int pass_cb(char *buffer, int size, int rwflag, void *userData);

/* Copies the file's bytes to standard output; does nothing if it cannot be
 * opened. */
VIRO_EXPORT void showContent(const char *path);

/* Size of the file in bytes, truncated to 32 bits; -1 if it cannot be opened
 * or measured. */
VIRO_EXPORT int32_t fileSize(const char *path);

/* Has no effect. */
VIRO_EXPORT void printPublicKey(void *value);

/* CMS EnvelopedData (DER) of the bytes for `recips`, AES-256-CBC. A failure
 * writes "Error Encrypting Data\n" and releases `cert` and `recips` (a new
 * load is needed afterwards); `key` stays. */
VIRO_EXPORT MemoryStruct _encrypt(const void *data, int32_t length);

/* CMS EnvelopedData (DER) of the bytes for one DER X.509 certificate,
 * AES-256-CBC. Touches no module state. Failure text:
 * "Error Encrypting Data | 18B3C6E9-810B-469A-9CF3-475847E2C73D\n". */
VIRO_EXPORT MemoryStruct _encryptWithCert(const void *data, int32_t length, const void *certificate,
                                          int32_t certificateLength);

/* The content of a DER CMS EnvelopedData, decrypted with `key` (`cert`, when
 * loaded, picks the recipient entry). Touches no module state. Failure text:
 * "Error Decrypting Data\n". */
VIRO_EXPORT MemoryStruct _decrypt(const void *data, int32_t dataLength);

/* CMS SignedData (DER) with the bytes embedded, signed with `cert` and
 * `key`. A failure writes "Error Encrypting Data\n" and releases `cert`;
 * `key` and `recips` stay. */
VIRO_EXPORT MemoryStruct _sign(const void *data, int32_t length);

/* CMS SignedData (DER) with the bytes embedded, signed with the identity of
 * a PKCS#12 blob. Touches no module state. Failure text:
 * "Error Encrypting Data\n" (after the PKCS#12 text when the blob fails to
 * open). */
VIRO_EXPORT MemoryStruct _tmsSign(const void *data, int32_t length, const void *pkcs12, int32_t pkcs12Length,
                                  const char *password);

VIRO_EXTERN_C_END

#endif
