// The BSS list under several processors at once: receive updates of known
// and new BSSs, enumerations, borrowers and flushes. Run under
// ThreadSanitizer in CI.
#include <atomic>
#include <cstring>
#include <set>
#include <vector>

#include "bss_fixture.h"
#include "port/bss_enum.h"

namespace tavro::test {
namespace {

// Runs several threads against one BSS list and checks its invariants once they have joined: one
// record per address, a reference count of 1 and no more records than the maximum. One test lets
// six threads deliver the same new address at once; the other mixes four receivers, two
// enumerating readers and one thread that borrows and flushes. There the first receiver clears a
// shared flag when its frames are done, which ends the loops of the readers and the borrower. In
// the frames, the name length varies the body size, and the number selects the address and a
// channel from 1 to 11.
Bytes BeaconOf(unsigned n, size_t nameLength, UCHAR subtype = kBeacon)
{
    BssFrame f;
    f.subtype = subtype;
    f.transmitter = MacOf(n);
    f.bssid = MacOf(n);
    f.elements = Serialize({Ssid(std::string(nameLength, 'n')), Ds((UCHAR)(1 + n % 11))});
    return f.Build();
}

class BssListConcurrencyTest : public BssListFixture {
protected:
    // Runs fn on `count` known threads that start together.
    void RunTogether(unsigned count, const std::function<void(unsigned)> &fn)
    {
        std::atomic<unsigned> ready{0};
        std::vector<plat::KnownThread> threads;
        for (unsigned t = 0; t < count; t++) {
            // The index is captured by value because the loop changes it. The rest may be captured
            // by reference, since the threads are joined before this function returns.
            threads.emplace_back("bss-" + std::to_string(t), [&, t] {
                ready.fetch_add(1);
                // Spins until the last thread has arrived, so that the bodies overlap instead of
                // running one after another.
                while (ready.load() < count) {
                }
                fn(t);
            });
        }
        for (plat::KnownThread &t : threads) {
            t.Join();
        }
    }

    void ExpectListSound()
    {
        const std::vector<RecordView> records = Records();
        std::set<Mac> addresses;
        for (const RecordView &r : records) {
            EXPECT_TRUE(addresses.insert(r.address).second) << "two records of one address";
            // With the threads joined, only the reference a record has at rest may remain; a
            // higher count means that a borrowed one was not returned.
            EXPECT_EQ(r.refCount, 1);
        }
        EXPECT_LE(records.size(), Ext()->BssMaxCount);
    }
};

TEST_F(BssListConcurrencyTest, ProcessorsMissingTheSameNewAddressMakeOneRecord)
{
    for (unsigned round = 0; round < 40; round++) {
        const Bytes frame = BeaconOf(round, 4 + round % 8);
        // Six threads deliver the frame three times, so 18 deliveries must add exactly one record.
        // A lookup and insert that were not atomic together would add more.
        RunTogether(6, [&](unsigned) {
            for (int i = 0; i < 3; i++) {
                Deliver(frame);
            }
        });
        const std::vector<RecordView> records = Records();
        ASSERT_EQ(records.size(), round + 1);
        // The new record is expected at the tail of the list.
        ASSERT_EQ(records.back().address, MacOf(round));
    }
    ExpectListSound();
}

TEST_F(BssListConcurrencyTest, UpdatesEnumerationsBorrowersAndFlushesTogether)
{
    // Fewer places than the 24 addresses in use, so the receivers keep meeting a full list.
    Ext()->BssMaxCount = 16;
    PPORT station = adapter_.VirtualPorts[0];
    ASSERT_NE(station, nullptr);
    std::atomic<bool> receiving{true};

    RunTogether(7, [&](unsigned t) {
        if (t < 4) {
            // Receivers: 24 addresses for a list of 16, bodies that grow and
            // shrink, beacons and probe responses.
            for (unsigned i = 0; i < 600; i++) {
                // 7 and 24 share no factor, so a thread passes through all 24 addresses in 24
                // frames; the threads start at 0, 5, 10 and 15. A single thread sends one subtype
                // per address, but the offsets differ, so an address gets both kinds from
                // different threads.
                const unsigned n = (i * 7 + t * 5) % 24;
                Deliver(BeaconOf(n, 1 + (i + t) % 30, (i % 3 == 0) ? kProbeResponse : kBeacon));
            }
            if (t == 0) {
                receiving = false;
            }
        } else if (t < 6) {
            // Readers: what the OS enumerates must always decode.
            std::vector<UCHAR> buffer(4096);
            // The body runs at least once, even if the first receiver has already finished.
            do {
                PDOT11_BYTE_ARRAY array = (PDOT11_BYTE_ARRAY)buffer.data();
                const UCHAR country[3] = {0, 0, 0};
                const NDIS_STATUS status =
                    PortEnumBssList(station, country, 750000000, array, (ULONG)buffer.size());
                EXPECT_TRUE(status == NDIS_STATUS_SUCCESS || status == NDIS_STATUS_BUFFER_OVERFLOW);
                EXPECT_LE(array->uNumOfBytes, array->uTotalNumOfBytes);
                size_t at = 0;
                while (at + 64 <= array->uNumOfBytes) {
                    ULONG length;
                    std::memcpy(&length, array->ucBuffer + at + 60, 4);
                    const Bytes ies(array->ucBuffer + at + 64, array->ucBuffer + at + 64 + length);
                    // An element list mixed from two updates could end in a partial element; Parse
                    // would drop it and the round trip would no longer match.
                    EXPECT_EQ(Serialize(Parse(ies)), ies);
                    at += 64 + length;
                }
                EXPECT_EQ(at, array->uNumOfBytes);
            } while (receiving);
        } else {
            // A borrower and a flusher.
            unsigned i = 0;
            do {
                const Mac address = MacOf(i++ % 24);
                PBSS_RECORD held = nullptr;
                RW_LOCK_STATE state;
                PLIST_ENTRY head = AdapterBssListLock(&adapter_, station, &state);
                for (PLIST_ENTRY link = head->Flink; link != head; link = link->Flink) {
                    PBSS_RECORD r = CONTAINING_RECORD(link, BSS_RECORD, Link);
                    // Receivers may be updating this record at the same time, so its address is
                    // compared under its own lock.
                    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&r->Lock);
                    const bool match = std::memcmp(r->Address, address.data(), 6) == 0;
                    KeReleaseSpinLock(&r->Lock, irql);
                    if (match) {
                        InterlockedIncrement(&r->RefCount);
                        held = r;
                        break;
                    }
                }
                AdapterBssListUnlock(&adapter_, head, &state);
                // On every fifth pass the flush runs while this thread may still hold a reference,
                // so it has to cope with a record in use.
                if (i % 5 == 0) {
                    AdapterBssListFlush(&adapter_, station);
                }
                if (held != nullptr) {
                    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&held->Lock);
                    // While the reference is held, the record must not be reused for another
                    // address, even after the flush or on a full list.
                    EXPECT_EQ(std::memcmp(held->Address, address.data(), 6), 0) << "a borrowed record changed hands";
                    KeReleaseSpinLock(&held->Lock, irql);
                    InterlockedDecrement(&held->RefCount);
                }
            } while (receiving);
        }
    });
    ExpectListSound();
}

}  // namespace
}  // namespace tavro::test
