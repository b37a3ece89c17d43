// Station sets through the OID path, as one table run in order (a row sees
// the settings the rows above it left): header errors, each body's length
// and count limits, keys, each setting read back, and buffers whose sizes
// wrap in 32 bits, refused without a read outside them (the buffers are
// exactly as long as the request, so AddressSanitizer sees any overread).
#include "station_fixture.h"

#include <functional>
#include <mutex>

#include "station/station_oid.h"

// The proxy's key installs, recorded and answered with success.
namespace {
// One recorded install. The address and key are copied, so the checks do not depend on how long
// the caller keeps its buffers.
struct KeyCall {
    std::vector<UCHAR> address;
    ULONG index;                        // the key index, or the direction of a key-mapping key
    ULONG algorithm;
    std::vector<UCHAR> key;
};
// Guards gKeyCalls while the wrappers append to it and while the test empties it between rows.
std::mutex gKeyLock;
// Emptied before each row, so a row's check sees just the installs its own set caused, in call
// order.
std::vector<KeyCall> gKeyCalls;
}  // namespace

// Takes the place of the proxy function through the linker's symbol wrapping, which sends calls
// for a symbol to the same name prefixed with __wrap_. The symbol is the mangled C++ name, hence
// extern "C" here. The mangled name encodes the parameter types, so changing the proxy function's
// signature means changing this name as well, or the calls are no longer caught.
extern "C" NDIS_STATUS __wrap__Z21ProxySetKeyMappingKeyP9_HW_PROXYPKhjhjjPh(PHW_PROXY, const UCHAR *peer,
                                                                              ULONG direction, BOOLEAN, ULONG algorithm,
                                                                              ULONG length, PUCHAR key)
{
    std::lock_guard<std::mutex> lock(gKeyLock);
    // The direction is kept in the index field. The key is copied by the length argument, so a
    // wrong length handed down by the station changes the recorded key and fails the comparison.
    gKeyCalls.push_back({std::vector<UCHAR>(peer, peer + 6), direction, algorithm, std::vector<UCHAR>(key, key + length)});
    // Success lets the station go on to the next entry of an array, which the row with two keys
    // and a partial entry depends on.
    return NDIS_STATUS_SUCCESS;
}

// The counterpart for default keys, which records the key index where the other wrapper records
// the direction. The same tie between mangled name and signature holds.
extern "C" NDIS_STATUS __wrap__Z18ProxySetDefaultKeyP9_HW_PROXYPKhjhjjS2_(PHW_PROXY, const UCHAR *address,
                                                                           ULONG index, BOOLEAN, ULONG algorithm,
                                                                           ULONG length, const UCHAR *key)
{
    std::lock_guard<std::mutex> lock(gKeyLock);
    gKeyCalls.push_back({std::vector<UCHAR>(address, address + 6), index, algorithm,
                         std::vector<UCHAR>(key, key + length)});
    return NDIS_STATUS_SUCCESS;
}

namespace tavro::test {
namespace {

enum : ULONG { OPEN = 1, SHARED = 2, RSNA = 6, RSNA_PSK = 7 };
enum : ULONG { NONE = 0, WEP40 = 1, TKIP = 2, CCMP = 4, WEP104 = 5 };

// The second byte differs between the three addresses, and Pmkid repeats it as the PMKID value, so
// entries of different access points cannot be mistaken for each other.
const std::vector<UCHAR> kApA = {0x02, 0xA0, 0, 0, 0, 1};
const std::vector<UCHAR> kApB = {0x02, 0xB0, 0, 0, 0, 2};
const std::vector<UCHAR> kApC = {0x02, 0xC0, 0, 0, 0, 3};

// Builds one 36-byte SSID entry: a 4-byte length and 32 name bytes padded with zeros. A name over
// 32 bytes would be cut by the resize while its length stayed, so the 33-byte row builds its entry
// by hand.
std::vector<UCHAR> Ssid(const std::string &name)
{
    std::vector<UCHAR> s = Le32((ULONG)name.size());
    for (char c : name) {
        s.push_back((UCHAR)c);
    }
    s.resize(36, 0);
    return s;
}

// The count n is independent of the entries passed, which lets a row claim two SSIDs and supply
// one. The header arguments can be overridden to produce a wrong type, revision or size; the
// default 48 is the 12-byte head plus one entry.
std::vector<UCHAR> SsidList(ULONG n, std::initializer_list<std::vector<UCHAR>> ssids, UCHAR type = 0x80,
                            UCHAR revision = 1, USHORT size = 48)
{
    return Cat({Header(type, revision, size), Le32(n), Le32(n), Cat(ssids)});
}

// Here too n may disagree with the data. The addresses are simply joined, so one element may hold
// several of them: AddressList(9, {Addresses(9)}) yields 12 + 9 * 6 = 66 bytes.
std::vector<UCHAR> AddressList(ULONG n, std::vector<std::vector<UCHAR>> addresses)
{
    std::vector<UCHAR> out = ListHead(20, n, n);
    for (const std::vector<UCHAR> &a : addresses) {
        out = Cat({out, a});
    }
    return out;
}

// Returns n addresses as one run of bytes. They differ in the last byte, which holds the index and
// so stays unique up to 256 addresses.
std::vector<UCHAR> Addresses(size_t n)
{
    std::vector<UCHAR> out;
    for (size_t i = 0; i < n; i++) {
        out = Cat({out, {0x02, 0x10, 0, 0, 0, UCHAR(i)}});
    }
    return out;
}

// A count larger than the ids makes a truncated list: PhyList(5, {0}) is 16 bytes long but claims
// 12 + 5 * 4 = 32, the BytesNeeded its row expects.
std::vector<UCHAR> PhyList(ULONG n, std::vector<ULONG> ids)
{
    std::vector<UCHAR> out = ListHead(16, n, n);
    for (ULONG id : ids) {
        out = Cat({out, Le32(id)});
    }
    return out;
}

// Takes both counts from the vector, so this list is consistent with its own length, and rows
// built from it test the number and choice of ciphers.
std::vector<UCHAR> CipherList(std::vector<ULONG> ciphers)
{
    std::vector<UCHAR> out = ListHead(16, (ULONG)ciphers.size(), (ULONG)ciphers.size());
    for (ULONG c : ciphers) {
        out = Cat({out, Le32(c)});
    }
    return out;
}

// The first n bytes.
std::vector<UCHAR> Head(const std::vector<UCHAR> &bytes, size_t n) { return std::vector<UCHAR>(bytes.begin(), bytes.begin() + n); }

// One entry is 6 + 16 + 2 + 4 = 28 bytes, so a list of one takes 40 bytes and a list of three
// takes 96.
std::vector<UCHAR> Pmkid(const std::vector<UCHAR> &bssid) { return Cat({bssid, Fill(16, bssid[1]), Fill(2, 0), Le32(0)}); }

// DOT11_CIPHER_DEFAULT_KEY_VALUE with the key bytes that follow it.
std::vector<UCHAR> DefaultKey(ULONG index, ULONG algorithm, USHORT length, size_t keyBytes)
{
    // The fixed part is 22 bytes although the header says 24, and the key follows directly. With a
    // 16-byte key the total is 38. The length field and keyBytes are separate so that a row can
    // announce 16 key bytes and supply 8.
    return Cat({Header(0x80, 1, 24), Le32(index), Le32(algorithm), kApA, {0, 1}, Le16(length), Fill(keyBytes, 0x4B)});
}

// One DOT11_CIPHER_KEY_MAPPING_KEY_VALUE entry.
std::vector<UCHAR> MappingEntry(const std::vector<UCHAR> &peer, ULONG algorithm, USHORT length)
{
    // An entry is 20 bytes plus the key, so 36 for a 16-byte key. The fill 0x6B differs from the
    // 0x4B of DefaultKey, which tells the two kinds of key apart in the recorded calls.
    return Cat({peer, Fill(2, 0), Le32(algorithm), Le32(3), {0, 1}, Le16(length), Fill(length, 0x6B)});
}

// The count is in bytes, not entries, and covers what follows the 12-byte head. A count of
// 0xFFFFFFF4 plus 12 wraps to 0 in 32 bits, which would pass a plain comparison with the buffer
// length.
std::vector<UCHAR> ByteArray(ULONG count, const std::vector<UCHAR> &bytes)
{
    return Cat({Header(0x80, 1, 16), Le32(count), Le32(count), bytes});
}

std::vector<UCHAR> AssociationParams(ULONG offset, ULONG length, const std::vector<UCHAR> &tail)
{
    // The fixed part is 20 bytes, so a valid tail starts at offset 20. Offset and length are free
    // for the wrapping row: 0xFFFFFF00 + 0x200 gives 0x100 in 32 bits, which looks as if it ended
    // inside the 300-byte buffer.
    return Cat({Header(0x80, 1, 20), kApB, Fill(2, 0), Le32(offset), Le32(length), tail});
}

std::vector<UCHAR> IbssParams(UCHAR joinOnly, ULONG offset, ULONG length, const std::vector<UCHAR> &tail)
{
    // The elements start at offset 16 here. In the wrapping row 0xFFFFFFF0 + 0x20 comes to 16,
    // which is within the 32 bytes sent.
    return Cat({Header(0x80, 1, 16), {joinOnly, 0, 0, 0}, Le32(offset), Le32(length), tail});
}

// A DOT11_SCAN_REQUEST_V2 head (56 bytes) naming `ssids` SSIDs.
std::vector<UCHAR> ScanRequest(ULONG ssids)
{
    // The fields written here take 28 bytes and the resize zeroes the rest up to 56. No SSID is
    // appended, so a count of 1000 describes entries that lie outside the request.
    std::vector<UCHAR> r = Cat({Le32(1), Broadcast(), Fill(2, 0), Le32(3), Le32(0), Le32(60), Le32(ssids)});
    r.resize(56, 0);
    return r;
}

class StationSetTest;

// One set request with its expected outcome and optional hooks. The test runs before, the set,
// after and then the read-back, in that order.
struct SetCase {
    const char *name;
    NDIS_OID oid;
    std::vector<UCHAR> data;
    // Shows which check the station applies first. Two SSIDs in 48 bytes overflow, but in the full
    // 84 they are refused for their count. Four PMKIDs are refused for their count even in 40
    // bytes, where they could not fit.
    NDIS_STATUS status;
    // Compared for refusals as well as successes. A refused request may still report bytes read,
    // such as the 94 of the key array with a partial entry.
    UINT read, needed;
    NDIS_OID readBack = 0;              // queried after the set, when not 0
    // Its size is also the length of the query buffer, so it must hold the complete answer.
    std::vector<UCHAR> readAnswer = {};  // what that query answers
    // Puts the station into a state that the row needs, such as a scan flag, without running a
    // scan.
    std::function<void(PSTATION_CONTEXT)> before = {};
    // Checks fields that no query in the row shows, and undoes what before changed. The
    // periodic-scan flag has to be cleared here, or the next frequency row would be refused as
    // well.
    std::function<void(PSTATION_CONTEXT)> after = {};
    // When true, the status, read and needed values of the row are ignored.
    bool refusedOnly = false;           // the status is any refusal
};

// Built on the first call, not during static initialization. Order matters when rows are added or
// moved: the unicast WEP-40 row is refused because RSNA-PSK was enabled above it, the PMKID row
// needs A and B as desired BSSIDs, and the frequency rows need auto-configuration turned off in
// between.
const std::vector<SetCase> &Cases()
{
    // Some counts are chosen to wrap: 0x2AAAAAAB exemptions of 6 bytes come to 2 in 32 bits, and
    // with the 12-byte head to 14, exactly the buffer length. Other rows show a request being
    // altered on its way in: PHY 0 together with any PHY reads back as any alone, BSS type 3 reads
    // back as 1, and a group cipher is fixed only when a single multicast cipher is given.
    static const std::vector<SetCase> cases = {
        // Headers.
        {"SSID list of another object type", OID_DOT11_DESIRED_SSID_LIST, SsidList(1, {Ssid("a")}, 0x81),
         NDIS_STATUS_INVALID_DATA, 0, 0},
        {"SSID list of revision 0", OID_DOT11_DESIRED_SSID_LIST, SsidList(1, {Ssid("a")}, 0x80, 0),
         NDIS_STATUS_INVALID_DATA, 0, 0},
        {"SSID list header of 47 bytes", OID_DOT11_DESIRED_SSID_LIST, SsidList(1, {Ssid("a")}, 0x80, 1, 47),
         NDIS_STATUS_INVALID_DATA, 0, 0},
        // Desired SSID.
        {"SSID list of no entry", OID_DOT11_DESIRED_SSID_LIST, SsidList(0, {Ssid("a")}), NDIS_STATUS_INVALID_DATA, 0,
         0},
        {"two SSIDs in 84 bytes", OID_DOT11_DESIRED_SSID_LIST, SsidList(2, {Ssid("a"), Ssid("b")}),
         NDIS_STATUS_INVALID_LENGTH, 0, 84},
        {"two SSIDs in 48 bytes", OID_DOT11_DESIRED_SSID_LIST, SsidList(2, {Ssid("a")}), NDIS_STATUS_BUFFER_OVERFLOW,
         0, 84},
        {"SSID of 33 bytes", OID_DOT11_DESIRED_SSID_LIST, SsidList(1, {Cat({Le32(33), Fill(32, 'x')})}),
         NDIS_STATUS_INVALID_DATA, 0, 48},
        {"SSID tavro", OID_DOT11_DESIRED_SSID_LIST, SsidList(1, {Ssid("tavro")}), NDIS_STATUS_SUCCESS, 48, 48,
         OID_DOT11_DESIRED_SSID_LIST, Cat({ListHead(48, 1, 1), Ssid("tavro")})},
        // Desired BSSIDs.
        {"nine BSSIDs in 66 bytes", OID_DOT11_DESIRED_BSSID_LIST, AddressList(9, {Addresses(9)}),
         NDIS_STATUS_INVALID_LENGTH, 0, 66},
        {"two BSSIDs in 18 bytes", OID_DOT11_DESIRED_BSSID_LIST, AddressList(2, {kApA}), NDIS_STATUS_BUFFER_OVERFLOW,
         0, 24},
        {"no BSSID", OID_DOT11_DESIRED_BSSID_LIST, AddressList(0, {}), NDIS_STATUS_SUCCESS, 12, 0,
         OID_DOT11_DESIRED_BSSID_LIST, ListHead(20, 0, 0), {}, [](PSTATION_CONTEXT s) { EXPECT_FALSE(s->Settings.AnyBssid); }},
        {"the broadcast BSSID", OID_DOT11_DESIRED_BSSID_LIST, AddressList(1, {Broadcast()}), NDIS_STATUS_SUCCESS, 18,
         18, OID_DOT11_DESIRED_BSSID_LIST, Cat({ListHead(20, 1, 1), Broadcast()}), {},
         [](PSTATION_CONTEXT s) { EXPECT_TRUE(s->Settings.AnyBssid); }},
        {"BSSIDs A and B", OID_DOT11_DESIRED_BSSID_LIST, AddressList(2, {kApA, kApB}), NDIS_STATUS_SUCCESS, 24, 24,
         OID_DOT11_DESIRED_BSSID_LIST, AddressList(2, {kApA, kApB}), {},
         [](PSTATION_CONTEXT s) { EXPECT_FALSE(s->Settings.AnyBssid); }},
        // PMKIDs, with A and B desired.
        {"PMKID list of no entry", OID_DOT11_PMKID_LIST, ListHead(40, 0, 0), NDIS_STATUS_INVALID_LENGTH, 12, 0},
        {"four PMKIDs", OID_DOT11_PMKID_LIST, Cat({ListHead(40, 4, 4), Pmkid(kApA)}), NDIS_STATUS_INVALID_LENGTH, 12,
         0},
        {"one PMKID in 39 bytes", OID_DOT11_PMKID_LIST,
         Cat({ListHead(40, 1, 1), Head(Pmkid(kApA), 27)}),
         NDIS_STATUS_BUFFER_OVERFLOW, 0, 40},
        {"PMKIDs of A, C and B: C is not desired", OID_DOT11_PMKID_LIST,
         Cat({ListHead(40, 3, 3), Pmkid(kApA), Pmkid(kApC), Pmkid(kApB)}), NDIS_STATUS_SUCCESS, 96, 96,
         OID_DOT11_PMKID_LIST, Cat({ListHead(40, 2, 2), Pmkid(kApA), Pmkid(kApB)})},
        // Excluded addresses.
        {"five excluded addresses", OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, AddressList(5, {Addresses(5)}),
         NDIS_STATUS_INVALID_LENGTH, 0, 42},
        {"exclude the broadcast address", OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, AddressList(1, {Broadcast()}),
         NDIS_STATUS_SUCCESS, 18, 18, 0, {}, {}, [](PSTATION_CONTEXT s) { EXPECT_TRUE(s->Settings.ExcludeAll); }},
        {"exclude C", OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, AddressList(1, {kApC}), NDIS_STATUS_SUCCESS, 18, 18,
         OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, AddressList(1, {kApC}), {},
         [](PSTATION_CONTEXT s) { EXPECT_FALSE(s->Settings.ExcludeAll); }},
        // Desired PHYs; the device has one PHY type.
        {"PHY list of no entry", OID_DOT11_DESIRED_PHY_LIST, PhyList(0, {0}), NDIS_STATUS_INVALID_DATA, 12, 0},
        {"six PHYs", OID_DOT11_DESIRED_PHY_LIST, PhyList(6, {0, 0, 0, 0, 0, 0}), NDIS_STATUS_INVALID_DATA, 12, 0},
        {"five PHYs in 16 bytes", OID_DOT11_DESIRED_PHY_LIST, PhyList(5, {0}), NDIS_STATUS_BUFFER_OVERFLOW, 0, 32},
        {"a PHY id the device lacks", OID_DOT11_DESIRED_PHY_LIST, PhyList(1, {1}), NDIS_STATUS_INVALID_DATA, 16, 16},
        {"PHY id 0", OID_DOT11_DESIRED_PHY_LIST, PhyList(1, {0}), NDIS_STATUS_SUCCESS, 16, 16,
         OID_DOT11_DESIRED_PHY_LIST, PhyList(1, {0})},
        {"PHY 0 and any PHY", OID_DOT11_DESIRED_PHY_LIST, PhyList(2, {0, 0xFFFFFFFF}), NDIS_STATUS_SUCCESS, 20, 20,
         OID_DOT11_DESIRED_PHY_LIST, PhyList(1, {0xFFFFFFFF})},
        // Privacy exemptions.
        {"0x2AAAAAAB exemptions in 14 bytes", OID_DOT11_PRIVACY_EXEMPTION_LIST,
         Cat({ListHead(20, 0x2AAAAAAB, 0x2AAAAAAB), Fill(2)}), NDIS_STATUS_INVALID_DATA, 0, 0},
        {"two exemptions in 18 bytes", OID_DOT11_PRIVACY_EXEMPTION_LIST,
         Cat({ListHead(20, 2, 2), {0x88, 0x8E}, Le16(2), Le16(3)}), NDIS_STATUS_BUFFER_OVERFLOW, 0, 24},
        {"88-8E exempt when no key-mapping key, both packet types", OID_DOT11_PRIVACY_EXEMPTION_LIST,
         Cat({ListHead(20, 1, 1), {0x88, 0x8E}, Le16(2), Le16(3)}), NDIS_STATUS_SUCCESS, 18, 18,
         OID_DOT11_PRIVACY_EXEMPTION_LIST, Cat({ListHead(20, 1, 1), {0x88, 0x8E}, Le16(2), Le16(3)})},
        // Authentication and ciphers (infrastructure).
        {"authentication list of two", OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM,
         Cat({ListHead(16, 2, 2), Le32(RSNA), Le32(OPEN)}), NDIS_STATUS_INVALID_DATA, 0, 0},
        {"authentication in 12 bytes", OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, ListHead(16, 1, 1),
         NDIS_STATUS_BUFFER_OVERFLOW, 0, 16},
        {"an unknown algorithm", OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, OneAlgorithm(0x80000001),
         NDIS_STATUS_INVALID_DATA, 16, 16},
        {"RSNA-PSK", OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, OneAlgorithm(RSNA_PSK), NDIS_STATUS_SUCCESS, 16, 16,
         OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, OneAlgorithm(RSNA_PSK)},
        {"unicast WEP-40 under RSNA-PSK", OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, OneAlgorithm(WEP40),
         NDIS_STATUS_INVALID_DATA, 16, 16},
        {"unicast TKIP", OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, OneAlgorithm(TKIP), NDIS_STATUS_SUCCESS, 16, 16,
         OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, OneAlgorithm(TKIP)},
        {"seven multicast ciphers", OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM,
         CipherList({CCMP, CCMP, CCMP, CCMP, CCMP, CCMP, CCMP}), NDIS_STATUS_INVALID_LENGTH, 40, 40},
        {"multicast NONE under RSNA-PSK", OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, CipherList({NONE}),
         NDIS_STATUS_INVALID_DATA, 16, 16},
        {"multicast WEP-40 and CCMP", OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, CipherList({WEP40, CCMP}),
         NDIS_STATUS_SUCCESS, 20, 20, OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, CipherList({WEP40, CCMP}), {},
         [](PSTATION_CONTEXT s) { EXPECT_EQ(s->Settings.GroupCipher, NONE); }},
        {"multicast CCMP", OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, CipherList({CCMP}), NDIS_STATUS_SUCCESS, 16,
         16, 0, {}, {}, [](PSTATION_CONTEXT s) { EXPECT_EQ(s->Settings.GroupCipher, CCMP); }},
        // Keys.
        {"default key id 3", OID_DOT11_CIPHER_DEFAULT_KEY_ID, Le32(3), NDIS_STATUS_SUCCESS, 0, 0},
        {"default key id 4", OID_DOT11_CIPHER_DEFAULT_KEY_ID, Le32(4), NDIS_STATUS_INVALID_DATA, 0, 0},
        {"default key index 4", OID_DOT11_CIPHER_DEFAULT_KEY, DefaultKey(4, CCMP, 16, 16), NDIS_STATUS_INVALID_DATA,
         0, 38},
        {"a 7-byte WEP-40 default key", OID_DOT11_CIPHER_DEFAULT_KEY, DefaultKey(0, WEP40, 7, 7),
         NDIS_STATUS_INVALID_DATA, 0, 29},
        {"a default key of no algorithm", OID_DOT11_CIPHER_DEFAULT_KEY, DefaultKey(0, NONE, 5, 5),
         NDIS_STATUS_INVALID_DATA, 0, 27},
        {"a default key short of its bytes", OID_DOT11_CIPHER_DEFAULT_KEY, DefaultKey(1, CCMP, 16, 8),
         NDIS_STATUS_BUFFER_OVERFLOW, 0, 38},
        {"a CCMP default key at index 1", OID_DOT11_CIPHER_DEFAULT_KEY, DefaultKey(1, CCMP, 16, 16),
         NDIS_STATUS_SUCCESS, 38, 38, 0, {}, {}, [](PSTATION_CONTEXT) {
             // Guards the indexing below. A failed ASSERT returns from this lambda only, so the
             // test goes on with the remaining rows.
             ASSERT_EQ(gKeyCalls.size(), 1u);
             EXPECT_EQ(gKeyCalls[0].index, 1u);
             EXPECT_EQ(gKeyCalls[0].key, Fill(16, 0x4B));
         }},
        {"uNumOfBytes 0xFFFFFFF4", OID_DOT11_CIPHER_KEY_MAPPING_KEY, ByteArray(0xFFFFFFF4, MappingEntry(kApA, CCMP, 16)),
         NDIS_STATUS_INVALID_DATA, 0, 0, 0, {}, {}, [](PSTATION_CONTEXT) { EXPECT_TRUE(gKeyCalls.empty()); }},
        {"a key-mapping array past the buffer", OID_DOT11_CIPHER_KEY_MAPPING_KEY,
         ByteArray(100, MappingEntry(kApA, CCMP, 16)), NDIS_STATUS_BUFFER_OVERFLOW, 0, 112},
        {"two key-mapping keys and a partial entry", OID_DOT11_CIPHER_KEY_MAPPING_KEY,
         ByteArray(82, Cat({MappingEntry(kApA, CCMP, 16), MappingEntry(kApB, CCMP, 16), Fill(10, 0)})),
         NDIS_STATUS_INVALID_DATA, 94, 94, 0, {}, {}, [](PSTATION_CONTEXT) {
             // The array is handled entry by entry. Two entries of 36 bytes use 72 of the 82, and
             // the 10 left are less than an entry's 20 fixed bytes. The set then fails, but both
             // keys have already been installed.
             ASSERT_EQ(gKeyCalls.size(), 2u);
             EXPECT_EQ(gKeyCalls[0].address, kApA);
             EXPECT_EQ(gKeyCalls[1].address, kApB);
             EXPECT_EQ(gKeyCalls[1].key, Fill(16, 0x6B));
         }},
        {"a key-mapping entry longer than the bytes left", OID_DOT11_CIPHER_KEY_MAPPING_KEY,
         ByteArray(30, Head(MappingEntry(kApA, CCMP, 16), 30)),
         NDIS_STATUS_INVALID_DATA, 42, 42, 0, {}, {}, [](PSTATION_CONTEXT) { EXPECT_TRUE(gKeyCalls.empty()); }},
        {"a 5-byte WEP-104 key-mapping key", OID_DOT11_CIPHER_KEY_MAPPING_KEY,
         ByteArray(25, MappingEntry(kApA, WEP104, 5)), NDIS_STATUS_INVALID_DATA, 37, 37},
        // Element blocks.
        {"association elements at 0xFFFFFF00, 0x200 long, in 300 bytes", OID_DOT11_ASSOCIATION_PARAMS,
         AssociationParams(0xFFFFFF00, 0x200, Fill(280)), NDIS_STATUS_INVALID_DATA, 0, 0},
        {"association elements past the buffer", OID_DOT11_ASSOCIATION_PARAMS, AssociationParams(20, 10, Fill(4)),
         NDIS_STATUS_BUFFER_OVERFLOW, 0, 30},
        {"association parameters with 4 bytes of elements", OID_DOT11_ASSOCIATION_PARAMS,
         AssociationParams(20, 4, {0xDD, 0x02, 0x11, 0x22}), NDIS_STATUS_SUCCESS, 24, 24, OID_DOT11_ASSOCIATION_PARAMS,
         AssociationParams(20, 4, {0xDD, 0x02, 0x11, 0x22})},
        {"IBSS elements at 0xFFFFFFF0, 0x20 long", OID_DOT11_IBSS_PARAMS, IbssParams(1, 0xFFFFFFF0, 0x20, Fill(16)),
         NDIS_STATUS_INVALID_DATA, 0, 0},
        {"IBSS parameters, join only, 3 bytes of elements", OID_DOT11_IBSS_PARAMS, IbssParams(1, 16, 3, {7, 1, 9}),
         NDIS_STATUS_SUCCESS, 19, 19, OID_DOT11_IBSS_PARAMS, IbssParams(1, 16, 3, {7, 1, 9})},
        // Scan: the request's own lists must lie inside it.
        {"1,000 SSIDs in 56 bytes", OID_DOT11_SCAN_REQUEST, ScanRequest(1000), 0, 0, 0, 0, {}, {}, {}, true},
        // Power management and BSS type.
        {"power-saving level 5", OID_DOT11_POWER_MGMT_REQUEST, Le32(5), NDIS_STATUS_INVALID_DATA, 4, 0},
        {"power-saving level 8", OID_DOT11_POWER_MGMT_REQUEST, Le32(8), NDIS_STATUS_SUCCESS, 4, 0,
         OID_DOT11_POWER_MGMT_REQUEST, Le32(8)},
        {"BSS type 4", OID_DOT11_DESIRED_BSS_TYPE, Le32(4), NDIS_STATUS_INVALID_DATA, 4, 0},
        {"BSS type any", OID_DOT11_DESIRED_BSS_TYPE, Le32(3), NDIS_STATUS_SUCCESS, 4, 0, OID_DOT11_DESIRED_BSS_TYPE,
         Le32(1)},
        {"independent BSS type", OID_DOT11_DESIRED_BSS_TYPE, Le32(2), NDIS_STATUS_SUCCESS, 4, 0,
         OID_DOT11_DESIRED_BSS_TYPE, Le32(2)},
        {"shared key in the independent type", OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, OneAlgorithm(SHARED),
         NDIS_STATUS_INVALID_DATA, 16, 16},
        {"infrastructure again", OID_DOT11_DESIRED_BSS_TYPE, Le32(1), NDIS_STATUS_SUCCESS, 4, 0},
        // Flags and values.
        {"exclude unencrypted", OID_DOT11_EXCLUDE_UNENCRYPTED, {1}, NDIS_STATUS_SUCCESS, 1, 0,
         OID_DOT11_EXCLUDE_UNENCRYPTED, {1}},
        {"safe mode 0", OID_DOT11_SAFE_MODE_ENABLED, {0}, NDIS_STATUS_SUCCESS, 1, 0, OID_DOT11_SAFE_MODE_ENABLED, {3}},
        {"media streaming", OID_DOT11_MEDIA_STREAMING_ENABLED, {1}, NDIS_STATUS_SUCCESS, 1, 0,
         OID_DOT11_MEDIA_STREAMING_ENABLED, {1}},
        {"hidden network", OID_DOT11_HIDDEN_NETWORK_ENABLED, {1}, NDIS_STATUS_SUCCESS, 1, 0,
         OID_DOT11_HIDDEN_NETWORK_ENABLED, {1}},
        {"unicast without the group key", OID_DOT11_UNICAST_USE_GROUP_ENABLED, {0}, NDIS_STATUS_SUCCESS, 1, 0,
         OID_DOT11_UNICAST_USE_GROUP_ENABLED, {0}},
        {"unreachable after 5 s", OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD, Le32(5000), NDIS_STATUS_SUCCESS, 4, 0,
         OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD, Le32(5000)},
        {"ATIM window", OID_DOT11_ATIM_WINDOW, Le32(50), NDIS_STATUS_SUCCESS, 4, 0},
        {"current PHY id", OID_DOT11_CURRENT_PHY_ID, Le32(0), NDIS_STATUS_SUCCESS, 4, 0},
        {"packet filter: directed data", OID_GEN_CURRENT_PACKET_FILTER, Le32(1), NDIS_STATUS_SUCCESS, 4, 0,
         OID_GEN_CURRENT_PACKET_FILTER, Le32(1)},
        {"packet filter with a refused bit", OID_GEN_CURRENT_PACKET_FILTER, Le32(0x10), NDIS_STATUS_INVALID_DATA, 4, 0,
         OID_GEN_CURRENT_PACKET_FILTER, Le32(1)},
        // Channel: PHY auto-configuration and scans stand in the way.
        {"frequency under PHY auto-configuration", OID_DOT11_CURRENT_FREQUENCY, Le32(2412),
         NDIS_STATUS_DOT11_AUTO_CONFIG_ENABLED, 4, 0},
        {"no auto-configuration", OID_DOT11_AUTO_CONFIG_ENABLED, Le32(0), NDIS_STATUS_SUCCESS, 4, 0,
         OID_DOT11_AUTO_CONFIG_ENABLED, Le32(0)},
        {"frequency during a periodic scan", OID_DOT11_CURRENT_FREQUENCY, Le32(2412), NDIS_STATUS_DOT11_MEDIA_IN_USE, 4,
         0, 0, {}, [](PSTATION_CONTEXT s) { s->ScanFlags |= STATION_SCAN_PERIODIC_ACTIVE; },
         [](PSTATION_CONTEXT s) { s->ScanFlags &= ~STATION_SCAN_PERIODIC_ACTIVE; }},
        {"frequency 2412", OID_DOT11_CURRENT_FREQUENCY, Le32(2412), NDIS_STATUS_SUCCESS, 4, 0},
        {"BSS list flush", OID_DOT11_FLUSH_BSS_LIST, {}, NDIS_STATUS_SUCCESS, 0, 0, 0, {},
         [](PSTATION_CONTEXT s) { s->LastScanStart = 12345; },
         [](PSTATION_CONTEXT s) { EXPECT_EQ(s->LastScanStart, 0); }},
        {"connect during an OS scan", OID_DOT11_CONNECT_REQUEST, {}, NDIS_STATUS_DOT11_MEDIA_IN_USE, 0, 0, 0, {},
         [](PSTATION_CONTEXT s) { s->ScanFlags |= STATION_SCAN_OS_ACTIVE; },
         [](PSTATION_CONTEXT s) {
             // The refused connect must leave the port in its initial state. The flag is cleared
             // by hand because it was set by hand, with no scan behind it that would end.
             EXPECT_EQ(s->Port->State, PORT_STATE_INIT);
             s->ScanFlags &= ~STATION_SCAN_OS_ACTIVE;
         }},
    };
    return cases;
}

class StationSetTest : public StationFixture {};

TEST_F(StationSetTest, EveryRowInOrder)
{
    // All rows share one station, which is what lets settings carry over from row to row.
    for (const SetCase &c : Cases()) {
        SCOPED_TRACE(c.name);
        {
            // The inner block releases the lock before the set. The key wrappers take the same
            // mutex, which is not recursive, so holding it across the set would block them.
            std::lock_guard<std::mutex> lock(gKeyLock);
            gKeyCalls.clear();
        }
        // An empty std::function throws when called, so rows without a hook are skipped here and
        // at the after hook.
        if (c.before) {
            c.before(Station());
        }
        OidCall call = Set(c.oid, c.data);
        // Ends the whole test, not just the row, since later rows build on the settings this one
        // should have left.
        ASSERT_TRUE(call.result.completed);
        if (c.refusedOnly) {
            EXPECT_NE(call.result.status, NDIS_STATUS_SUCCESS);
            // Pending is ruled out too, because it would mean that the request had been accepted
            // and was still in progress.
            EXPECT_NE(call.result.status, NDIS_STATUS_PENDING);
        } else {
            EXPECT_EQ(call.result.status, c.status);
            EXPECT_EQ(call.result.bytesRead, c.read);
            EXPECT_EQ(call.result.bytesNeeded, c.needed);
        }
        // Runs before the read-back, so it sees the station as the set left it.
        if (c.after) {
            c.after(Station());
        }
        // Also done after refused sets that name an OID: the packet filter refused for bit 0x10
        // must still read back as 1, the value of the row before.
        if (c.readBack != 0) {
            OidCall back = Query(c.readBack, Fill(c.readAnswer.size()));
            EXPECT_EQ(back.result.status, NDIS_STATUS_SUCCESS);
            // Compares the whole buffer. For the PMKID row three entries go in and two come back,
            // 12 + 2 * 28 = 68 bytes, because C is not a desired BSSID.
            EXPECT_EQ(back.buffer, c.readAnswer);
        }
    }
}

}  // namespace
}  // namespace tavro::test
