// The BSS list fixture: frames built byte by byte, the receive hook called
// as the receive path calls it, the list read under its locks.
#include "bss_fixture.h"

#include <cstring>
#include <ostream>

#include "device/rx.h"
#include "driver/lock_ops.h"
#include "driver/pool_tags.h"

namespace tavro::test {

// Builds management frames as plain byte vectors, hands them to the receive hook inside test-owned
// indications, and reads the outcome back as copies of the list's records or as the decoded
// enumeration answer. Serialize and Parse are the two directions of the element format: id,
// length, body. Both list walks hold the adapter's list lock, and the one that copies records also
// takes the record's own lock inside it. Addresses carry the low 24 bits of their number in the
// last three octets, so MacOf(258) ends in 00 01 02.
Mac MacOf(unsigned n)
{
    return {0x02, 0x42, 0x53, (UCHAR)(n >> 16), (UCHAR)(n >> 8), (UCHAR)n};
}

void PrintTo(const Ie &ie, std::ostream *os)
{
    *os << "{" << (int)ie.id << ", " << ie.body.size() << " bytes}";
}

Ie Ssid(const std::string &name) { return {0, Bytes(name.begin(), name.end())}; }
Ie Ds(UCHAR channel) { return {3, {channel}}; }
Ie Rates() { return {1, {0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24}}; }
// The last byte is the caller's tag, which lets a test see which frame an element came from and in
// what order elements were written.
Ie Wps(UCHAR tag) { return {221, {0x00, 0x50, 0xf2, 0x04, 0x10, 0x4a, 0x00, 0x01, tag}}; }

Bytes Serialize(const std::vector<Ie> &elements)
{
    Bytes out;
    for (const Ie &ie : elements) {
        out.push_back(ie.id);
        // The length field is a single byte, so a body may have at most 255 bytes; 256 would be
        // written as length 0.
        out.push_back((UCHAR)ie.body.size());
        out.insert(out.end(), ie.body.begin(), ie.body.end());
    }
    return out;
}

std::vector<Ie> Parse(const Bytes &list)
{
    std::vector<Ie> out;
    size_t at = 0;
    // The subtraction cannot wrap, because the position only advances by a length already checked
    // against the rest. For 03 01 06, 2 + 1 fits in 3, so one element is taken and the walk ends
    // at 3. An element that runs past the end stops the loop and is left out.
    while (list.size() - at >= 2 && 2u + list[at + 1] <= list.size() - at) {
        out.push_back({list[at], Bytes(list.begin() + at + 2, list.begin() + at + 2 + list[at + 1])});
        at += 2u + list[at + 1];
    }
    return out;
}

Bytes ManagementHeader(UCHAR subtype, const Mac &transmitter, const Mac &bssid)
{
    Bytes f(24, 0);
    // The subtype sits in the upper four bits and the type bits stay zero, which means management:
    // a beacon gives 0x80, a probe response 0x50.
    f[0] = (UCHAR)(subtype << 4);
    std::memset(&f[4], 0xff, 6);
    std::memcpy(&f[10], transmitter.data(), 6);
    std::memcpy(&f[16], bssid.data(), 6);
    return f;
}

Bytes BssFrame::Build() const
{
    Bytes f = ManagementHeader(subtype, transmitter, bssid);
    // Fields go out low byte first, so the default timestamp starts with 08 07. Timestamp,
    // interval and capability fill 12 bytes, the offset at which Records expects a beacon's
    // elements.
    for (int i = 0; i < 8; i++) {
        f.push_back((UCHAR)(timestamp >> (8 * i)));
    }
    f.push_back((UCHAR)interval);
    f.push_back((UCHAR)(interval >> 8));
    f.push_back((UCHAR)capability);
    f.push_back((UCHAR)(capability >> 8));
    f.insert(f.end(), elements.begin(), elements.end());
    return f;
}

namespace {

// An RX_INDICATION over test-owned bytes, as the receive engine hands it up.
struct TestIndication {
    RX_INDICATION indication{};
    RX_FRAGMENT fragment{};
    Bytes data;
};

// The indication and fragment point into t itself, so t must be neither moved nor copied
// afterwards and must outlive the hook call.
void Prepare(TestIndication &t, const Bytes &frame, LONG rssi)
{
    t.data = frame;
    t.fragment.Owner = &t.indication;
    t.fragment.Data = t.data.empty() ? nullptr : t.data.data();
    t.fragment.Length = (ULONG)t.data.size();
    t.indication.Fragments[0] = &t.fragment;
    t.indication.FragmentCount = 1;
    t.indication.ReceiveContext.lRSSI = rssi;
}

}  // namespace

NDIS_STATUS BssListFixture::Deliver(const Bytes &frame, LONG rssi)
{
    TestIndication t;
    Prepare(t, frame, rssi);
    KIRQL irql;
    // The call passes the dispatch-level flag, so the processor really has to be at that level
    // while the hook runs.
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    EXPECT_EQ(ControlPortReceiveFrames(adapter_.ControlPort, &t.indication, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL),
              NDIS_STATUS_SUCCESS);
    KeLowerIrql(irql);
    // The hook's return value covers the call as a whole; the verdict on the frame is read from
    // its indication.
    return t.indication.Status;
}

std::vector<NDIS_STATUS> BssListFixture::DeliverChain(const std::vector<Bytes> &frames)
{
    // Sized once and never grown, because a reallocation would break the pointers Prepare and the
    // chain store. The list of frames must not be empty, since the first element is used without a
    // check.
    std::vector<TestIndication> t(frames.size());
    for (size_t i = 0; i < frames.size(); i++) {
        Prepare(t[i], frames[i], -40);
        if (i > 0) {
            t[i - 1].indication.Next = &t[i].indication;
        }
    }
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    EXPECT_EQ(ControlPortReceiveFrames(adapter_.ControlPort, &t[0].indication, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL),
              NDIS_STATUS_SUCCESS);
    KeLowerIrql(irql);
    std::vector<NDIS_STATUS> out;
    for (const TestIndication &i : t) {
        out.push_back(i.indication.Status);
    }
    return out;
}

std::vector<RecordView> BssListFixture::Records()
{
    std::vector<RecordView> out;
    RW_LOCK_STATE state;
    PLIST_ENTRY head = AdapterBssListLock(&adapter_, adapter_.ControlPort, &state);
    for (PLIST_ENTRY link = head->Flink; link != head; link = link->Flink) {
        PBSS_RECORD r = CONTAINING_RECORD(link, BSS_RECORD, Link);
        // The record lock nests inside the list lock and keeps the copied fields consistent with
        // each other. Body pointers are copied only as values, while the element bytes are copied
        // in full so that they stay usable after the unlock.
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&r->Lock);
        RecordView v{};
        v.record = r;
        std::memcpy(v.address.data(), r->Address, 6);
        std::memcpy(v.bssid.data(), r->Bssid, 6);
        v.bssType = r->BssType;
        v.channel = r->Channel;
        v.rssi = r->Rssi;
        v.interval = r->BeaconInterval;
        v.capability = r->Capability;
        v.lastUpdate = r->LastUpdate;
        v.refCount = r->RefCount;
        v.beaconBody = r->BeaconBody;
        v.beaconLength = r->BeaconBodyLength;
        v.beaconCapacity = r->BeaconBodyCapacity;
        v.probeBody = r->ProbeBody;
        v.probeLength = r->ProbeBodyLength;
        v.probeCapacity = r->ProbeBodyCapacity;
        v.elementsFromBeacon = r->BeaconBody != nullptr && r->Elements == r->BeaconBody + 12;
        if (r->Elements != nullptr) {
            v.elements.assign(r->Elements, r->Elements + r->ElementsLength);
        }
        v.assocState = r->AssocState;
        v.penalty = r->Penalty;
        v.lowQualityCount = r->LowQualityCount;
        v.assocId = r->AssocId;
        v.assocTime = r->AssocTime;
        v.lostApTimeout = r->LostApTimeout;
        KeReleaseSpinLock(&r->Lock, irql);
        out.push_back(v);
    }
    // Compared before the list lock is released, so that no other thread can change the list
    // between the walk and the count.
    EXPECT_EQ(out.size(), Ext()->BssCount) << "the list's count";
    AdapterBssListUnlock(&adapter_, head, &state);
    return out;
}

RecordView BssListFixture::RecordOf(const Mac &address)
{
    // Searches a fresh snapshot by transmitter address, not by BSSID; the two can differ.
    for (const RecordView &v : Records()) {
        if (v.address == address) {
            return v;
        }
    }
    return RecordView{};
}

PBSS_RECORD BssListFixture::Borrow(const Mac &address)
{
    PBSS_RECORD found = nullptr;
    RW_LOCK_STATE state;
    PLIST_ENTRY head = AdapterBssListLock(&adapter_, adapter_.ControlPort, &state);
    for (PLIST_ENTRY link = head->Flink; link != head; link = link->Flink) {
        PBSS_RECORD r = CONTAINING_RECORD(link, BSS_RECORD, Link);
        if (std::memcmp(r->Address, address.data(), 6) == 0) {
            // The reference is taken before the list lock is dropped, because afterwards nothing
            // else would tie the record to the caller.
            InterlockedIncrement(&r->RefCount);
            found = r;
            break;
        }
    }
    AdapterBssListUnlock(&adapter_, head, &state);
    EXPECT_NE(found, nullptr);
    return found;
}

// Balances one successful Borrow. Borrow returns null for an address that is not listed, and that
// must not be passed in here.
void BssListFixture::GiveBack(PBSS_RECORD record) { InterlockedDecrement(&record->RefCount); }

void BssListFixture::Age(ULONG seconds)
{
    // NdisMSleep takes microseconds, so Age(76) sleeps for 76,000,000. The product has to fit 32
    // bits, which limits the argument to 4294 seconds.
    NdisMSleep(seconds * 1000 * 1000);
}

Enumeration BssListFixture::Enumerate(ULONG outputLength)
{
    Enumeration e{};
    e.call = Method(OID_DOT11_ENUM_BSS_LIST, Bytes(3, 0), outputLength);
    EXPECT_TRUE(e.call.result.completed);
    // Without room for the 12-byte head there is nothing to decode, and the counts stay zero.
    if (e.call.buffer.size() < 12 || outputLength < 12) {
        return e;
    }
    const UCHAR *b = e.call.buffer.data();
    NDIS_OBJECT_HEADER header;
    std::memcpy(&header, b, sizeof(header));
    EXPECT_EQ(header.Type, NDIS_OBJECT_TYPE_DEFAULT);
    EXPECT_EQ(header.Revision, 1);
    // The size is 16 although entries start at offset 12, because the structure also counts its
    // trailing one-byte array and the padding after it.
    EXPECT_EQ(header.Size, 16);
    std::memcpy(&e.numOfBytes, b + 4, 4);
    std::memcpy(&e.totalNumOfBytes, b + 8, 4);
    size_t at = 12;
    const size_t end = 12 + (size_t)e.numOfBytes;
    EXPECT_LE(end, e.call.buffer.size());
    while (at + 64 <= end && end <= e.call.buffer.size()) {
        // Entries follow each other without padding, so one can start at an odd offset: after an
        // 85-byte entry the next begins at 97. That is why fields are copied out by offset and not
        // read through a structure pointer.
        const UCHAR *p = b + at;
        EntryView v{};
        std::memcpy(&v.phyId, p + 0, 4);
        std::memcpy(&v.centerFrequency, p + 4, 4);
        std::memcpy(v.bssid.data(), p + 16, 6);
        std::memcpy(&v.bssType, p + 24, 4);
        std::memcpy(&v.rssi, p + 28, 4);
        std::memcpy(&v.linkQuality, p + 32, 4);
        v.inRegDomain = p[36];
        std::memcpy(&v.beaconPeriod, p + 38, 2);
        std::memcpy(&v.timestamp, p + 40, 8);
        std::memcpy(&v.hostTimestamp, p + 48, 8);
        std::memcpy(&v.capability, p + 56, 2);
        ULONG length;
        std::memcpy(&length, p + 60, 4);
        EXPECT_LE(at + 64 + length, end) << "an entry runs past uNumOfBytes";
        // The expectation above only records the failure; the break keeps the copy below from
        // reading past the end.
        if (at + 64 + length > end) {
            break;
        }
        v.elements.assign(p + 64, p + 64 + length);
        e.entries.push_back(v);
        at += 64 + length;
    }
    EXPECT_EQ(at, end) << "uNumOfBytes ends inside an entry";
    return e;
}

std::pair<uint64_t, uint64_t> BssListFixture::PortPool()
{
    const auto ledger = plat::PoolLedger();
    auto it = ledger.find(POOL_TAG_PORT);
    // A tag the ledger does not know counts as no blocks and no bytes.
    if (it == ledger.end()) {
        return {0, 0};
    }
    return {it->second.liveBlocks, it->second.liveBytes};
}

}  // namespace tavro::test
