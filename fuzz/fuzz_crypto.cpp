// Arbitrary bytes into the functions that decode outside input: CMS
// messages (_decrypt), PKCS#12 blobs (_parseCertificate, _getCert) and
// certificates (_encryptWithCert). The first byte picks the function; for the
// PKCS#12 entry points the bytes up to the first zero after it are the
// password and the rest is the blob. Messages that decryption reads in place
// must also give back their own bytes when framed around their own content.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <viro/core_crypto.h>

#include "crypto_harness.hpp"

#include <openssl/evp.h>

#include "core/crypto/enveloped_layout.hpp"
#include "core/crypto/module_state.hpp"
#include "core/exported_data.hpp"

using viro::fuzz::size32;

namespace {

void reframesItself(const uint8_t* der, std::size_t size) {
    const auto layout = viro::crypto::locateEnvelopedContent(der, size);
    if (!layout) return;
    const auto& content = layout->content();
    const auto frame = viro::crypto::frameAround(der, *layout, content.end - content.contents);
    if (!frame) return;
    const std::string own(reinterpret_cast<const char*>(der), layout->path[0].end);
    const std::string framed = frame->head +
                               std::string(reinterpret_cast<const char*>(der) + content.contents,
                                           content.end - content.contents) +
                               frame->tail;
    // Lengths written in a longer form than DER's shortest come back
    // shorter; everything else must come back as it was.
    if (framed.size() > own.size() || (framed.size() == own.size() && framed != own)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    viro::fuzz::closeTargetOutput(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const auto [selector, rest, restSize, password, blob, blobSize] = viro::fuzz::splitInput(data, size);

    switch (selector % 4) {
    case 0:
        reframesItself(rest, restSize);
        std::free(_decrypt(rest, size32(restSize)).memory);
        break;
    case 1:
        _parseCertificate(blob, size32(blobSize), password.c_str());
        // A loaded identity makes the next inputs reach decryption too. Not
        // one with a key-agreement key: OpenSSL 3.0's key-agreement
        // decryption corrupts its heap on hostile recipients, a fault of the
        // dependency that this harness cannot find anything beyond.
        if (viro_key != nullptr && EVP_PKEY_get_base_id(viro_key) != EVP_PKEY_RSA) viro::crypto::resetModuleState();
        break;
    case 2:
        std::free(_getCert(blob, size32(blobSize), password.c_str()).memory);
        break;
    default:
        std::free(_encryptWithCert("fuzz", 4, rest, size32(restSize)).memory);
        break;
    }
    return 0;
}
