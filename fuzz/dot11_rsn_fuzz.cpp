// Fuzzes the RSN parser on a bare body: the first input byte picks the OUI
// (RSN or WPA), the rest (at most 255 bytes) is the body, copied to a block
// of exactly its size. Every pointer the parser gives must lie in the body
// with room for its count, and the accessors are tried up to one past each
// count.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "port/dot11_ie.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 256) {
        return 0;
    }
    const ULONG oui = (data[0] & 1) != 0 ? DOT11_OUI_WPA : DOT11_OUI_RSN;
    std::vector<UCHAR> body(data + 1, data + size);
    const size_t n = body.size();

    RSN_IE_INFO info;
    NDIS_STATUS status = Dot11ParseRsnIe(body.data(), oui, (UCHAR)n, &info);
    FUZZ_CHECK(status == NDIS_STATUS_SUCCESS || status == NDIS_STATUS_INVALID_DATA);
    FUZZ_CHECK(info.Oui == oui);
    FUZZ_CHECK((info.HasGroup == 1) == (info.GroupSuite != nullptr));
    if (info.GroupSuite != nullptr) {
        FUZZ_CHECK(FuzzWithin(body.data(), n, info.GroupSuite, DOT11_SUITE_LENGTH));
    }
    FUZZ_CHECK(info.PairwiseCount == 0 || info.PairwiseList != nullptr);
    FUZZ_CHECK(info.AkmCount == 0 || info.AkmList != nullptr);
    FUZZ_CHECK(info.PmkidCount == 0 || info.PmkidList != nullptr);
    if (info.PairwiseList != nullptr) {
        FUZZ_CHECK(FuzzWithin(body.data(), n, info.PairwiseList, (size_t)info.PairwiseCount * DOT11_SUITE_LENGTH));
    }
    if (info.AkmList != nullptr) {
        FUZZ_CHECK(FuzzWithin(body.data(), n, info.AkmList, (size_t)info.AkmCount * DOT11_SUITE_LENGTH));
    }
    if (info.PmkidList != nullptr) {
        FUZZ_CHECK(FuzzWithin(body.data(), n, info.PmkidList, (size_t)info.PmkidCount * DOT11_PMKID_LENGTH));
        // The group management suite, when there is one, follows the PMKID
        // list at once; without it a successful parse ends with the list.
        const UCHAR *afterPmkids = info.PmkidList + (size_t)info.PmkidCount * DOT11_PMKID_LENGTH;
        if (info.GroupManagementSuite != nullptr) {
            FUZZ_CHECK(info.GroupManagementSuite == afterPmkids);
            FUZZ_CHECK(FuzzWithin(body.data(), n, info.GroupManagementSuite, DOT11_SUITE_LENGTH));
            FUZZ_CHECK(status == NDIS_STATUS_SUCCESS);
        } else if (status == NDIS_STATUS_SUCCESS) {
            FUZZ_CHECK(afterPmkids == body.data() + n);
        }
    } else {
        FUZZ_CHECK(info.GroupManagementSuite == nullptr);
    }

    // A known group cipher maps back to the very suite.
    DOT11_CIPHER_ALGORITHM group = Dot11RsnGroupCipher(&info);
    if (group != DOT11_CIPHER_ALGO_NONE) {
        const UCHAR *g = info.GroupSuite;
        ULONG suite = (ULONG)g[0] | ((ULONG)g[1] << 8) | ((ULONG)g[2] << 16) | ((ULONG)g[3] << 24);
        FUZZ_CHECK(Dot11CipherSuiteFromCipher(oui, group) == suite);
    }
    for (USHORT i = 0; i <= info.PairwiseCount; i++) {
        DOT11_CIPHER_ALGORITHM cipher = Dot11RsnPairwiseCipherAt(&info, i);
        FUZZ_CHECK(i < info.PairwiseCount || cipher == DOT11_CIPHER_ALGO_NONE);
    }
    for (USHORT i = 0; i <= info.AkmCount; i++) {
        DOT11_AUTH_ALGORITHM auth = Dot11RsnAuthAt(&info, i);
        FUZZ_CHECK(i < info.AkmCount ? auth != (DOT11_AUTH_ALGORITHM)0 : auth == (DOT11_AUTH_ALGORITHM)0);
        if (auth != DOT11_AUTH_ALGO_80211_OPEN && auth != (DOT11_AUTH_ALGORITHM)0) {
            FUZZ_CHECK(Dot11AuthFromAkmSuite(Dot11AkmSuiteFromAuth(auth)) == auth);
        }
    }
    return 0;
}
