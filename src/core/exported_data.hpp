// The library's own names for the variables it exports.
//
// Code inside the library reads and writes these hidden names, which the
// linker binds inside the library. The exported names are aliases of the
// same storage (defined next to each variable), so a host program that
// defines a global of its own called `key`, `flags` or `codeVerifier` keeps
// its variable and the library keeps its own, instead of the library
// silently using the host's.
#pragma once

#include <cstdint>

#define VIRO_INTERNAL __attribute__((visibility("hidden")))

struct evp_pkey_st;
struct x509_st;
struct stack_st_X509;

extern "C" {

// Request core (viro/openid_connect.h).
VIRO_INTERNAL extern char viro_codeVerifier[1024];
VIRO_INTERNAL extern char viro_authorizationEndpoint[8192];
VIRO_INTERNAL extern char viro_tokenEndpoint[8192];
VIRO_INTERNAL extern char viro_revocationTokenEndpoint[8192];

// Crypto module state (viro/core_crypto.h).
VIRO_INTERNAL extern struct evp_pkey_st* viro_key;
VIRO_INTERNAL extern struct x509_st* viro_cert;
VIRO_INTERNAL extern struct stack_st_X509* viro_recips;
VIRO_INTERNAL extern std::int32_t viro_flags;
VIRO_INTERNAL extern bool viro_isTestingWithFakeCertificate;
VIRO_INTERNAL extern bool viro_loadEncryptedContentFromFile;
VIRO_INTERNAL extern bool viro_loadPlainContentFromFile;
VIRO_INTERNAL extern const char* viro_inputPath;
VIRO_INTERNAL extern const char* viro_encryptedOutputPath;
VIRO_INTERNAL extern void* viro_encryptedOutput;

}  // extern "C"

// Defines the exported `name` as another name of the hidden `viro_name`.
#define VIRO_EXPORTED_ALIAS(declaration, name) extern declaration __attribute__((alias("viro_" #name)))
