// Element list walkers, element parsers, suite mappings and frame and buffer
// accessors over well-formed and malformed input.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "driver/dot11_frame.h"
#include "port/dot11_ie.h"
#include "tavro_platform/control.h"

namespace {

using Bytes = std::vector<UCHAR>;

// Runs the element, frame and buffer routines on small byte buffers and compares the status, the
// lengths and the place a returned pointer leads to. Many groups are tables: a struct holds one
// input with its expected results, a single TEST_P body makes the call, and CaseName turns the
// description into the test's name. Many tests preset the outputs to a marker such as 0xEE, so
// that a value left alone can be told from one set to zero. Returned pointers are compared as
// offsets into the input through OffsetIn, where this constant stands for NULL because no real
// offset is negative.
constexpr long kNone = -1;  // no pointer expected

// A test name from a case's description.
template <typename Info>
std::string CaseName(const Info &info)
{
    // GoogleTest allows no spaces or punctuation in a test name, so other characters are dropped
    // and the next letter is capitalised: "PS-Poll, nine bytes" becomes "PSPollNineBytes".
    // Descriptions within one table must therefore differ in more than punctuation, since names in
    // a suite have to be unique.
    std::string name;
    bool upper = true;
    for (const char *p = info.param.name; *p != '\0'; p++) {
        // The cast matters where char is signed: a negative value other than EOF is undefined for
        // isalnum and toupper.
        if (std::isalnum((unsigned char)*p)) {
            name += upper ? (char)std::toupper((unsigned char)*p) : *p;
            upper = false;
        } else {
            upper = true;
        }
    }
    return name;
}

// Offset of a pointer the routine returned, kNone for NULL.
long OffsetIn(const Bytes &buffer, const void *p)
{
    // The pointer must lead into the buffer or just past its end. The latter does occur: a list
    // with no entries at the end of an eight-byte body has offset 8.
    return p == nullptr ? kNone : static_cast<const UCHAR *>(p) - buffer.data();
}

// ---- Dot11IeFind ---------------------------------------------------------------

struct FindCase {
    const char *name;
    Bytes list;
    UCHAR id;
    NDIS_STATUS status;
    // Length of the body alone, without the two header bytes, and 0 when nothing is found.
    UCHAR length;
    // Counted from the start of the list, not of the element, so a first element's body is at 2.
    long bodyOffset;
};

// GoogleTest finds this overload through the argument's type and prints the description in a
// failure instead of the struct's raw bytes. The other case types have one for the same reason.
void PrintTo(const FindCase &c, std::ostream *os) { *os << c.name; }

class FindTest : public testing::TestWithParam<FindCase> {};

TEST_P(FindTest, GivesTheFirstWholeElement)
{
    const FindCase &c = GetParam();
    // Neither start value is expected by any case, so the failing cases prove that the routine
    // itself sets the length to 0 and the pointer to NULL.
    UCHAR length = 0xEE;
    const UCHAR *body = reinterpret_cast<const UCHAR *>(1);
    EXPECT_EQ(Dot11IeFind(c.list.data(), (ULONG)c.list.size(), c.id, &length, &body), c.status);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(OffsetIn(c.list, body), c.bodyOffset);
}

// In "second" the first element takes 2 + 3 = 5 bytes, which puts the next header at 5 and its
// body at 7. In "stops at an overlong element" the first element claims 200 bytes with 4 left. The
// bytes 0, 1, 'a' after it look like the wanted element but lie inside the claimed body, so the
// search has to end there and not pick them up.
INSTANTIATE_TEST_SUITE_P(Lists, FindTest, testing::Values(
    FindCase{"first", {0, 3, 'a', 'b', 'c', 1, 1, 0x82}, 0, NDIS_STATUS_SUCCESS, 3, 2},
    FindCase{"second", {0, 3, 'a', 'b', 'c', 1, 1, 0x82}, 1, NDIS_STATUS_SUCCESS, 1, 7},
    FindCase{"first of two with the ID", {221, 1, 7, 221, 1, 8}, 221, NDIS_STATUS_SUCCESS, 1, 2},
    FindCase{"empty body", {0, 0}, 0, NDIS_STATUS_SUCCESS, 0, 2},
    FindCase{"absent", {0, 1, 'a'}, 3, STATUS_UNSUCCESSFUL, 0, kNone},
    FindCase{"body past the end", {0, 5, 0x41, 0x42}, 0, STATUS_UNSUCCESSFUL, 0, kNone},
    FindCase{"stops at an overlong element", {1, 200, 0x82, 0, 1, 'a'}, 0, STATUS_UNSUCCESSFUL, 0, kNone},
    FindCase{"one byte", {0}, 0, STATUS_UNSUCCESSFUL, 0, kNone},
    FindCase{"empty list", {}, 0, STATUS_UNSUCCESSFUL, 0, kNone}),
    [](const auto &info) { return CaseName(info); });

// ---- Dot11IeValidateChain -----------------------------------------------------

struct ChainCase {
    const char *name;
    Bytes frame;
    // Where the elements begin, past any fixed fields of the frame. An offset equal to the frame's
    // size is a valid empty chain, one beyond it is an error.
    ULONG offset;
    NDIS_STATUS status;
    // Counted from the offset, not from the start of the frame. It is checked on failure too.
    ULONG chainLength;
};

void PrintTo(const ChainCase &c, std::ostream *os) { *os << c.name; }

class ValidateChainTest : public testing::TestWithParam<ChainCase> {};

TEST_P(ValidateChainTest, CountsWholeElements)
{
    const ChainCase &c = GetParam();
    ULONG chain = 0xEEEE;
    EXPECT_EQ(Dot11IeValidateChain(c.frame.data(), (ULONG)c.frame.size(), c.offset, &chain), c.status);
    EXPECT_EQ(chain, c.chainLength);
}

// A single stray byte cannot be a header, so it is left out of the count and the chain still
// passes: 7 of 8 bytes. An overlong element fails the chain, yet its two header bytes are counted:
// 3 for the whole element before it plus 2 gives 5, and 2 when it comes first. "After a fixed
// part" skips 3 bytes, then counts an empty element of 2 and one of 3.
INSTANTIATE_TEST_SUITE_P(Chains, ValidateChainTest, testing::Values(
    ChainCase{"whole elements", {0, 1, 'a', 1, 2, 0x82, 0x84}, 0, NDIS_STATUS_SUCCESS, 7},
    ChainCase{"stray last byte", {0, 1, 'a', 1, 2, 0x82, 0x84, 5}, 0, NDIS_STATUS_SUCCESS, 7},
    ChainCase{"last element overlong", {0, 1, 'a', 3, 5, 1}, 0, NDIS_STATUS_NOT_ACCEPTED, 5},
    ChainCase{"first element overlong", {0, 9}, 0, NDIS_STATUS_NOT_ACCEPTED, 2},
    ChainCase{"after a fixed part", {0xAA, 0xBB, 0xCC, 0, 0, 3, 1, 6}, 3, NDIS_STATUS_SUCCESS, 5},
    ChainCase{"offset at the end", {0xAA, 0xBB}, 2, NDIS_STATUS_SUCCESS, 0},
    ChainCase{"offset past the end", {0xAA, 0xBB}, 3, NDIS_STATUS_INVALID_LENGTH, 0},
    ChainCase{"empty frame", {}, 0, NDIS_STATUS_SUCCESS, 0}),
    [](const auto &info) { return CaseName(info); });

// ---- Dot11IeAppend --------------------------------------------------------------

struct AppendCase {
    const char *name;
    USHORT room;
    UCHAR length;
    NDIS_STATUS status;
    // Less by the body length plus 2 after a success, unchanged after a refusal.
    USHORT roomAfter;
};

void PrintTo(const AppendCase &c, std::ostream *os) { *os << c.name; }

class AppendTest : public testing::TestWithParam<AppendCase> {};

TEST_P(AppendTest, WritesOnlyWhenTheElementFits)
{
    const AppendCase &c = GetParam();
    Bytes body(c.length, 0x5A);
    // Four bytes more than the routine is told of, so a write past the room lands in memory the
    // test owns and shows as a changed marker. It also keeps the check of the byte after the
    // element within the buffer when the fit is exact.
    Bytes buffer(c.room + 4, 0xEE);
    PUCHAR cursor = buffer.data();
    USHORT room = c.room;

    EXPECT_EQ(Dot11IeAppend(&cursor, &room, 48, c.length, body.data()), c.status);
    EXPECT_EQ(room, c.roomAfter);
    if (c.status == NDIS_STATUS_SUCCESS) {
        EXPECT_EQ(cursor, buffer.data() + c.length + 2);
        EXPECT_EQ(buffer[0], 48);
        EXPECT_EQ(buffer[1], c.length);
        EXPECT_EQ(Bytes(buffer.begin() + 2, buffer.begin() + 2 + c.length), body);
        EXPECT_EQ(buffer[c.length + 2], 0xEE);
    } else {
        // A refusal must leave no trace: cursor and room stay as they were, and not even a header
        // that would have fitted is written.
        EXPECT_EQ(cursor, buffer.data());
        EXPECT_EQ(buffer, Bytes(c.room + 4, 0xEE));
    }
}

// A 30-byte body needs 32 bytes with its header, so a room of 31 is refused, 32 ends at 0 and 40
// ends at 8. The longest body needs 257 bytes, more than one byte can count, and leaves 300 - 257
// = 43.
INSTANTIATE_TEST_SUITE_P(Rooms, AppendTest, testing::Values(
    AppendCase{"one byte short", 31, 30, STATUS_BUFFER_TOO_SMALL, 31},
    AppendCase{"exact fit", 32, 30, NDIS_STATUS_SUCCESS, 0},
    AppendCase{"room left", 40, 30, NDIS_STATUS_SUCCESS, 8},
    AppendCase{"empty body", 2, 0, NDIS_STATUS_SUCCESS, 0},
    AppendCase{"no room for the header", 1, 0, STATUS_BUFFER_TOO_SMALL, 1},
    AppendCase{"longest body", 300, 255, NDIS_STATUS_SUCCESS, 43}),
    [](const auto &info) { return CaseName(info); });

TEST(Dot11IeAppend, AppendsBackToBackIntoAFindableList)
{
    UCHAR buffer[16];
    PUCHAR cursor = buffer;
    USHORT room = sizeof(buffer);
    const UCHAR ssid[] = {'n', 'e', 't'};
    const UCHAR channel = 6;

    // The cursor and the room carry over from call to call, so the second element starts where the
    // first ended.
    ASSERT_EQ(Dot11IeAppend(&cursor, &room, 0, sizeof(ssid), ssid), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Dot11IeAppend(&cursor, &room, 3, 1, &channel), NDIS_STATUS_SUCCESS);
    UCHAR found = 0;
    // The cursor's distance from the start is the length of the list built so far, which is what a
    // reader needs.
    EXPECT_EQ(Dot11IeGetChannel(buffer, (ULONG)(cursor - buffer), &found), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(found, 6);
    // The elements take 2 + 3 and 2 + 1 bytes, 8 together.
    EXPECT_EQ(room, sizeof(buffer) - 8);
}

// ---- Dot11IeCopy and MemoryIsZero -------------------------------------------------

TEST(Dot11IeCopy, ReportsTheLengthAndRefusesASmallBuffer)
{
    // The wanted element comes second, so the copy also depends on stepping over the first.
    const Bytes list = {1, 2, 0x82, 0x84, 0, 4, 'w', 'x', 'y', 'z'};
    UCHAR buffer[8];
    UCHAR length = 0xEE;

    std::memset(buffer, 0xEE, sizeof(buffer));
    // The element's true length comes back even though a room of 3 is too small for it, so a
    // caller can learn what size is needed. The buffer is not written at all.
    EXPECT_EQ(Dot11IeCopy(list.data(), (ULONG)list.size(), 0, &length, 3, buffer), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(buffer[0], 0xEE);

    EXPECT_EQ(Dot11IeCopy(list.data(), (ULONG)list.size(), 0, &length, 4, buffer), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(length, 4);
    EXPECT_TRUE(std::memcmp(buffer, "wxyz", 4) == 0);
    // Only the element's four bytes are copied; the rest of the buffer keeps its marker.
    EXPECT_EQ(buffer[4], 0xEE);

    // An absent element differs from a small buffer in both results: another status, and a length
    // of 0 in place of the 4 left by the previous call.
    EXPECT_EQ(Dot11IeCopy(list.data(), (ULONG)list.size(), 48, &length, sizeof(buffer), buffer), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(length, 0);
}

TEST(MemoryIsZero, TrueOnlyForZeroBytesOrNoBytes)
{
    const UCHAR zero[7] = {};
    const UCHAR lastSet[7] = {0, 0, 0, 0, 0, 0, 1};
    EXPECT_TRUE(MemoryIsZero(zero, sizeof(zero)));
    EXPECT_FALSE(MemoryIsZero(lastSet, sizeof(lastSet)));
    // Six bytes end just before the one that is set, so the same array now counts as zero.
    EXPECT_TRUE(MemoryIsZero(lastSet, 6));
    // The byte at this address is 1, so the result can only come from the length of 0.
    EXPECT_TRUE(MemoryIsZero(lastSet + 6, 0));
}

// ---- SSID, channel, rates ------------------------------------------------------------

Bytes Element(UCHAR id, const Bytes &body)
{
    // The size is narrowed to the one length byte, so a body may have at most 255 bytes; a longer
    // one would get a header that disagrees with it.
    Bytes e = {id, (UCHAR)body.size()};
    e.insert(e.end(), body.begin(), body.end());
    return e;
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

TEST(Dot11IeGetSsid, CopiesUpToThirtyTwoBytes)
{
    DOT11_SSID ssid;
    std::memset(&ssid, 0xEE, sizeof(ssid));

    // 32 bytes is the longest SSID that 802.11 allows. The last character is checked to show that
    // the copy is not one short.
    const Bytes longest = Element(0, Bytes(32, 'q'));
    ASSERT_EQ(Dot11IeGetSsid(longest.data(), (ULONG)longest.size(), &ssid), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ssid.uSSIDLength, 32u);
    EXPECT_EQ(ssid.ucSSID[31], 'q');

    // Keeps the result of the 32-byte SSID, so that the refusal of 33 bytes can be shown to change
    // nothing, neither the length nor part of the name.
    DOT11_SSID before = ssid;
    const Bytes tooLong = Element(0, Bytes(33, 'r'));
    EXPECT_EQ(Dot11IeGetSsid(tooLong.data(), (ULONG)tooLong.size(), &ssid), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(std::memcmp(&before, &ssid, sizeof(ssid)), 0);

    // An SSID element with an empty body, as hidden networks send, is a success with length 0. A
    // list without the element, tried last, is a failure.
    const Bytes hidden = Concat({Element(1, {0x82}), Element(0, {})});
    ASSERT_EQ(Dot11IeGetSsid(hidden.data(), (ULONG)hidden.size(), &ssid), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ssid.uSSIDLength, 0u);

    const Bytes none = Element(1, {0x82});
    EXPECT_EQ(Dot11IeGetSsid(none.data(), (ULONG)none.size(), &ssid), STATUS_UNSUCCESSFUL);
}

struct ChannelCase {
    const char *name;
    Bytes list;
    NDIS_STATUS status;
    UCHAR channel;  // 0xEE: unchanged
};

void PrintTo(const ChannelCase &c, std::ostream *os) { *os << c.name; }

class ChannelTest : public testing::TestWithParam<ChannelCase> {};

TEST_P(ChannelTest, ReadsTheOneByteDsParameterSet)
{
    const ChannelCase &c = GetParam();
    UCHAR channel = 0xEE;
    EXPECT_EQ(Dot11IeGetChannel(c.list.data(), (ULONG)c.list.size(), &channel), c.status);
    EXPECT_EQ(channel, c.channel);
}

// "Two bytes" and "empty body" are whole elements of the wrong size and get the length error.
// "Body cut off" claims a byte the list does not hold, so there is no whole element and the status
// is the same as for an absent one. In "channel 11" the empty element in front takes just its two
// header bytes. In each failing case the caller's channel keeps its value.
INSTANTIATE_TEST_SUITE_P(Lists, ChannelTest, testing::Values(
    ChannelCase{"channel 11", {0, 0, 3, 1, 11}, NDIS_STATUS_SUCCESS, 11},
    ChannelCase{"two bytes", {3, 2, 6, 7}, NDIS_STATUS_INVALID_LENGTH, 0xEE},
    ChannelCase{"empty body", {3, 0}, NDIS_STATUS_INVALID_LENGTH, 0xEE},
    ChannelCase{"body cut off", {3, 1}, STATUS_UNSUCCESSFUL, 0xEE},
    ChannelCase{"absent", {0, 1, 'a'}, STATUS_UNSUCCESSFUL, 0xEE}),
    [](const auto &info) { return CaseName(info); });

struct RatesCase {
    const char *name;
    Bytes list;
    // Keeps only the rates with the top bit set, by which 802.11 marks a basic rate: 0x82 stays
    // and 0x0B goes.
    BOOLEAN basicOnly;
    NDIS_STATUS status;
    // In list order and with the top bit left in place. Not looked at when a failure is expected.
    Bytes rates;
};

void PrintTo(const RatesCase &c, std::ostream *os) { *os << c.name; }

class RatesTest : public testing::TestWithParam<RatesCase> {};

TEST_P(RatesTest, CopiesSupportedThenExtendedRates)
{
    const RatesCase &c = GetParam();
    DOT11_RATE_SET set;
    std::memset(&set, 0xEE, sizeof(set));
    ASSERT_EQ(Dot11IeGetRates(c.list.data(), (ULONG)c.list.size(), c.basicOnly, &set), c.status);
    if (c.status != NDIS_STATUS_SUCCESS) {
        // Four untouched marker bytes: a failure must not even reset the length to zero.
        EXPECT_EQ(set.uRateSetLength, 0xEEEEEEEEu);
        return;
    }
    // Has to stop the test on a mismatch, because the next line uses this length as the end of a
    // range and a wrong one could run past the array.
    ASSERT_EQ(set.uRateSetLength, c.rates.size());
    EXPECT_EQ(Bytes(set.ucRateSet, set.ucRateSet + set.uRateSetLength), c.rates);
}

Bytes ManyRates(size_t n)
{
    // Counting values make each position recognisable, so a copy that starts or stops in the wrong
    // place shows. They stay distinct up to 255 entries.
    Bytes rates(n);
    for (size_t i = 0; i < n; i++) {
        rates[i] = (UCHAR)(i + 1);
    }
    return rates;
}

// The set holds 126 rates, so in "capped at the set size" the first element gives its 100 and the
// second only its first 26, still with success. The extended rates merely add to the supported
// ones: without a whole element 1 the call fails, even if element 50 is there, while an empty
// element 1 is enough for it to pass. The rate filter applies to both elements, so "basic only
// with extended rates" keeps one from each.
INSTANTIATE_TEST_SUITE_P(Lists, RatesTest, testing::Values(
    RatesCase{"basic only", Element(1, {0x82, 0x84, 0x0B, 0x16}), TRUE, NDIS_STATUS_SUCCESS, {0x82, 0x84}},
    RatesCase{"all rates", Element(1, {0x82, 0x84, 0x0B, 0x16}), FALSE, NDIS_STATUS_SUCCESS, {0x82, 0x84, 0x0B, 0x16}},
    RatesCase{"with extended rates", Concat({Element(1, {0x82, 0x0B}), Element(3, {6}), Element(50, {0x8C, 0x12})}),
              FALSE, NDIS_STATUS_SUCCESS, {0x82, 0x0B, 0x8C, 0x12}},
    RatesCase{"basic only with extended rates", Concat({Element(1, {0x82, 0x0B}), Element(50, {0x8C, 0x12})}),
              TRUE, NDIS_STATUS_SUCCESS, {0x82, 0x8C}},
    RatesCase{"capped at the set size", Concat({Element(1, ManyRates(100)), Element(50, ManyRates(100))}),
              FALSE, NDIS_STATUS_SUCCESS, Concat({ManyRates(100), ManyRates(26)})},
    RatesCase{"empty supported rates", Concat({Element(1, {}), Element(50, {0x0C})}), FALSE, NDIS_STATUS_SUCCESS, {0x0C}},
    RatesCase{"extended only", Element(50, {0x0C}), FALSE, STATUS_UNSUCCESSFUL, {}},
    RatesCase{"supported rates cut off", {1, 4, 0x82, 0x84}, FALSE, STATUS_UNSUCCESSFUL, {}}),
    [](const auto &info) { return CaseName(info); });

// ---- Dot11IeFindWpa ----------------------------------------------------------------------

struct WpaCase {
    const char *name;
    Bytes list;
    NDIS_STATUS status;
    // What remains after the three OUI bytes and the type byte, so 4 less than the element's own
    // length.
    UCHAR length;
    long bodyOffset;
};

void PrintTo(const WpaCase &c, std::ostream *os) { *os << c.name; }

class FindWpaTest : public testing::TestWithParam<WpaCase> {};

TEST_P(FindWpaTest, FindsTheFirstWpaVendorElement)
{
    const WpaCase &c = GetParam();
    UCHAR length = 0xEE;
    const UCHAR *body = reinterpret_cast<const UCHAR *>(1);
    EXPECT_EQ(Dot11IeFindWpa(c.list.data(), (ULONG)c.list.size(), &length, &body), c.status);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(OffsetIn(c.list, body), c.bodyOffset);
}

// In the first case the other vendor element takes 2 + 5 = 7 bytes, so the second one's header is
// at 7, its OUI at 9 and the body at 13, with 6 - 4 = 2 bytes. A vendor element of three bytes is
// too short for OUI and type and is stepped over without ending the search. "Truncated" starts
// with the right four bytes but claims 8, so it does not count as an element.
INSTANTIATE_TEST_SUITE_P(Lists, FindWpaTest, testing::Values(
    WpaCase{"after another vendor element",
            Concat({Element(221, {0x00, 0x50, 0xF2, 0x02, 0x01}), Element(221, {0x00, 0x50, 0xF2, 0x01, 0x01, 0x00})}),
            NDIS_STATUS_SUCCESS, 2, 13},
    WpaCase{"header only", Element(221, {0x00, 0x50, 0xF2, 0x01}), NDIS_STATUS_SUCCESS, 0, 6},
    WpaCase{"three bytes skipped", Concat({Element(221, {0x00, 0x50, 0xF2}), Element(221, {0x00, 0x50, 0xF2, 0x01, 9})}),
            NDIS_STATUS_SUCCESS, 1, 11},
    WpaCase{"other OUI", Element(221, {0x00, 0x0F, 0xAC, 0x01, 0x01}), STATUS_UNSUCCESSFUL, 0, kNone},
    WpaCase{"truncated", {221, 8, 0x00, 0x50, 0xF2, 0x01}, STATUS_UNSUCCESSFUL, 0, kNone},
    WpaCase{"no vendor element", Element(48, {0x01, 0x00}), STATUS_UNSUCCESSFUL, 0, kNone}),
    [](const auto &info) { return CaseName(info); });

// ---- Dot11ParseRsnIe ------------------------------------------------------------------------

struct RsnCase {
    const char *name;
    // The element's content from the version on, without the ID and length bytes.
    Bytes body;
    // Handed to the parser and expected back in the result, where the suite accessors later depend
    // on it.
    ULONG oui;
    NDIS_STATUS status;
    // What the parser had taken in when it stopped, so a failing case can still expect values
    // other than zero here.
    USHORT version, hasGroup, pairwise, akm, capabilities, pmkids;
    // A count of zero still gives its list an offset, the place right after the count. kNone means
    // that the parser did not get that far or that the list did not fit.
    long group, pairwiseList, akmList, pmkidList;   // body offsets
    // Last and with a default, so that the cases without this suite can leave it out.
    long groupManagement = kNone;
};

void PrintTo(const RsnCase &c, std::ostream *os) { *os << c.name; }

class ParseRsnTest : public testing::TestWithParam<RsnCase> {};

TEST_P(ParseRsnTest, FillsTheFieldsThatFit)
{
    const RsnCase &c = GetParam();
    RSN_IE_INFO info;
    // The marker shows that the parser sets each checked field on its failing paths too; one it
    // skipped would hold 0xEEEE or a wild pointer instead of zero or NULL.
    std::memset(&info, 0xEE, sizeof(info));
    EXPECT_EQ(Dot11ParseRsnIe(c.body.data(), c.oui, (UCHAR)c.body.size(), &info), c.status);
    EXPECT_EQ(info.Oui, c.oui);
    EXPECT_EQ(info.Version, c.version);
    EXPECT_EQ(info.HasGroup, c.hasGroup);
    EXPECT_EQ(info.PairwiseCount, c.pairwise);
    EXPECT_EQ(info.AkmCount, c.akm);
    EXPECT_EQ(info.Capabilities, c.capabilities);
    EXPECT_EQ(info.PmkidCount, c.pmkids);
    EXPECT_EQ(OffsetIn(c.body, info.GroupSuite), c.group);
    EXPECT_EQ(OffsetIn(c.body, info.PairwiseList), c.pairwiseList);
    EXPECT_EQ(OffsetIn(c.body, info.AkmList), c.akmList);
    EXPECT_EQ(OffsetIn(c.body, info.PmkidList), c.pmkidList);
    EXPECT_EQ(OffsetIn(c.body, info.GroupManagementSuite), c.groupManagement);
}

// The pieces from which the bodies below are joined. Numbers are stored low byte first, so this is
// version 1 and kCaps is 12.
const Bytes kVersion = {0x01, 0x00};
const Bytes kCcmp = {0x00, 0x0F, 0xAC, 0x04};
const Bytes kTkip = {0x00, 0x0F, 0xAC, 0x02};
// The same bytes as kTkip: suite type 2 means TKIP in a cipher position and PSK in an AKM
// position, so only the place in the body tells them apart.
const Bytes kPsk = {0x00, 0x0F, 0xAC, 0x02};
const Bytes kOne = {0x01, 0x00};
const Bytes kCaps = {0x0C, 0x00};
const Bytes kCmac = {0x00, 0x0F, 0xAC, 0x06};
const Bytes kNoPmkids = {0x00, 0x00};
// Version, group, one pairwise, one AKM, capabilities: 20 bytes.
const Bytes kRsn20 = Concat({kVersion, kCcmp, kOne, kCcmp, kOne, kPsk, kCaps});

// Offsets follow the layout: group at 2, pairwise count at 6 and list at 8, then with one suite
// each the AKM list at 14, capabilities at 18, PMKID count at 20 and list at 22; one 16-byte PMKID
// puts the group management suite at 38. A body may end after a whole field, but a field cut short
// fails and keeps the earlier ones. A count whose list does not fit is reported as 0 with a NULL
// list: two pairwise suites need 8 bytes where 4 are left.
INSTANTIATE_TEST_SUITE_P(Bodies, ParseRsnTest, testing::Values(
    RsnCase{"empty", {}, DOT11_OUI_RSN, NDIS_STATUS_INVALID_DATA, 0, 0, 0, 0, 0, 0, kNone, kNone, kNone, kNone},
    RsnCase{"one byte", {0x01}, DOT11_OUI_RSN, NDIS_STATUS_INVALID_DATA, 0, 0, 0, 0, 0, 0, kNone, kNone, kNone, kNone},
    RsnCase{"version only", kVersion, DOT11_OUI_RSN, NDIS_STATUS_SUCCESS, 1, 0, 0, 0, 0, 0, kNone, kNone, kNone, kNone},
    RsnCase{"group cut short", Concat({kVersion, {0x00, 0x0F, 0xAC}}), DOT11_OUI_RSN, NDIS_STATUS_INVALID_DATA,
            1, 0, 0, 0, 0, 0, kNone, kNone, kNone, kNone},
    RsnCase{"group only", Concat({kVersion, kCcmp}), DOT11_OUI_RSN, NDIS_STATUS_SUCCESS,
            1, 1, 0, 0, 0, 0, 2, kNone, kNone, kNone},
    RsnCase{"pairwise count cut short", Concat({kVersion, kCcmp, {0x01}}), DOT11_OUI_RSN, NDIS_STATUS_INVALID_DATA,
            1, 1, 0, 0, 0, 0, 2, kNone, kNone, kNone},
    RsnCase{"zero pairwise", Concat({kVersion, kCcmp, {0x00, 0x00}}), DOT11_OUI_RSN, NDIS_STATUS_SUCCESS,
            1, 1, 0, 0, 0, 0, 2, 8, kNone, kNone},
    RsnCase{"pairwise count past the end", Concat({kVersion, kCcmp, {0x02, 0x00}, kCcmp}), DOT11_OUI_RSN,
            NDIS_STATUS_INVALID_DATA, 1, 1, 0, 0, 0, 0, 2, kNone, kNone, kNone},
    RsnCase{"largest pairwise count", Concat({kVersion, kCcmp, {0xFF, 0xFF}, kCcmp}), DOT11_OUI_RSN,
            NDIS_STATUS_INVALID_DATA, 1, 1, 0, 0, 0, 0, 2, kNone, kNone, kNone},
    RsnCase{"AKM count past the end", Concat({kVersion, kCcmp, kOne, kCcmp, {0x01, 0x00}, {0x00, 0x0F}}), DOT11_OUI_RSN,
            NDIS_STATUS_INVALID_DATA, 1, 1, 1, 0, 0, 0, 2, 8, kNone, kNone},
    RsnCase{"zero AKMs then capabilities", Concat({kVersion, kCcmp, kOne, kCcmp, {0x00, 0x00}, kCaps}), DOT11_OUI_RSN,
            NDIS_STATUS_SUCCESS, 1, 1, 1, 0, 12, 0, 2, 8, 14, kNone},
    RsnCase{"capabilities cut short", Concat({kVersion, kCcmp, kOne, kCcmp, kOne, kPsk, {0x0C}}), DOT11_OUI_RSN,
            NDIS_STATUS_INVALID_DATA, 1, 1, 1, 1, 0, 0, 2, 8, 14, kNone},
    RsnCase{"twenty bytes", kRsn20, DOT11_OUI_RSN, NDIS_STATUS_SUCCESS, 1, 1, 1, 1, 12, 0, 2, 8, 14, kNone},
    RsnCase{"PMKID count cut short", Concat({kRsn20, {0x01}}), DOT11_OUI_RSN, NDIS_STATUS_INVALID_DATA,
            1, 1, 1, 1, 12, 0, 2, 8, 14, kNone},
    RsnCase{"zero PMKIDs", Concat({kRsn20, {0x00, 0x00}}), DOT11_OUI_RSN, NDIS_STATUS_SUCCESS,
            1, 1, 1, 1, 12, 0, 2, 8, 14, 22},
    RsnCase{"one PMKID", Concat({kRsn20, kOne, Bytes(16, 0xAB)}), DOT11_OUI_RSN, NDIS_STATUS_SUCCESS,
            1, 1, 1, 1, 12, 1, 2, 8, 14, 22},
    RsnCase{"one PMKID short a byte", Concat({kRsn20, kOne, Bytes(15, 0xAB)}), DOT11_OUI_RSN, NDIS_STATUS_INVALID_DATA,
            1, 1, 1, 1, 12, 0, 2, 8, 14, kNone},
    RsnCase{"one PMKID and a byte more", Concat({kRsn20, kOne, Bytes(17, 0xAB)}), DOT11_OUI_RSN,
            NDIS_STATUS_INVALID_DATA, 1, 1, 1, 1, 12, 1, 2, 8, 14, 22},
    RsnCase{"group management suite after no PMKIDs", Concat({kRsn20, kNoPmkids, kCmac}), DOT11_OUI_RSN,
            NDIS_STATUS_SUCCESS, 1, 1, 1, 1, 12, 0, 2, 8, 14, 22, 22},
    RsnCase{"group management suite after one PMKID", Concat({kRsn20, kOne, Bytes(16, 0xAB), kCmac}), DOT11_OUI_RSN,
            NDIS_STATUS_SUCCESS, 1, 1, 1, 1, 12, 1, 2, 8, 14, 22, 38},
    RsnCase{"later fields after the group management suite", Concat({kRsn20, kNoPmkids, kCmac, {0xDD, 0x01, 0x02}}),
            DOT11_OUI_RSN, NDIS_STATUS_SUCCESS, 1, 1, 1, 1, 12, 0, 2, 8, 14, 22, 22},
    RsnCase{"group management suite cut short", Concat({kRsn20, kNoPmkids, {0x00, 0x0F, 0xAC}}), DOT11_OUI_RSN,
            NDIS_STATUS_INVALID_DATA, 1, 1, 1, 1, 12, 0, 2, 8, 14, 22},
    RsnCase{"two pairwise", Concat({kVersion, kTkip, {0x02, 0x00}, kCcmp, kTkip}), DOT11_OUI_RSN, NDIS_STATUS_SUCCESS,
            1, 1, 2, 0, 0, 0, 2, 8, kNone, kNone}),
    [](const auto &info) { return CaseName(info); });

TEST(Dot11ParseRsnIe, LongestBodyEndsWithExactlyFitPmkids)
{
    // 2 + 4 + 2 + 4 + 2 + 4 + 2 + 2 = 22 fixed bytes, 14 PMKIDs = 224: 246 bytes.
    Bytes body = Concat({kRsn20, {14, 0}, Bytes(14 * 16, 0x11)});
    // Also guards the cast to UCHAR below. A fifteenth PMKID would make 262 bytes, more than an
    // element's length byte can state.
    ASSERT_EQ(body.size(), 246u);
    RSN_IE_INFO info;
    EXPECT_EQ(Dot11ParseRsnIe(body.data(), DOT11_OUI_RSN, (UCHAR)body.size(), &info), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(info.PmkidCount, 14);
}

TEST(Dot11ParseRsnIe, WpaBodyReadsWithItsOwnOui)
{
    // After the OUI and type come version 1, a TKIP group suite, one TKIP pairwise suite and one
    // PSK suite: 18 bytes that end with the AKM list and have no capabilities.
    const Bytes list = Element(221, {0x00, 0x50, 0xF2, 0x01,  0x01, 0x00,  0x00, 0x50, 0xF2, 0x02,
                                     0x01, 0x00, 0x00, 0x50, 0xF2, 0x02,  0x01, 0x00, 0x00, 0x50, 0xF2, 0x02});
    const UCHAR *body;
    UCHAR length;
    ASSERT_EQ(Dot11IeFindWpa(list.data(), (ULONG)list.size(), &length, &body), NDIS_STATUS_SUCCESS);
    RSN_IE_INFO info;
    ASSERT_EQ(Dot11ParseRsnIe(body, DOT11_OUI_WPA, length, &info), NDIS_STATUS_SUCCESS);
    // The parsed result points into the list, so the list must stay alive while these accessors
    // are used.
    EXPECT_EQ(Dot11RsnGroupCipher(&info), DOT11_CIPHER_ALGO_TKIP);
    EXPECT_EQ(Dot11RsnPairwiseCipherAt(&info, 0), DOT11_CIPHER_ALGO_TKIP);
    EXPECT_EQ(Dot11RsnAuthAt(&info, 0), DOT11_AUTH_ALGO_WPA_PSK);
    // The same body read as RSN names no cipher it knows.
    ASSERT_EQ(Dot11ParseRsnIe(body, DOT11_OUI_RSN, length, &info), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Dot11RsnGroupCipher(&info), DOT11_CIPHER_ALGO_NONE);
}

TEST(Dot11ParseRsnIe, AccessorsGiveZeroPastTheCountsAndForUnknownSuites)
{
    // A valid layout with odd contents: an unknown group type, a second pairwise suite with a
    // foreign OUI but the type number of CCMP, and an unknown AKM type. The parse checks the
    // structure alone and succeeds; the accessors are what turn such suites into "none".
    const Bytes body = Concat({kVersion, {0x00, 0x0F, 0xAC, 0x07}, {0x02, 0x00}, kCcmp, {0x00, 0x11, 0x22, 0x04},
                               kOne, {0x00, 0x0F, 0xAC, 0x05}});
    RSN_IE_INFO info;
    ASSERT_EQ(Dot11ParseRsnIe(body.data(), DOT11_OUI_RSN, (UCHAR)body.size(), &info), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Dot11RsnGroupCipher(&info), DOT11_CIPHER_ALGO_NONE);
    EXPECT_EQ(Dot11RsnPairwiseCipherAt(&info, 0), DOT11_CIPHER_ALGO_CCMP);
    EXPECT_EQ(Dot11RsnPairwiseCipherAt(&info, 1), DOT11_CIPHER_ALGO_NONE);  // other OUI
    EXPECT_EQ(Dot11RsnPairwiseCipherAt(&info, 2), DOT11_CIPHER_ALGO_NONE);  // past the count
    // An unknown AKM within the count reads as open authentication, while an index past the count
    // gives 0, so a caller can tell the two apart.
    EXPECT_EQ(Dot11RsnAuthAt(&info, 0), DOT11_AUTH_ALGO_80211_OPEN);
    EXPECT_EQ(Dot11RsnAuthAt(&info, 1), (DOT11_AUTH_ALGORITHM)0);

    // A failed parse leaves no count without its list.
    const Bytes cut = Concat({kVersion, kCcmp, {0x03, 0x00}, kCcmp});
    // Three suites need 12 bytes and 4 are present. The group was read before the failure and
    // stays usable, but the pairwise count is 0, so even index 0 is past it although one whole
    // suite lies in the bytes.
    ASSERT_EQ(Dot11ParseRsnIe(cut.data(), DOT11_OUI_RSN, (UCHAR)cut.size(), &info), NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(Dot11RsnGroupCipher(&info), DOT11_CIPHER_ALGO_CCMP);
    EXPECT_EQ(Dot11RsnPairwiseCipherAt(&info, 0), DOT11_CIPHER_ALGO_NONE);
}

// ---- Suite mappings ------------------------------------------------------------------------

TEST(Dot11SuiteMapping, CipherFromSuite)
{
    // A suite is the four element bytes read as a little-endian number: 00 0F AC 04 is 0x04AC0F00,
    // with the type in the top byte and the OUI in the lower three. The last row differs from CCMP
    // in one OUI byte only and must not match.
    struct { ULONG oui, suite; DOT11_CIPHER_ALGORITHM cipher; } cases[] = {
        {DOT11_OUI_RSN, 0x01AC0F00, DOT11_CIPHER_ALGO_WEP40},
        {DOT11_OUI_RSN, 0x02AC0F00, DOT11_CIPHER_ALGO_TKIP},
        {DOT11_OUI_RSN, 0x04AC0F00, DOT11_CIPHER_ALGO_CCMP},
        {DOT11_OUI_RSN, 0x05AC0F00, DOT11_CIPHER_ALGO_WEP104},
        {DOT11_OUI_RSN, 0x00AC0F00, DOT11_CIPHER_ALGO_NONE},   // "use group"
        {DOT11_OUI_RSN, 0x03AC0F00, DOT11_CIPHER_ALGO_NONE},
        {DOT11_OUI_RSN, 0x06AC0F00, DOT11_CIPHER_ALGO_NONE},
        {DOT11_OUI_WPA, 0x02F25000, DOT11_CIPHER_ALGO_TKIP},
        {DOT11_OUI_WPA, 0x04AC0F00, DOT11_CIPHER_ALGO_NONE},   // RSN suite under the WPA OUI
        {DOT11_OUI_RSN, 0x04AC0F01, DOT11_CIPHER_ALGO_NONE},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Dot11CipherFromSuite(c.oui, c.suite), c.cipher) << std::hex << c.suite;
    }
}

TEST(Dot11SuiteMapping, AuthAndAkmSuites)
{
    // No OUI is passed here, since the suite value carries its own: type 1 under the two OUIs
    // gives RSNA or WPA. Anything unknown falls back to open authentication.
    struct { ULONG suite; DOT11_AUTH_ALGORITHM auth; } fromSuite[] = {
        {0x01AC0F00, DOT11_AUTH_ALGO_RSNA},     {0x02AC0F00, DOT11_AUTH_ALGO_RSNA_PSK},
        {0x01F25000, DOT11_AUTH_ALGO_WPA},      {0x02F25000, DOT11_AUTH_ALGO_WPA_PSK},
        {0x05AC0F00, DOT11_AUTH_ALGO_80211_OPEN}, {0x00AC0F00, DOT11_AUTH_ALGO_80211_OPEN},
        {0x01000000, DOT11_AUTH_ALGO_80211_OPEN},
    };
    for (const auto &c : fromSuite) {
        EXPECT_EQ(Dot11AuthFromAkmSuite(c.suite), c.auth) << std::hex << c.suite;
    }
    // Not an exact inverse of the table above: open and shared key have no AKM suite and get the
    // one of RSNA, which would map back to RSNA.
    struct { DOT11_AUTH_ALGORITHM auth; ULONG suite; } toSuite[] = {
        {DOT11_AUTH_ALGO_WPA, 0x01F25000},  {DOT11_AUTH_ALGO_WPA_PSK, 0x02F25000},
        {DOT11_AUTH_ALGO_RSNA, 0x01AC0F00}, {DOT11_AUTH_ALGO_RSNA_PSK, 0x02AC0F00},
        {DOT11_AUTH_ALGO_80211_OPEN, 0x01AC0F00}, {DOT11_AUTH_ALGO_80211_SHARED_KEY, 0x01AC0F00},
    };
    for (const auto &c : toSuite) {
        EXPECT_EQ(Dot11AkmSuiteFromAuth(c.auth), c.suite) << c.auth;
    }
}

TEST(Dot11SuiteMapping, CipherSuiteFromCipher)
{
    // The OUI argument supplies the lower three bytes and the cipher the type. The last two rows
    // have ciphers without a type of their own and get type 4, the one CCMP has, so turning a
    // suite back into a cipher need not give the one started from.
    struct { ULONG oui; DOT11_CIPHER_ALGORITHM cipher; ULONG suite; } cases[] = {
        {DOT11_OUI_RSN, DOT11_CIPHER_ALGO_WEP40, 0x01AC0F00},
        {DOT11_OUI_RSN, DOT11_CIPHER_ALGO_TKIP, 0x02AC0F00},
        {DOT11_OUI_RSN, DOT11_CIPHER_ALGO_WEP104, 0x05AC0F00},
        {DOT11_OUI_RSN, DOT11_CIPHER_ALGO_CCMP, 0x04AC0F00},
        {DOT11_OUI_WPA, DOT11_CIPHER_ALGO_NONE, 0x04F25000},
        {DOT11_OUI_WPA, DOT11_CIPHER_ALGO_WEP, 0x04F25000},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Dot11CipherSuiteFromCipher(c.oui, c.cipher), c.suite) << c.cipher;
    }
}

// ---- Dot11HeaderBssid and the frame helpers -------------------------------------------------

struct BssidCase {
    const char *name;
    USHORT frameControl;
    ULONG frameLength;
    long bssid;
};

void PrintTo(const BssidCase &c, std::ostream *os) { *os << c.name; }

class HeaderBssidTest : public testing::TestWithParam<BssidCase> {};

TEST_P(HeaderBssidTest, FollowsTypeAndDsBits)
{
    const BssidCase &c = GetParam();
    // The buffer holds exactly the frame: a read past the length is a read
    // past the allocation.
    Bytes frame(c.frameLength, 0);
    // Frame control is stored low byte first. The two guards keep the cases of zero and one byte
    // from writing outside the vector.
    if (c.frameLength >= 1) frame[0] = (UCHAR)c.frameControl;
    if (c.frameLength >= 2) frame[1] = (UCHAR)(c.frameControl >> 8);
    EXPECT_EQ(OffsetIn(frame, Dot11HeaderBssid(frame.data(), c.frameLength)), c.bssid);
}

// Type goes to bits 2 and 3, subtype to bits 4 to 7, and the flags are taken as already in place:
// Fc(2, 8) is 0x08 | 0x80 = 0x88.
constexpr USHORT Fc(UCHAR type, UCHAR subtype, USHORT flags = 0)
{
    return (USHORT)((type << 2) | (subtype << 4) | flags);
}

// Addresses 1, 2 and 3 start at 4, 10 and 16. The BSSID is address 3 in management frames and in
// data without DS bits, address 1 for data to the DS and PS-Poll, and address 2 for data from the
// DS and CF-End. The frame only has to reach the end of that address, at 10, 16 or 22 bytes, and
// one byte less gives NULL. Four-address data, ACK and RTS give NULL at full length because none
// of their addresses is taken as a BSSID.
INSTANTIATE_TEST_SUITE_P(Frames, HeaderBssidTest, testing::Values(
    BssidCase{"beacon", Fc(0, 8), 24, 16},
    BssidCase{"management ending with address 3", Fc(0, 5), 22, 16},
    BssidCase{"management cut in address 3", Fc(0, 5), 21, kNone},
    BssidCase{"data", Fc(2, 0), 24, 16},
    BssidCase{"data to DS", Fc(2, 0, DOT11_FC_TO_DS), 24, 4},
    BssidCase{"data to DS, ten bytes", Fc(2, 0, DOT11_FC_TO_DS), 10, 4},
    BssidCase{"data to DS, nine bytes", Fc(2, 0, DOT11_FC_TO_DS), 9, kNone},
    BssidCase{"data from DS", Fc(2, 8, DOT11_FC_FROM_DS), 24, 10},
    BssidCase{"four-address data", Fc(2, 0, DOT11_FC_TO_DS | DOT11_FC_FROM_DS), 30, kNone},
    BssidCase{"PS-Poll", Fc(1, 10), 10, 4},
    BssidCase{"PS-Poll, nine bytes", Fc(1, 10), 9, kNone},
    BssidCase{"CF-End", Fc(1, 14), 16, 10},
    BssidCase{"CF-End+CF-Ack", Fc(1, 15), 16, 10},
    BssidCase{"CF-End cut short", Fc(1, 14), 15, kNone},
    BssidCase{"ACK", Fc(1, 13), 10, kNone},
    BssidCase{"RTS", Fc(1, 11), 16, kNone},
    BssidCase{"type 3", Fc(3, 0), 24, kNone},
    BssidCase{"one byte", Fc(0, 8), 1, kNone},
    BssidCase{"empty", Fc(0, 8), 0, kNone}),
    [](const auto &info) { return CaseName(info); });

TEST(Dot11Frame, HeaderLengthByFrameControl)
{
    // Data starts from 24 bytes: both DS bits add 6 for a fourth address, a QoS subtype adds 2,
    // and the order bit then adds 4, which makes 36. The order bit also lengthens a management
    // header to 28 but leaves data without QoS at 24. A length of 0 marks a header the routine
    // does not know, such as type 3.
    struct { USHORT fc; ULONG length; } cases[] = {
        {Fc(0, 8), 24},
        {Fc(0, 13, DOT11_FC_ORDER), 28},
        {Fc(2, 0), 24},
        {Fc(2, 0, DOT11_FC_TO_DS | DOT11_FC_FROM_DS), 30},
        {Fc(2, 8), 26},
        {Fc(2, 8, DOT11_FC_TO_DS | DOT11_FC_FROM_DS | DOT11_FC_ORDER), 36},
        {Fc(2, 4, DOT11_FC_ORDER), 24},
        {Fc(1, 13), 10},
        {Fc(1, 10), 16},
        {Fc(1, 7), 0},
        {Fc(3, 0), 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Dot11HeaderLength(c.fc), c.length) << std::hex << c.fc;
    }
    // One byte cannot hold the two-byte field, so the call must return false and leave this value
    // alone.
    USHORT fc = 0xEEEE;
    const UCHAR one[1] = {0x80};
    EXPECT_FALSE(Dot11FrameGetControl(one, sizeof(one), &fc));
    EXPECT_EQ(fc, 0xEEEE);
    const UCHAR beacon[2] = {0x80, 0x00};
    ASSERT_TRUE(Dot11FrameGetControl(beacon, sizeof(beacon), &fc));
    EXPECT_TRUE(Dot11FcIs(fc, DOT11_FC_TYPE_MANAGEMENT, DOT11_FC_SUBTYPE_BEACON));
}

// ---- NetBufferDataPointer ------------------------------------------------------------------

struct DataPointerCase {
    const char *name;
    bool hasMdl;
    CSHORT mdlFlags;
    ULONG byteCount;
    // Where the data starts within the MDL; the expected result is this same offset whenever the
    // request can be met.
    ULONG mdlOffset;
    ULONG needed;
    long result;   // offset into the MDL's bytes
};

void PrintTo(const DataPointerCase &c, std::ostream *os) { *os << c.name; }

class NetBufferDataPointerTest : public testing::TestWithParam<DataPointerCase> {};

TEST_P(NetBufferDataPointerTest, GivesContiguousBytesOfTheCurrentMdl)
{
    const DataPointerCase &c = GetParam();
    Bytes data(64, 0);
    MDL mdl = {};
    mdl.MdlFlags = c.mdlFlags;
    // Both address fields lead to the same bytes, so the expected offset holds whichever one the
    // routine reads.
    mdl.MappedSystemVa = data.data();
    mdl.StartVa = data.data();
    mdl.ByteCount = c.byteCount;
    NET_BUFFER nb = {};
    nb.MdlChain = c.hasMdl ? &mdl : nullptr;
    nb.CurrentMdl = c.hasMdl ? &mdl : nullptr;
    nb.CurrentMdlOffset = c.mdlOffset;
    // The comparison avoids an unsigned wrap: offset 20 in an MDL of 16 bytes would otherwise give
    // a length of nearly 4 GB.
    nb.DataLength = c.byteCount > c.mdlOffset ? c.byteCount - c.mdlOffset : 0;
    EXPECT_EQ(OffsetIn(data, NetBufferDataPointer(&nb, c.needed)), c.result);
}

// With an offset of 24, 64 - 24 = 40 bytes remain, so 40 are granted and 41 are not. An offset of
// 20 in 16 bytes has to be refused even for one byte, where a plain unsigned subtraction would
// seem to leave plenty. Asking for nothing at the very end succeeds with a pointer just past the
// bytes. The unmapped case has both addresses filled in and differs only in its flags.
INSTANTIATE_TEST_SUITE_P(Buffers, NetBufferDataPointerTest, testing::Values(
    DataPointerCase{"no current MDL", false, MDL_SOURCE_IS_NONPAGED_POOL, 64, 0, 1, kNone},
    DataPointerCase{"unmapped MDL", true, 0, 64, 0, 1, kNone},
    DataPointerCase{"whole MDL", true, MDL_SOURCE_IS_NONPAGED_POOL, 64, 0, 64, 0},
    DataPointerCase{"after the offset", true, MDL_MAPPED_TO_SYSTEM_VA, 64, 24, 40, 24},
    DataPointerCase{"one byte more than the MDL", true, MDL_MAPPED_TO_SYSTEM_VA, 64, 24, 41, kNone},
    DataPointerCase{"offset past the MDL", true, MDL_MAPPED_TO_SYSTEM_VA, 16, 20, 1, kNone},
    DataPointerCase{"nothing needed", true, MDL_MAPPED_TO_SYSTEM_VA, 16, 16, 0, 16}),
    [](const auto &info) { return CaseName(info); });

// ---- Dot11RandomLocalMac --------------------------------------------------------------------

class Dot11RandomLocalMacTest : public testing::Test {
protected:
    // The routine mixes in the system time, so the platform's clock has to be running. A virtual
    // one lets the test read the same time and predict the result.
    void SetUp() override { tavro::plat::PlatformStart(tavro::plat::ClockMode::Virtual); }
    void TearDown() override { tavro::plat::PlatformStop(); }
};

TEST_F(Dot11RandomLocalMacTest, MixesTheTimeIntoALocalUnicastAddress)
{
    // The first bytes cover the two low address bits in different states: both clear, both set,
    // and only the multicast bit set.
    const DOT11_MAC_ADDRESS sources[] = {
        {0x00, 0x11, 0x22, 0x33, 0x44, 0x55},
        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
        {0x01, 0x00, 0x00, 0x00, 0xAB, 0xCD},
    };
    for (const auto &source : sources) {
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);   // the virtual clock stands still while this thread runs
        // System time counts in units of 100 ns, so this is a count of 10 ms steps. Within one
        // step the same source gives the same address again.
        ULONGLONG q = (ULONGLONG)now.QuadPart / 100000;
        DOT11_MAC_ADDRESS mac;
        Dot11RandomLocalMac(source, mac);
        // Bit 0 clear makes the address unicast and bit 1 set makes it locally administered,
        // whatever the source and the time hold there.
        EXPECT_EQ(mac[0] & 0x03, 0x02);
        // The mixing shows only in the upper six bits of this byte; the lowest two bits of the
        // time value are lost to the forced ones.
        EXPECT_EQ(mac[0] & 0xFC, (source[0] ^ (UCHAR)q) & 0xFC);
        EXPECT_EQ(mac[1], (UCHAR)(source[1] ^ (UCHAR)(q >> 8)));
        EXPECT_EQ(mac[2], (UCHAR)(source[2] ^ (UCHAR)(q >> 16)));
        EXPECT_EQ(mac[3], (UCHAR)(source[3] ^ (UCHAR)(q >> 24)));
        // Four bytes of the time value go into bytes 0 to 3, and the last two come from the source
        // unchanged.
        EXPECT_EQ(mac[4], source[4]);
        EXPECT_EQ(mac[5], source[5]);
    }
}

}  // namespace
