// Result words: packing, reading, and both text tables byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include <viro/result.h>

namespace {

// The expected texts are spelled with explicit UTF-8 bytes so an editor or
// compiler that re-encodes the sources cannot make both sides agree wrongly.
constexpr const char* kUnknownError = "Es ist ein unbekannter Fehler aufgetreten.";

// Renders a word as four hex bytes, highest first, so a failed comparison shows which field is
// off. The code sits in the top byte, the library in the next and the detail in the low sixteen
// bits: library 68, code 12, detail 12 make 0x0C44000C, printed "0C 44 00 0C".
std::string bytesOf(Result word) {
    const std::uint32_t w = result_getIdentifier(word);
    // Four two-digit groups, three spaces and the terminator take 12 bytes, so 16 suffice. The top
    // byte needs no mask because shifting an unsigned 32-bit value right by 24 leaves at most
    // 0xFF.
    char text[16];
    std::snprintf(text, sizeof text, "%02X %02X %02X %02X", w >> 24, (w >> 16) & 0xFF, (w >> 8) & 0xFF, w & 0xFF);
    return text;
}

// Values too wide for their field are cut to its low bits and must not spill into a neighbour:
// library 0x144 becomes 44, detail 0x12345 becomes 23 45. Negative values follow the same rule in
// two's complement, so code -2 becomes FE and detail -3 becomes FF FD.
TEST(ResultCreate, PacksTheLowBitsOfEachField) {
    struct Case {
        std::int32_t library, code, detail;
        const char* bytes;
    };
    const Case cases[] = {
        {68, 12, 12, "0C 44 00 0C"},
        {68, 13, 13, "0D 44 00 0D"},
        {68, 14, 0, "0E 44 00 00"},
        {33, 7, 35, "07 21 00 23"},
        {0x144, 1, 0x12345, "01 44 23 45"},
        {2, -1, 0, "FF 02 00 00"},
        {-1, -2, -3, "FE FF FF FD"},
        {0, 0, 0xFFFF, "00 00 FF FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.library) + "/" + std::to_string(c.code) + "/" + std::to_string(c.detail));
        EXPECT_EQ(bytesOf(result_create(c.library, c.code, c.detail)), c.bytes);
    }
}

// A success word is a word with code 0 and detail 0, and its library is cut like any other: 0x1244
// leaves 44.
TEST(ResultCreate, SuccessWordCarriesOnlyTheLibrary) {
    const Result word = result_createSuccess(2);
    EXPECT_EQ(bytesOf(word), "00 02 00 00");
    EXPECT_EQ(word, result_create(2, 0, 0));
    EXPECT_STREQ(result_getString(word), "Es ist kein Fehler aufgetreten.");
    EXPECT_STREQ(result_getLibraryName(word), "ORVEK Networking API");
    EXPECT_EQ(bytesOf(result_createSuccess(0x1244)), "00 44 00 00");
}

TEST(ResultLibraryName, EveryIdentifierOfTheTableAndNothingElse) {
    struct Entry {
        int id;
        const char* name;
    };
    const Entry table[] = {
        {0x01, "ORVEK SmartCard API"},
        {0x02, "ORVEK Networking API"},
        {0x03, "ORVEK PCSC API"},
        {0x10, "ORVEK SmartCard API for ORVEK Readers"},
        {0x11, "ORVEK SmartCard API for KOBIL Readers"},
        {0x1F, "ORVEK SmartCard API for P12 Readers"},
        {0x20, "OpenSSL Library"},
        {0x21, "LibCURL HTTP Library"},
        {0x30, "ORVEK PCSC API for MiDentity Air"},
        {0x31, "ORVEK PCSC API for KOBIL"},
        {0x32, "ORVEK PCSC API using WinSCard-API"},
        {0x33, "ORVEK PCSC API for FEITIAN"},
        {0x3F, "ORVEK PCSC API using P12"},
        {0x44, "HTTP Response"},
    };
    for (int id = 0; id < 256; ++id) {
        // Starts as the fallback text and is replaced only on a match, so the loop also proves
        // that identifiers outside the table have no name of their own. Being a std::string, it
        // makes EXPECT_EQ compare characters and not pointers.
        std::string expected = "Unbekannte Bibliothek";
        for (const auto& entry : table)
            if (entry.id == id) expected = entry.name;
        SCOPED_TRACE(id);
        // Code and detail play no part.
        EXPECT_EQ(result_getLibraryName(result_create(id, 0, 0)), expected);
        // Sets every bit outside the library byte, so a lookup that let code or detail bits in
        // would fail here.
        EXPECT_EQ(result_getLibraryName(result_create(id, 0xFF, 0xFFFF)), expected);
    }
}

TEST(ResultString, EveryCodeOfTheTableAndTheFallback) {
    // The index is the code, so the order matters. Literals are split after \xBC where a "b" or
    // "f" follows, because a hex escape swallows every hex digit after it; "sseln" needs no split,
    // as "s" is not one.
    const char* table[] = {
        "Es ist kein Fehler aufgetreten.",
        "Eine interne Funktion wurde fehlerhaft aufgerufen.",
        "Fehler beim initialisieren.",
        "Der Arbeitsspeicher ist voll.",
        "Der Leser reagiert nicht oder ist nicht verbunden. Bitte \xC3\xBC"
        "berpr\xC3\xBC"
        "fen Sie die Verbindung zu Ihrem mIDentity air und schalten Sie diesen aus und wieder ein.",
        "Es ist ein Fehler mit Ihrer Smartcard aufgetreten. Bitte ziehen Sie den mIDentity air vom PC, falls dieser "
        "dort gesteckt ist",
        "Fehler beim Ver- oder Entschl\xC3\xBCsseln aufgetreten.",
        "Die Verbindung zum Server ist fehlgeschlagen. Bitte \xC3\xBC"
        "berpr\xC3\xBC"
        "fen Sie Ihre Internetverbindung.",
        "Der Server hat auf die Anfrage mit einem HTTP-Fehler geantwortet.",
        "Verbindung zum Proxy konnte nicht hergestellt werden.",
        "Bei der Kommunikation mit der Smartcard ist ein Fehler aufgetreten",
    };
    for (int code = 0; code < 256; ++code) {
        std::string expected = kUnknownError;
        // Keeps the index inside the table, which ends at code 10. Codes 16 and 17 are set apart
        // below; 11 to 15 and everything from 18 up keep the fallback.
        if (code < 11) expected = table[code];
        if (code == 16) expected = "Ein Vorgang wurde abgebrochen.";
        if (code == 17) expected = "Die Eingabe war nicht korrekt.";
        SCOPED_TRACE(code);
        // Library and detail play no part.
        EXPECT_EQ(result_getString(result_create(0, code, 0)), expected);
        EXPECT_EQ(result_getString(result_create(0x44, code, 0xFFFF)), expected);
    }
}

// Code 12 lies in the gap between the tables' entries, so the text is the fallback while library
// 68 (0x44) still resolves.
TEST(ResultString, WordsOfTheHttpApiReadAsDocumented) {
    const Result forbidden = result_create(68, 12, 12);
    EXPECT_STREQ(result_getString(forbidden), kUnknownError);
    EXPECT_STREQ(result_getLibraryName(forbidden), "HTTP Response");
    EXPECT_STREQ(result_getLibraryName(result_create(33, 7, 7)), "LibCURL HTTP Library");
}

TEST(ResultIdentifier, IsTheWholeWordAndLogHasNoEffect) {
    const Result word = result_create(0x21, 7, 0x2A);
    EXPECT_EQ(result_getIdentifier(word), 0x0721002Au);
    // Capture has to start before the call, and each stream is read back separately, so output on
    // either one fails the test.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    result_log(word);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
