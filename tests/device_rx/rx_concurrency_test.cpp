// The read handler and the receive routine with reads completing on several
// processors at once and indications returned from other threads: each
// transmitter's CCMP stream, some of it fragmented, arrives whole and in
// order and nothing is refused as a replay.
#include "rx_fixture.h"

#include <map>
#include <thread>

namespace rx_test {
namespace {

// Feeds sealed CCMP frames from one thread per transmitter into the shared descriptor pool and,
// once the threads are joined, judges what the recorder kept. Each payload starts with its MSDU
// number, low byte first, so loss, duplication and reordering can be read from the frames
// themselves. Feeders wait for free descriptors before each MSDU. The first test holds indications
// and hands them back from another thread; the second lets the recorder return them at once and
// replaces one transmitter's key meanwhile. Both end by checking that the whole pool is free
// again.
const UCHAR kThird[6] = {0x50, 0x30, 0xf1, 0x84, 0x44, 0x0a};

class RxConcurrencyTest : public RxTest {
protected:
    // Slot 1 claimed under RSNA-PSK with CCMP.
    PMAC_SLOT RsnaStation()
    {
        // Uses up slot 0, so that the next claim yields slot 1.
        Claim();
        PMAC_SLOT station = Claim();
        EXPECT_EQ(MacSlotSetAuthAlgorithm(station, DOT11_AUTH_ALGO_RSNA_PSK, TRUE), NDIS_STATUS_SUCCESS);
        MacSlotSetCipher(station, TRUE, DOT11_CIPHER_ALGO_CCMP, TRUE);
        MacSlotSetCipher(station, FALSE, DOT11_CIPHER_ALGO_CCMP, TRUE);
        return station;
    }
};

TEST_F(RxConcurrencyTest, ConcurrentReadsKeepEachStreamWholeAndInOrder)
{
    PMAC_SLOT station = RsnaStation();
    const UCHAR *transmitters[] = {kAp, kAp2, kThird};
    std::vector<Bytes> keys;
    for (int t = 0; t < 3; t++) {
        // A different key for each transmitter, so a frame matched to another one's key would fail
        // its integrity check and go missing from the counts.
        keys.push_back(Pattern(16, unsigned(0x20 + t)));
        Bytes material = CcmpMaterial(keys.back());
        ASSERT_EQ(MacSlotSetKeyMappingKey(station, transmitters[t], DOT11_DIR_BOTH, FALSE, DOT11_CIPHER_ALGO_CCMP,
                                          ULONG(material.size()), material.data(), TRUE),
                  NDIS_STATUS_SUCCESS);
    }
    // Set before the threads start: from here on descriptors come back only through ReturnHeld.
    Hold();

    constexpr int kMsdus = 300;
    std::atomic<int> feeding{3};
    std::vector<plat::KnownThread> threads;
    for (int t = 0; t < 3; t++) {
        threads.emplace_back("reads " + std::to_string(t), [&, t] {
            // Counts MPDUs, not MSDUs: MSDU 0 is fragmented and takes 1 and 2, so MSDU 1 is sealed
            // with 3.
            uint64_t pn = 1;
            for (int m = 0; m < kMsdus; m++) {
                // Each thread feeds at most two reads per turn, so even three threads passing this
                // check together need only 6 of the 8.
                while (LockedFreeCount() < 8) {
                    std::this_thread::yield();
                }
                Bytes payload = Pattern(40 + m % 50, unsigned(t * 1000 + m));
                // Two bytes are needed for 300 numbers: 299 is 0x12B and is stored as 2B 01.
                payload[0] = UCHAR(m);
                payload[1] = UCHAR(m >> 8);
                const uint16_t seq = uint16_t(m & 0xFFF);
                if (m % 5 == 0) {
                    // Two fragments.
                    Bytes first = Concat({Header(0x08, 0x06, kOwn, transmitters[t], transmitters[t], seq, 0), payload});
                    // Same sequence number, fragment 1, and no More Fragments bit (0x02 against
                    // 0x06), which ends the MSDU.
                    Bytes second = Concat({Header(0x08, 0x02, kOwn, transmitters[t], transmitters[t], seq, 1),
                                           Pattern(20, unsigned(m))});
                    Feed(CcmpSeal(first, keys[t], pn++));
                    Feed(CcmpSeal(second, keys[t], pn++));
                } else {
                    Feed(CcmpSeal(Data(kOwn, payload, seq, 0, false, transmitters[t]), keys[t], pn++));
                }
            }
            feeding--;
        });
    }
    plat::KnownThread returner("returns", [&] {
        // Both conditions matter: with feeders still running, an empty list may fill again, and
        // after they finish there may be indications left to return.
        while (feeding.load() != 0 || HeldCount() != 0) {
            ReturnHeld();
            std::this_thread::yield();
        }
    });
    for (auto &thread : threads) {
        thread.Join();
    }
    returner.Join();
    ReturnHeld();

    std::map<int, int> count;
    for (const auto &s : Seen_()) {
        // Address 2 is at byte 10. The MSDU number is read at byte 24, directly behind the header,
        // so the CCMP header must be gone by the time of the indication.
        const Bytes &f = s.fragments[0];
        int t = -1;
        for (int i = 0; i < 3; i++) {
            if (std::memcmp(f.data() + 10, transmitters[i], 6) == 0) {
                t = i;
            }
        }
        ASSERT_GE(t, 0);
        const int m = f[24] | (f[25] << 8);
        // count[t] is the next number due, so a lost, repeated or overtaken MSDU fails here.
        EXPECT_EQ(m, count[t]) << "transmitter " << t;
        EXPECT_EQ(s.fragments.size(), m % 5 == 0 ? 2u : 1u);
        count[t]++;
    }
    for (int t = 0; t < 3; t++) {
        EXPECT_EQ(count[t], kMsdus) << "transmitter " << t;
    }
    EXPECT_EQ(FreeCount(), kBuffers);
    EXPECT_EQ(station->RxIndicationsOutstanding, 0);
}

// Keys replaced while frames under them are deciphered on other processors:
// the replacement waits for them, a frame deciphered under the old key is
// not counted against the new one, and the other transmitter's stream goes
// on whole.
TEST_F(RxConcurrencyTest, KeysReplacedDuringTrafficLeaveTheOtherStreamWhole)
{
    PMAC_SLOT station = RsnaStation();
    const UCHAR *transmitters[] = {kAp, kAp2};
    const Bytes keys[] = {Pattern(16, 0x31), Pattern(16, 0x32)};
    // Installs the same key bytes each time with the packet number back at 0, so frames sealed
    // before a replacement can still be deciphered after it.
    auto install = [&](int t) {
        Bytes material = CcmpMaterial(keys[t]);
        return MacSlotSetKeyMappingKey(station, transmitters[t], DOT11_DIR_BOTH, FALSE, DOT11_CIPHER_ALGO_CCMP,
                                       ULONG(material.size()), material.data(), TRUE);
    };
    ASSERT_EQ(install(0), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(install(1), NDIS_STATUS_SUCCESS);

    constexpr int kMsdus = 400;
    std::atomic<int> feeding{2};
    std::vector<plat::KnownThread> threads;
    for (int t = 0; t < 2; t++) {
        threads.emplace_back("reads " + std::to_string(t), [&, t] {
            for (int m = 0; m < kMsdus; m++) {
                // A read finding no descriptor is lost; not what is tested here.
                while (LockedFreeCount() < 8) {
                    std::this_thread::yield();
                }
                Bytes payload = Pattern(200, unsigned(t * 1000 + m));
                payload[0] = UCHAR(m);
                payload[1] = UCHAR(m >> 8);
                Feed(CcmpSeal(Data(kOwn, payload, uint16_t(m & 0xFFF), 0, false, transmitters[t]), keys[t],
                              uint64_t(m) + 1));
            }
            feeding--;
        });
    }
    // kAp2's key again and again, its counter back at 0 each time.
    int replaced = 0;
    // Touches index 1 only; kAp's key stays as installed, which is why its stream can be held to a
    // stricter check.
    plat::KnownThread rekey("rekey", [&] {
        while (feeding.load() != 0) {
            KIRQL irql;
            KeRaiseIrql(DISPATCH_LEVEL, &irql);
            EXPECT_EQ(install(1), NDIS_STATUS_SUCCESS);
            KeLowerIrql(irql);
            replaced++;
            std::this_thread::yield();
        }
    });
    for (auto &thread : threads) {
        thread.Join();
    }
    rekey.Join();

    int next[2] = {0, 0};
    for (const auto &s : Seen_()) {
        const Bytes &f = s.fragments[0];
        const int t = std::memcmp(f.data() + 10, kAp, 6) == 0 ? 0 : 1;
        const int m = f[24] | (f[25] << 8);
        if (t == 0) {
            EXPECT_EQ(m, next[0]) << "kAp's stream";
        } else {
            // Gaps are allowed, steps back are not: with 5 due, 7 passes and 4 fails.
            EXPECT_GE(m, next[1]) << "kAp2's frames in order, none twice";
        }
        next[t] = m + 1;
    }
    EXPECT_EQ(next[0], kMsdus);
    // Without at least one replacement the run would have shown nothing about rekeying.
    EXPECT_GT(replaced, 0);
    EXPECT_EQ(FreeCount(), kBuffers);
}

}  // namespace
}  // namespace rx_test
