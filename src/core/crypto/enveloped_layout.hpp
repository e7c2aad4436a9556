// Where the encrypted content of a DER EnvelopedData message lies, and the
// same message encoded around content of another length. Decryption reads
// the ciphertext where the caller holds it instead of decoding a copy of it;
// encryption writes the ciphertext straight into the result block between
// the bytes that surround it.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>

namespace viro::crypto {

// One DER element: where its header starts, where its contents start and
// where it ends, as offsets into the encoding.
struct DerElement {
    std::size_t start = 0;
    std::size_t contents = 0;
    std::size_t end = 0;
    unsigned char tag = 0;
};

// The elements from the ContentInfo down to the encrypted content: the
// ContentInfo, its [0] content, the EnvelopedData, its EncryptedContentInfo
// and the encryptedContent itself ([0] IMPLICIT OCTET STRING, primitive).
struct EnvelopedLayout {
    std::array<DerElement, 5> path;

    const DerElement& content() const { return path.back(); }
};

// The layout of `der` when it starts with an EnvelopedData ContentInfo whose
// enclosing elements have one-byte tags and definite lengths of at most four
// bytes and whose content is one primitive string; nullopt otherwise (other
// content types, detached or constructed content, indefinite lengths), for
// the caller to decode the message whole. Every element is checked to lie
// inside its parent and inside `length`; bytes past the ContentInfo are
// ignored, as the decoder ignores them. Nothing else is validated here: the
// bytes between these elements are left to the decoder.
std::optional<EnvelopedLayout> locateEnvelopedContent(const unsigned char* der, std::size_t length);

// The encoding of the message in `der` (laid out as `layout`) with content
// of `contentLength` bytes in place of its own: `head` ends with the
// content's header, `tail` is what follows the content. Enclosing lengths
// change by the difference, written in the shortest form as DER requires.
// nullopt when a length would need more than four bytes.
struct EnvelopeFrame {
    std::string head;
    std::string tail;
};
std::optional<EnvelopeFrame> frameAround(const unsigned char* der, const EnvelopedLayout& layout,
                                         std::size_t contentLength);

}  // namespace viro::crypto
