// Packing of result words and their two fixed text tables.
#include <viro/result.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace {

// Also stands in kMessages for the codes 11 to 15, so a gap inside the table reads the same as a
// code past its end.
constexpr const char* kUnknownLibrary = "Unbekannte Bibliothek";
constexpr const char* kUnknownError = "Es ist ein unbekannter Fehler aufgetreten.";

struct LibraryName {
    std::uint8_t id;
    const char* name;
};

// The ids have gaps (0x03 is followed by 0x10), so this table is searched by id, while kMessages
// is indexed directly.
constexpr LibraryName kLibraries[] = {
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

// Indexed by code; every code past the end shares the unknown-error text.
constexpr const char* kMessages[] = {
    "Es ist kein Fehler aufgetreten.",
    "Eine interne Funktion wurde fehlerhaft aufgerufen.",
    "Fehler beim initialisieren.",
    "Der Arbeitsspeicher ist voll.",
    "Der Leser reagiert nicht oder ist nicht verbunden. Bitte überprüfen Sie die Verbindung zu Ihrem mIDentity "
    "air und schalten Sie diesen aus und wieder ein.",
    "Es ist ein Fehler mit Ihrer Smartcard aufgetreten. Bitte ziehen Sie den mIDentity air vom PC, falls dieser "
    "dort gesteckt ist",
    "Fehler beim Ver- oder Entschlüsseln aufgetreten.",
    "Die Verbindung zum Server ist fehlgeschlagen. Bitte überprüfen Sie Ihre Internetverbindung.",
    "Der Server hat auf die Anfrage mit einem HTTP-Fehler geantwortet.",
    "Verbindung zum Proxy konnte nicht hergestellt werden.",
    "Bei der Kommunikation mit der Smartcard ist ein Fehler aufgetreten",
    kUnknownError,
    kUnknownError,
    kUnknownError,
    kUnknownError,
    kUnknownError,
    "Ein Vorgang wurde abgebrochen.",
    "Die Eingabe war nicht korrekt.",
};

}  // namespace

// Packs the code into bits 24 to 31, the library into bits 16 to 23 and the detail into the low 16
// bits. For example, library 0x21, code 8 and detail 404 (0x194) give 0x08210194. Larger arguments
// are cut to their field without an error: code 256 becomes 0, which reads as success.
extern "C" Result result_create(std::int32_t library, std::int32_t code, std::int32_t detail) {
    // Unsigned arithmetic: negative arguments keep their low bits without
    // shifting a sign bit.
    const auto c = static_cast<std::uint32_t>(code) & 0xFFu;
    const auto l = static_cast<std::uint32_t>(library) & 0xFFu;
    const auto d = static_cast<std::uint32_t>(detail) & 0xFFFFu;
    return (c << 24) | (l << 16) | d;
}

// Code 0 selects the first entry of kMessages; the library id stays in the word, so its name can
// still be looked up.
extern "C" Result result_createSuccess(std::int32_t library) { return result_create(library, 0, 0); }

extern "C" std::uint32_t result_getIdentifier(Result result) { return result; }

// Returns a pointer to static text, which callers must not free. For 0x08210194 the shift and mask
// leave 0x21, the cURL entry.
extern "C" const char* result_getLibraryName(Result result) {
    const auto id = (result >> 16) & 0xFFu;
    for (const auto& entry : kLibraries)
        if (entry.id == id) return entry.name;
    return kUnknownLibrary;
}

extern "C" const char* result_getString(Result result) {
    const auto code = static_cast<std::size_t>(result >> 24);
    // The bounds check is needed because the code field can hold up to 255, far more than the
    // table has entries.
    return code < std::size(kMessages) ? kMessages[code] : kUnknownError;
}

extern "C" void result_log(Result) {}
