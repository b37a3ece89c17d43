// Fuzzes the element parsers over an arbitrary element list: SSID, channel,
// rates (all and basic only) and the WPA vendor element, whose body then goes
// through the RSN parser as WPA; the RSN element goes through it as RSN.
#include <cstring>

#include "fuzz/fuzz_check.h"
#include "port/dot11_ie.h"

// Asserts nothing about the suites: the accessor calls are there to make reads through the
// pointers the parse stored in info, which point into body, so body must outlive the call.
static void ParseSuites(const UCHAR *body, UCHAR length, ULONG oui)
{
    RSN_IE_INFO info;
    if (Dot11ParseRsnIe(body, oui, length, &info) == NDIS_STATUS_SUCCESS) {
        (void)Dot11RsnGroupCipher(&info);
        // Runs one index past the count, so a count of 2 asks for 0, 1 and 2, and an empty list is
        // still asked for entry 0.
        for (USHORT i = 0; i <= info.PairwiseCount; i++) {
            (void)Dot11RsnPairwiseCipherAt(&info, i);
        }
        for (USHORT i = 0; i <= info.AkmCount; i++) {
            (void)Dot11RsnAuthAt(&info, i);
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0xFFFF) {
        return 0;
    }
    const ULONG length = (ULONG)size;

    DOT11_SSID ssid;
    // Cleared first because the failure branch below reads the length, which would be
    // indeterminate if the parser returned without writing it.
    std::memset(&ssid, 0, sizeof(ssid));
    if (Dot11IeGetSsid(data, length, &ssid) == NDIS_STATUS_SUCCESS) {
        FUZZ_CHECK(ssid.uSSIDLength <= DOT11_SSID_MAX_LENGTH);
    } else {
        FUZZ_CHECK(ssid.uSSIDLength == 0);
    }

    UCHAR channel;
    (void)Dot11IeGetChannel(data, length, &channel);

    for (BOOLEAN basicOnly = FALSE; basicOnly <= TRUE; basicOnly++) {
        DOT11_RATE_SET rates;
        // An impossible length as a marker: success has to replace it to pass the maximum check,
        // and failure has to leave it untouched.
        rates.uRateSetLength = 0xFFFFFFFF;
        if (Dot11IeGetRates(data, length, basicOnly, &rates) == NDIS_STATUS_SUCCESS) {
            FUZZ_CHECK(rates.uRateSetLength <= DOT11_RATE_SET_MAX_LENGTH);
            for (ULONG i = 0; i < rates.uRateSetLength; i++) {
                FUZZ_CHECK(!basicOnly || (rates.ucRateSet[i] & DOT11_RATE_BASIC_FLAG) != 0);
            }
        } else {
            FUZZ_CHECK(rates.uRateSetLength == 0xFFFFFFFF);
        }
    }

    UCHAR bodyLength;
    const UCHAR *body;
    if (Dot11IeFindWpa(data, length, &bodyLength, &body) == NDIS_STATUS_SUCCESS) {
        // Six bytes precede the body: ID, length and four that the element's length counts but
        // bodyLength doesn't. An element length of 22 gives bodyLength 18 and a span of 24.
        FUZZ_CHECK(FuzzWithin(data, size, body - 6, (size_t)bodyLength + 6));
        FUZZ_CHECK(body[-6] == DOT11_INFO_ELEMENT_ID_VENDOR_SPECIFIC && body[-5] == bodyLength + 4);
        ParseSuites(body, bodyLength, DOT11_OUI_WPA);
    } else {
        FUZZ_CHECK(bodyLength == 0 && body == nullptr);
    }
    if (Dot11IeFind(data, length, DOT11_INFO_ELEMENT_ID_RSN, &bodyLength, &body) == NDIS_STATUS_SUCCESS) {
        ParseSuites(body, bodyLength, DOT11_OUI_RSN);
    }
    return 0;
}
