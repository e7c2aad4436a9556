// Finding the encrypted content of a DER enveloped message and encoding the
// message around content of another length: the frame must give back
// exactly the bytes OpenSSL's own encoder writes, and anything that is not
// plain DER enveloped data is left to the decoder.
#include <gtest/gtest.h>
#include <openssl/cms.h>

#include <string>
#include <vector>

#include <viro/core_crypto.h>

#include "core/crypto/enveloped_layout.hpp"
#include "crypto_fixtures.hpp"

namespace {

using namespace viro::crypto;
using namespace viro::test::crypto;

constexpr const char* kPassword = "a-password-of-26-character";

const unsigned char* bytesOf(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
int32_t len(const std::string& bytes) { return static_cast<int32_t>(bytes.size()); }

// What OpenSSL makes of the bytes: decoded and encoded again, or "" when
// they do not decode.
std::string reencoded(const std::string& der) {
    const unsigned char* cursor = bytesOf(der);
    CMS_ContentInfo* message = d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size()));
    if (message == nullptr) return {};
    unsigned char* out = nullptr;
    const int size = i2d_CMS_ContentInfo(message, &out);
    std::string result = size > 0 ? std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(size)) : "";
    OPENSSL_free(out);
    CMS_ContentInfo_free(message);
    return result;
}

class EnvelopedLayoutTest : public FreshModule {
protected:
    void SetUp() override {
        FreshModule::SetUp();
        id = fixtures.identity(KeyKind::Rsa);
        const std::string blob = fixtures.pkcs12(id, kPassword, Pkcs12Kind::Modern);
        _parseCertificate(blob.data(), len(blob), kPassword);
        ASSERT_NE(key, nullptr);
    }

    CryptoFixtures fixtures;
    Identity id;
};

TEST_F(EnvelopedLayoutTest, TheFrameAroundAMessagesOwnContentIsTheMessage) {
    const ToolResult fromTool = fixtures.openssl(
        "cms -encrypt -aes128 -binary -outform DER -in IN -out OUT " + id.certFile.string(), binaryPayload(300));
    ASSERT_EQ(fromTool.status, 0) << fromTool.diagnostics;
    const std::vector<std::pair<const char*, std::string>> messages = {
        {"from the module", take(_encrypt("x", 1))},
        {"from the tool", fromTool.output},
        {"with 64 KiB of content", take(_encrypt(binaryPayload(65536).data(), 65536))},
    };
    for (const auto& [what, der] : messages) {
        SCOPED_TRACE(what);
        const auto layout = locateEnvelopedContent(bytesOf(der), der.size());
        ASSERT_TRUE(layout);
        const DerElement& content = layout->content();
        EXPECT_EQ(layout->path[0].start, 0u);
        EXPECT_EQ(layout->path[0].end, der.size());
        const auto frame = frameAround(bytesOf(der), *layout, content.end - content.contents);
        ASSERT_TRUE(frame);
        EXPECT_TRUE(frame->head + der.substr(content.contents, content.end - content.contents) + frame->tail == der);
        EXPECT_EQ(frame->head.size(), content.contents);
    }
}

// Every enclosing length changes with the content, including the width of
// its length field; the result is the encoding OpenSSL itself writes.
TEST_F(EnvelopedLayoutTest, EnclosingLengthsFollowTheContentInTheShortestForm) {
    const std::string der = take(_encrypt("x", 1));
    const auto layout = locateEnvelopedContent(bytesOf(der), der.size());
    ASSERT_TRUE(layout);
    for (const std::size_t length : {0u, 1u, 127u, 128u, 255u, 256u, 65535u, 65536u, 16777215u, 16777216u}) {
        SCOPED_TRACE(length);
        const auto frame = frameAround(bytesOf(der), *layout, length);
        ASSERT_TRUE(frame);
        const std::string message = frame->head + std::string(length, '\x5A') + frame->tail;
        EXPECT_TRUE(reencoded(message) == message) << "not the encoder's own bytes";
        const auto again = locateEnvelopedContent(bytesOf(message), message.size());
        ASSERT_TRUE(again);
        EXPECT_EQ(again->content().end - again->content().contents, length);
        EXPECT_EQ(again->content().contents, frame->head.size());
    }
}

TEST_F(EnvelopedLayoutTest, LeavesEverythingButDerEnvelopedDataToTheDecoder) {
    const std::string der = take(_encrypt("sixteen bytes!!!", 16));
    const auto layout = locateEnvelopedContent(bytesOf(der), der.size());
    ASSERT_TRUE(layout);
    const std::size_t content = layout->content().start;
    const ToolResult streamed = fixtures.openssl(
        "cms -encrypt -aes256 -binary -stream -outform DER -in IN -out OUT " + id.certFile.string(), "streamed");
    ASSERT_EQ(streamed.status, 0) << streamed.diagnostics;

    std::string constructed = der;
    constructed[content] = '\xA0';  // the content as a constructed string
    std::string longLength = der;   // a length field of five bytes
    longLength.replace(1, 3, "\x85\x00\x00\x00\x00", 5);
    std::string overrun = der;  // the content claims more than its parent holds
    overrun[content + 1] = static_cast<char>(overrun[content + 1] + 1);
    std::string otherType = der;  // data, not enveloped data
    otherType[layout->path[0].contents + 10] = '\x01';
    const std::vector<std::pair<const char*, std::string>> refused = {
        {"signed data", take(_sign("payload", 7))},
        {"indefinite lengths", streamed.output},
        {"constructed content", constructed},
        {"five length bytes", longLength},
        {"content past its parent", overrun},
        {"other content type", otherType},
        {"truncated", der.substr(0, der.size() - 1)},
        {"header only", der.substr(0, 4)},
        {"one byte", der.substr(0, 1)},
        {"no bytes", ""},
    };
    for (const auto& [what, bytes] : refused) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(locateEnvelopedContent(bytesOf(bytes), bytes.size()));
    }
    EXPECT_FALSE(locateEnvelopedContent(nullptr, 10));
    // Bytes after the message are not part of it, as for the decoder.
    const std::string trailing = der + "trailing";
    const auto withTrailing = locateEnvelopedContent(bytesOf(trailing), trailing.size());
    ASSERT_TRUE(withTrailing);
    EXPECT_EQ(withTrailing->path[0].end, der.size());
}

}  // namespace
