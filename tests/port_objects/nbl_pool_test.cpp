// The stand-in's NBL pools and MDLs: header checks, NBLs over MDL chains,
// fault injection by tag and by call, and the findings for a pool freed with
// NBLs out, a double free and an unknown MDL.
#include <gtest/gtest.h>
#include <tavro_platform/control.h>

#include <ndis.h>

using namespace tavro::plat;

namespace {

// One tag for the pools and NBLs made here, so that the ledger can count them and a tag fault can
// hit them.
constexpr ULONG kTag = 'PmeQ';

// Findings are recorded during a test and any left at its end fail it, so a test that provokes one
// on purpose must take it with ExpectFindings.
class NblPoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The platform outlives a single test, so only the first one to run starts it.
        if (!PlatformStarted()) {
            PlatformStart(ClockMode::Virtual);
        }
        VerifierSetMode(VerifierMode::Record);
        VerifierClear();
    }
    void TearDown() override
    {
        // Runs first because a test that stopped at a failed ASSERT may have left a fault armed,
        // which would carry over into the next test.
        FaultClear();
        // Must come before the loop, which then reports what the unload check found along with
        // anything the test left behind.
        VerifierCheckUnload();
        for (const Finding &f : VerifierFindings()) {
            ADD_FAILURE() << "[" << f.rule << "] " << f.message;
        }
    }

    // A valid set of parameters; tests that need a refusal spoil single fields of it.
    static NET_BUFFER_LIST_POOL_PARAMETERS Parameters()
    {
        NET_BUFFER_LIST_POOL_PARAMETERS p{};
        p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
        p.Header.Revision = NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
        p.Header.Size = NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
        p.fAllocateNetBuffer = TRUE;
        p.PoolTag = kTag;
        return p;
    }

    // Takes the findings made so far and checks their rules.
    static void ExpectFindings(std::initializer_list<const char *> rules)
    {
        std::vector<Finding> findings = VerifierFindings();
        // Guards the indexing below. A mismatch returns from this helper only: the calling test
        // runs on, and the findings stay uncleared for TearDown to report.
        ASSERT_EQ(findings.size(), rules.size());
        size_t i = 0;
        for (const char *rule : rules) {
            // Rules are compared in the order in which the findings were made.
            EXPECT_EQ(findings[i++].rule, rule);
        }
        VerifierClear();
    }

    // Only its address is used, as the NDIS handle argument.
    int handle_ = 0;
};

TEST_F(NblPoolTest, NblOverAnMdlChainStartsAtTheMdlThatHoldsTheOffset)
{
    NET_BUFFER_LIST_POOL_PARAMETERS p = Parameters();
    NDIS_HANDLE pool = NdisAllocateNetBufferListPool(&handle_, &p);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(PoolLedger()[kTag].liveBlocks, 1u) << "the pool is a block of its tag";

    UCHAR a[10], b[20], c[30];
    PMDL m1 = NdisAllocateMdl(&handle_, a, sizeof(a));
    PMDL m2 = NdisAllocateMdl(&handle_, b, sizeof(b));
    PMDL m3 = NdisAllocateMdl(&handle_, c, sizeof(c));
    ASSERT_TRUE(m1 && m2 && m3);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(m2, 0), (PVOID)b);
    EXPECT_EQ(MmGetMdlByteCount(m3), 30u);
    EXPECT_EQ(MmGetMdlVirtualAddress(m1), (PVOID)a);
    m1->Next = m2;
    m2->Next = m3;

    struct Case {
        ULONG offset;
        SIZE_T length;
        PMDL current;
        ULONG currentOffset;
    };
    // The chain holds 10 + 20 + 30 = 60 bytes. Offset 9 is the last byte of m1, while 10 is
    // already past it and gives m2 at 0. Offset 35 skips 10 and 20 and lands 5 bytes into m3.
    const Case cases[] = {{0, 60, m1, 0}, {9, 1, m1, 9}, {10, 50, m2, 0}, {35, 25, m3, 5}};
    for (const Case &k : cases) {
        PNET_BUFFER_LIST nbl = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, m1, k.offset, k.length);
        ASSERT_NE(nbl, nullptr);
        PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
        ASSERT_NE(nb, nullptr);
        EXPECT_EQ(NET_BUFFER_NEXT_NB(nb), nullptr);
        // The first MDL and the data offset stay as passed in, counted from the head of the chain;
        // only the current MDL and its offset show the resolved position.
        EXPECT_EQ(NET_BUFFER_FIRST_MDL(nb), m1);
        EXPECT_EQ(NET_BUFFER_DATA_OFFSET(nb), k.offset);
        EXPECT_EQ(NET_BUFFER_DATA_LENGTH(nb), k.length);
        EXPECT_EQ(NET_BUFFER_CURRENT_MDL(nb), k.current) << "offset " << k.offset;
        EXPECT_EQ(NET_BUFFER_CURRENT_MDL_OFFSET(nb), k.currentOffset) << "offset " << k.offset;
        EXPECT_EQ(nbl->NdisPoolHandle, pool);
        EXPECT_EQ(nbl->Context, nullptr);
        NdisFreeNetBufferList(nbl);
    }

    // Past the end of the chain.
    EXPECT_EQ(NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, m1, 50, 11), nullptr);
    // 50 + 11 = 61, one byte more than the chain holds.
    ExpectFindings({"ndis.net-buffer-range"});

    PNET_BUFFER_LIST bare = NdisAllocateNetBufferList(pool, 16, 16);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(NET_BUFFER_LIST_FIRST_NB(bare), nullptr);
    ASSERT_NE(bare->Context, nullptr);
    // Context and backfill of 16 bytes each make 32; the offset of 16 leaves the backfill free in
    // front of the context.
    EXPECT_EQ(bare->Context->Size, 32);
    EXPECT_EQ(bare->Context->Offset, 16);
    NdisFreeNetBufferList(bare);

    NdisFreeMdl(m3);
    NdisFreeMdl(m2);
    NdisFreeMdl(m1);
    // Comes after every NBL has been freed, since a pool freed with NBLs out is itself a finding.
    NdisFreeNetBufferListPool(pool);
    EXPECT_EQ(PoolLedger()[kTag].liveBlocks, 0u);
}

TEST_F(NblPoolTest, PoolParametersWithAWrongHeaderAreRefused)
{
    struct Case {
        UCHAR type;
        UCHAR revision;
        USHORT size;
    };
    // Each row has one wrong field: the type, then the revision, then a size that is too short.
    const Case cases[] = {{0x81, 1, 16}, {NDIS_OBJECT_TYPE_DEFAULT, 2, 16}, {NDIS_OBJECT_TYPE_DEFAULT, 1, 12}};
    for (const Case &c : cases) {
        NET_BUFFER_LIST_POOL_PARAMETERS p = Parameters();
        p.Header.Type = c.type;
        p.Header.Revision = c.revision;
        p.Header.Size = c.size;
        EXPECT_EQ(NdisAllocateNetBufferListPool(&handle_, &p), nullptr);
        ExpectFindings({"ndis.object-header"});
    }
}

TEST_F(NblPoolTest, TagAndCallFaultsReachPoolsAndNbls)
{
    NET_BUFFER_LIST_POOL_PARAMETERS p = Parameters();
    // The parameters are valid, so the null comes from the fault alone and leaves no finding for
    // TearDown.
    FaultFailTag(kTag);
    EXPECT_EQ(NdisAllocateNetBufferListPool(&handle_, &p), nullptr);
    FaultClear();

    NDIS_HANDLE pool = NdisAllocateNetBufferListPool(&handle_, &p);
    ASSERT_NE(pool, nullptr);
    // Armed only once the pool exists: the NBL is allocated under its pool's tag, so the same
    // fault now fails the NBL.
    FaultFailTag(kTag);
    EXPECT_EQ(NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, NULL, 0, 0), nullptr);
    FaultClear();
    FaultFailCall("NdisAllocateNetBufferAndNetBufferList", STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, NULL, 0, 0), nullptr);
    // An MDL allocation takes no tag, so its fault is set by the name of the call.
    FaultFailCall("NdisAllocateMdl", STATUS_INSUFFICIENT_RESOURCES);
    UCHAR byte = 0;
    EXPECT_EQ(NdisAllocateMdl(&handle_, &byte, 1), nullptr);
    FaultClear();
    NdisFreeNetBufferListPool(pool);
}

TEST_F(NblPoolTest, MisusesAreFindings)
{
    NET_BUFFER_LIST_POOL_PARAMETERS p = Parameters();
    // Such a pool refuses the combined allocation but still hands out bare NBLs, as used below.
    p.fAllocateNetBuffer = FALSE;
    NDIS_HANDLE pool = NdisAllocateNetBufferListPool(&handle_, &p);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, NULL, 0, 0), nullptr);
    ExpectFindings({"ndis.nbl-pool-no-net-buffer"});
    // A context of 8 bytes is refused, whereas sizes 0 and 16 are accepted elsewhere in these
    // tests.
    EXPECT_EQ(NdisAllocateNetBufferList(pool, 8, 0), nullptr);
    ExpectFindings({"ndis.nbl-context-alignment"});

    PNET_BUFFER_LIST nbl = NdisAllocateNetBufferList(pool, 0, 0);
    ASSERT_NE(nbl, nullptr);
    NdisFreeNetBufferList(nbl);
    // The second free is deliberate; the NBL is no longer known by then, hence the rule name.
    NdisFreeNetBufferList(nbl);
    ExpectFindings({"ndis.nbl-unknown"});

    MDL notAllocated{};
    NdisFreeMdl(&notAllocated);
    ExpectFindings({"ndis.mdl-unknown"});

    PNET_BUFFER_LIST held = NdisAllocateNetBufferList(pool, 0, 0);
    ASSERT_NE(held, nullptr);
    // The pool goes while held is still out, which is reported at once; the unload check below
    // then has findings of its own.
    NdisFreeNetBufferListPool(pool);
    ExpectFindings({"ndis.nbl-pool-not-empty"});
    VerifierCheckUnload();
    std::vector<Finding> leaks = VerifierFindings();
    ASSERT_FALSE(leaks.empty());
    VerifierClear();
    // With its pool gone, held is given back by hand: its tracking entry is dropped and its memory
    // freed under the pool's tag. Otherwise the unload check in TearDown would report it again.
    UntrackObject("NET_BUFFER_LIST", held);
    ExFreePoolWithTag(held, kTag);
}

}  // namespace
