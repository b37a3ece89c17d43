// Soft-AP frame processing through the receive hook: authentication,
// (re)association with its checks and the operating system's decision,
// hostile clients, and the frame classes and privacy rules of received data.
#include "softap_fixture.h"

#include "driver/dot11_frame.h"
#include "driver/lock_ops.h"
#include "softap/softap_frames.h"
#include "softap/softap_hooks.h"

namespace tavro::test {
namespace {

// Feeds hand-built 802.11 frames to the receive hook and checks the frames sent in answer, the
// status indications raised and the state of the client record. Small helpers assemble bodies byte
// by byte; one test class starts the BSS and sends authentication and association requests, and a
// second one derived from it adds data frames. An event listener plays the operating system and
// answers inside the request indication, so it must be installed before the association is sent.
// Taking frames or indications drains them, so tests do it between steps to keep earlier output
// out of later checks.
std::vector<UCHAR> U16(USHORT v) { return {(UCHAR)v, (UCHAR)(v >> 8)}; }

std::vector<UCHAR> Cat(std::initializer_list<std::vector<UCHAR>> parts)
{
    std::vector<UCHAR> out;
    for (const auto &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

std::vector<UCHAR> Element(UCHAR id, const std::vector<UCHAR> &body)
{
    // The length field is one byte, so a body may hold at most 255 bytes. The 33-byte SSID used
    // below still gets a truthful length; only its content is too long.
    return Cat({{id, (UCHAR)body.size()}, body});
}

std::vector<UCHAR> Ssid(const std::string &ssid) { return Element(0, std::vector<UCHAR>(ssid.begin(), ssid.end())); }

const std::vector<UCHAR> kRates = Element(1, {0x82, 0x84, 0x8B, 0x96});

// An RSN element body: version, group, pairwise list, AKM list, capabilities.
std::vector<UCHAR> Rsn(USHORT version = 1, UCHAR group = 4, std::vector<UCHAR> pairwise = {4},
                       std::vector<UCHAR> akm = {2})
{
    // Both counts are taken from the vectors, so they agree with the suites that follow. With the
    // defaults the body is 2 + 4 + 2 + 4 + 2 + 4 + 2 = 20 bytes and the element 22. Tests break
    // one field at a time by changing one argument.
    std::vector<UCHAR> body = Cat({U16(version), {0x00, 0x0F, 0xAC, group}, U16((USHORT)pairwise.size())});
    for (UCHAR p : pairwise) {
        body.insert(body.end(), {0x00, 0x0F, 0xAC, p});
    }
    body = Cat({body, U16((USHORT)akm.size())});
    for (UCHAR a : akm) {
        body.insert(body.end(), {0x00, 0x0F, 0xAC, a});
    }
    return Element(48, Cat({body, U16(0)}));
}

std::vector<UCHAR> AssocBody(USHORT capability, const std::vector<UCHAR> &elements)
{
    // Capability and listen interval make 4 fixed bytes before the elements; the completion check
    // on the request size counts them.
    return Cat({U16(capability), U16(10), elements});
}

// Built during static initialisation from kRates, so it has to stay below that constant in the
// file.
const std::vector<UCHAR> kGoodElements = Cat({Ssid("tavro-ap"), kRates, Rsn()});

class SoftApFramesTest : public SoftApFixture {
protected:
    void SetUp() override
    {
        SoftApFixture::SetUp();
        // A fatal failure in the base SetUp does not stop this function, and Run would then use a
        // softAp_ that may still be null.
        if (!HasFatalFailure()) {
            Run();
        }
    }

    NDIS_STATUS Authenticate(const Mac &station, USHORT algorithm = 0, USHORT sequence = 1)
    {
        // The body is algorithm, sequence and a zero status, 16 bits each and low byte first. The
        // defaults make the first message of open-system authentication.
        return Receive(Management(DOT11_FC_SUBTYPE_AUTHENTICATION, station, Cat({U16(algorithm), U16(sequence), U16(0)})));
    }

    NDIS_STATUS Associate(const Mac &station, const std::vector<UCHAR> &elements = kGoodElements,
                          USHORT capability = 0x0011)
    {
        // The default capability 0x0011 has the ESS bit 0x01 and the privacy bit 0x10 set. The
        // refusal cases clear the first or add the IBSS bit 0x02.
        return Receive(Management(DOT11_FC_SUBTYPE_ASSOCIATION_REQUEST, station, AssocBody(capability, elements)));
    }

    // Decides every association inside its REQUEST_RECEIVED, as the OS does
    // through the direct OID path.
    void DecideInside(bool accept, USHORT reason = 0)
    {
        // The listener runs while the soft AP is still inside its indication, so the decision is
        // in place before Associate returns. It stays installed until it is replaced or cleared,
        // and so also decides later associations of the same test.
        ndis::SetEventListener([this, accept, reason](const ndis::EventRecord &r) {
            const auto *e = std::get_if<ndis::StatusIndicationEvent>(&r.event);
            if (e == nullptr || e->statusCode != NDIS_STATUS_DOT11_INCOMING_ASSOC_REQUEST_RECEIVED) {
                return;
            }
            DOT11_INCOMING_ASSOC_DECISION decision{};
            // The peer address follows the 4-byte object header at the start of the indication's
            // buffer.
            memcpy(decision.PeerMacAddr, e->buffer.data() + 4, 6);
            decision.bAccept = accept;
            decision.usReasonCode = reason;
            EXPECT_EQ(SoftApAssocSetDecision(Manager(), &decision), NDIS_STATUS_SUCCESS);
        });
    }

    static std::vector<NDIS_STATUS> Codes(const std::vector<Indication> &indications)
    {
        std::vector<NDIS_STATUS> out;
        for (const Indication &i : indications) {
            out.push_back(i.code);
        }
        return out;
    }

    static const DOT11_INCOMING_ASSOC_COMPLETION_PARAMETERS *Completion(const std::vector<Indication> &indications)
    {
        for (const Indication &i : indications) {
            if (i.code == NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION) {
                // The pointer leads into the caller's vector, so it lasts only as long as that
                // vector is neither changed nor destroyed. Callers assert the list of codes first,
                // which rules out the null result.
                return (const DOT11_INCOMING_ASSOC_COMPLETION_PARAMETERS *)i.buffer.data();
            }
        }
        return nullptr;
    }

    LONG StateOf(const Mac &station)
    {
        PSOFTAP_CLIENT client = Find(station);
        // A missing record gives -1, so a comparison with an expected state fails cleanly instead
        // of reading through a null pointer.
        return client == nullptr ? -1 : SoftApClientGetState(client);
    }
};

// What an attempt reports when the soft AP refuses it by itself: REQUEST_RECEIVED is absent
// because the operating system is not asked.
const std::vector<NDIS_STATUS> kRefused = {NDIS_STATUS_DOT11_INCOMING_ASSOC_STARTED,
                                           NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION};

TEST_F(SoftApFramesTest, AuthenticationAnswersOpenSystemOnlyAtSequenceOne)
{
    struct Case {
        USHORT algorithm, sequence, status;
        bool kept;
    };
    // One good request, then one fault at a time: algorithm 1 is answered with status 13, and
    // sequence 3 with status 14.
    const Case cases[] = {{0, 1, 0, true}, {1, 1, 13, false}, {0, 3, 14, false}};
    unsigned n = 0;
    for (const Case &c : cases) {
        // A new station for each case keeps a record left by an earlier case from influencing the
        // answer.
        const Mac station = StationMac(++n);
        EXPECT_EQ(Authenticate(station, c.algorithm, c.sequence), NDIS_STATUS_SUCCESS);
        std::vector<SentFrame> frames = TakeFrames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].Subtype(), DOT11_FC_SUBTYPE_AUTHENTICATION);
        EXPECT_EQ(frames[0].Destination(), station);
        // The body starts at offset 24, after the header. The algorithm is echoed, but the
        // sequence in the answer is 2 even when the request carried 3.
        EXPECT_EQ(frames[0].U16(24), c.algorithm);
        EXPECT_EQ(frames[0].U16(26), 2);
        EXPECT_EQ(frames[0].U16(28), c.status);
        std::vector<Indication> indications = TakeIndications();
        if (c.kept) {
            EXPECT_TRUE(indications.empty());
            EXPECT_EQ(StateOf(station), dot11_assoc_state_auth_unassoc);
        } else {
            ASSERT_EQ(Codes(indications), kRefused);
            EXPECT_EQ(Completion(indications)->uStatus, c.status);
            // A bad authentication is blamed on the remote station, whereas the association checks
            // further down report the source as OTHER.
            EXPECT_EQ(Completion(indications)->ucErrorSource, DOT11_ASSOC_ERROR_SOURCE_REMOTE);
            EXPECT_EQ(Find(station), nullptr);
        }
    }
}

TEST_F(SoftApFramesTest, AuthenticationFloodFillsAtMost32RecordsThatLeaveIn250Ms)
{
    // Stations 0 to 31 take all 32 places, so station 32 is the first one to be turned away.
    for (unsigned i = 0; i < 32; i++) {
        Authenticate(StationMac(i));
    }
    TakeFrames();
    EXPECT_EQ(Count(), 32u);
    Authenticate(StationMac(32));
    std::vector<SentFrame> frames = TakeFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].U16(28), DOT11_STATUS_AP_FULL);
    std::vector<Indication> indications = TakeIndications();
    ASSERT_EQ(Codes(indications), kRefused);
    // The same refusal has two codes: the station is told that the AP is full, while the operating
    // system gets a resource error.
    EXPECT_EQ(Completion(indications)->uStatus, (ULONG)STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Count(), 32u);

    // The 10 ms beyond the limit of 250 let every timer expire. Each of the 32 records then costs
    // one deauthentication frame, and the refused station gets none.
    Pass(260);
    EXPECT_EQ(Count(), 0u);
    frames = TakeFrames();
    EXPECT_EQ(frames.size(), 32u);
    for (const SentFrame &f : frames) {
        EXPECT_EQ(f.Subtype(), DOT11_FC_SUBTYPE_DEAUTHENTICATION);
        EXPECT_EQ(f.U16(24), DOT11_REASON_AUTH_EXPIRED);
    }
    TakeIndications();

    // A real station gets in after the flood.
    DecideInside(true);
    // Number 77 was not part of the flood, so this station starts without a record.
    const Mac real = StationMac(77);
    Authenticate(real);
    Associate(real);
    EXPECT_EQ(StateOf(real), dot11_assoc_state_auth_assoc);
}

TEST_F(SoftApFramesTest, AssociationWithoutAuthenticationIsAnsweredWithDeauthenticationOnly)
{
    const Mac station = StationMac(9);
    EXPECT_EQ(Associate(station), NDIS_STATUS_SUCCESS);
    std::vector<SentFrame> frames = TakeFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Subtype(), DOT11_FC_SUBTYPE_DEAUTHENTICATION);
    EXPECT_EQ(frames[0].U16(24), DOT11_REASON_CLASS3_FROM_UNASSOCIATED);
    // The request never became an attempt, so neither a start nor a completion is reported, and no
    // record is created for the sender.
    EXPECT_TRUE(TakeIndications().empty());
    EXPECT_EQ(Count(), 0u);
}

TEST_F(SoftApFramesTest, AssociationChecksRefuseWithTheirStatusAndTheRecordLeaves250MsLater)
{
    // The last element claims 40 bytes but only 2 follow, so walking the element chain runs past
    // the end of the frame.
    std::vector<UCHAR> overrun = Cat({Ssid("tavro-ap"), kRates, {48, 40, 1, 0}});
    // Here the length of 4 is truthful and the chain is intact, but the content ends in the middle
    // of the group suite. This reaches the RSN parser instead of the chain walk.
    std::vector<UCHAR> truncatedRsn = Cat({Ssid("tavro-ap"), kRates, Element(48, {1, 0, 0x00, 0x0F})});
    struct Case {
        const char *what;
        std::vector<UCHAR> elements;
        USHORT capability;
        USHORT status;
    };
    // Each row departs from the good request in one respect, so the status shows which check
    // fired. Some faults of one element differ: a missing rates element gives 40 but an empty one
    // 18, and a missing RSN element gives 13 but a truncated one 40.
    const Case cases[] = {
        {"other SSID", Cat({Ssid("other"), kRates, Rsn()}), 0x0011, 40},
        {"SSID of 33 bytes", Cat({Element(0, std::vector<UCHAR>(33, 'a')), kRates, Rsn()}), 0x0011, 40},
        {"no ESS bit", kGoodElements, 0x0010, 10},
        {"IBSS bit", kGoodElements, 0x0013, 10},
        {"no rates", Cat({Ssid("tavro-ap"), Rsn()}), 0x0011, 40},
        {"empty rates", Cat({Ssid("tavro-ap"), Element(1, {}), Rsn()}), 0x0011, 18},
        {"disjoint rates", Cat({Ssid("tavro-ap"), Element(1, {0x01, 0x03}), Rsn()}), 0x0011, 18},
        {"RSN version 2", Cat({Ssid("tavro-ap"), kRates, Rsn(2)}), 0x0011, 44},
        {"TKIP group", Cat({Ssid("tavro-ap"), kRates, Rsn(1, 2)}), 0x0011, 41},
        {"TKIP pairwise only", Cat({Ssid("tavro-ap"), kRates, Rsn(1, 4, {2})}), 0x0011, 42},
        {"802.1X AKM", Cat({Ssid("tavro-ap"), kRates, Rsn(1, 4, {4}, {1})}), 0x0011, 43},
        {"truncated RSN", truncatedRsn, 0x0011, 40},
        {"no RSN", Cat({Ssid("tavro-ap"), kRates}), 0x0011, 13},
        {"chain past the frame", overrun, 0x0011, 40},
    };
    unsigned n = 0;
    for (const Case &c : cases) {
        const Mac station = StationMac(200 + ++n);
        Authenticate(station);
        // Removes the authentication answer, so that the single frame expected below can only be
        // the association response.
        TakeFrames();
        Associate(station, c.elements, c.capability);
        std::vector<SentFrame> frames = TakeFrames();
        ASSERT_EQ(frames.size(), 1u) << c.what;
        EXPECT_EQ(frames[0].Subtype(), DOT11_FC_SUBTYPE_ASSOCIATION_RESPONSE) << c.what;
        // An association response has its capability at 24, its status at 26 and its AID at 28.
        EXPECT_EQ(frames[0].U16(26), c.status) << c.what;
        EXPECT_EQ(frames[0].U16(28), SOFTAP_AID_NONE) << c.what;
        std::vector<Indication> indications = TakeIndications();
        ASSERT_EQ(Codes(indications), kRefused) << c.what;
        EXPECT_EQ(Completion(indications)->uStatus, c.status) << c.what;
        EXPECT_EQ(Completion(indications)->ucErrorSource, DOT11_ASSOC_ERROR_SOURCE_OTHER) << c.what;
        // A refused station stays authenticated and could try again, but only until its timer ends
        // the record.
        EXPECT_EQ(StateOf(station), dot11_assoc_state_auth_unassoc) << c.what;

        // Not kept for good: gone 250 ms later, without a second attempt reported.
        Pass(260);
        EXPECT_EQ(Find(station), nullptr) << c.what;
        frames = TakeFrames();
        ASSERT_EQ(frames.size(), 1u) << c.what;
        EXPECT_EQ(frames[0].Subtype(), DOT11_FC_SUBTYPE_DEAUTHENTICATION) << c.what;
        EXPECT_EQ(frames[0].U16(24), DOT11_REASON_AUTH_EXPIRED) << c.what;
        EXPECT_TRUE(TakeIndications().empty()) << c.what;
    }
}

TEST_F(SoftApFramesTest, DecisionsAcceptRefuseOrNoneAndTheAidOfARefusalIsReused)
{
    struct Case {
        const char *what;
        int decision;   // 1 accept, 0 refuse with 12, -1 none
        USHORT status;
        LONG state;
    };
    // The order matters for the AID check: two attempts that fail come before the accepted one,
    // and all three must be given the same AID.
    const Case cases[] = {{"refused", 0, 12, dot11_assoc_state_auth_unassoc},
                          {"no decision", -1, 1, dot11_assoc_state_auth_unassoc},
                          {"accepted", 1, 0, dot11_assoc_state_auth_assoc}};
    unsigned n = 0;
    for (const Case &c : cases) {
        // Without this, the case with no decision would still be answered by the listener of the
        // case before it.
        ndis::SetEventListener(nullptr);
        if (c.decision >= 0) {
            // The reason 12 is passed for the accepted case too, where the expected status of 0
            // shows that it is ignored.
            DecideInside(c.decision == 1, 12);
        }
        const Mac station = StationMac(300 + ++n);
        Authenticate(station);
        TakeFrames();
        TakeIndications();
        Associate(station);
        std::vector<SentFrame> frames = TakeFrames();
        ASSERT_EQ(frames.size(), 1u) << c.what;
        EXPECT_EQ(frames[0].U16(26), c.status) << c.what;
        // Each attempt got AID 1: refusals gave it back.
        EXPECT_EQ(frames[0].U16(28), 0xC001) << c.what;
        std::vector<Indication> indications = TakeIndications();
        ASSERT_EQ(Codes(indications),
                  (std::vector<NDIS_STATUS>{NDIS_STATUS_DOT11_INCOMING_ASSOC_STARTED,
                                            NDIS_STATUS_DOT11_INCOMING_ASSOC_REQUEST_RECEIVED,
                                            NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION}))
            << c.what;
        const auto *completion = Completion(indications);
        EXPECT_EQ(completion->uStatus, c.status) << c.what;
        EXPECT_EQ(completion->ucErrorSource, DOT11_ASSOC_ERROR_SOURCE_OS) << c.what;
        EXPECT_EQ(StateOf(station), c.state) << c.what;
        if (c.decision == 1) {
            // Sizes leave out the 24-byte header. The elements take 10 for the SSID, 6 for the
            // rates and 22 for the RSN, which with the 4 fixed bytes makes 42.
            EXPECT_EQ(completion->uAssocReqSize, frames[0].bytes.size() == 0 ? 0u : 4u + kGoodElements.size());
            EXPECT_EQ(completion->uAssocRespSize, frames[0].bytes.size() - 24);
            EXPECT_EQ(completion->AuthAlgo, DOT11_AUTH_ALGO_RSNA_PSK);
            EXPECT_EQ(completion->UnicastCipher, DOT11_CIPHER_ALGO_CCMP);
            EXPECT_EQ(completion->uBeaconSize, 12u);
            // The request and the response are added to a structure of 80 bytes; the 12 counted
            // for the beacon do not enlarge the buffer.
            EXPECT_EQ(indications.back().buffer.size(), 80u + completion->uAssocReqSize + completion->uAssocRespSize);
        } else {
            // When the attempt fails, the completion does not carry the request.
            EXPECT_EQ(completion->uAssocReqSize, 0u) << c.what;
        }
    }
}

TEST_F(SoftApFramesTest, DisassociationFromTheOsInsideTheRequestStillEndsTheAttempt)
{
    const Mac station = StationMac(400);
    // The listener removes the very station whose request is being processed, so the association
    // code must cope with its client vanishing during the indication.
    ndis::SetEventListener([this, station](const ndis::EventRecord &r) {
        const auto *e = std::get_if<ndis::StatusIndicationEvent>(&r.event);
        if (e != nullptr && e->statusCode == NDIS_STATUS_DOT11_INCOMING_ASSOC_REQUEST_RECEIVED) {
            SoftApAssocDisassociatePeers(Manager(), station.data(), DOT11_REASON_UNSPECIFIED);
        }
    });
    Authenticate(station);
    TakeIndications();
    Associate(station);
    std::vector<Indication> indications = TakeIndications();
    ASSERT_EQ(Codes(indications), (std::vector<NDIS_STATUS>{NDIS_STATUS_DOT11_INCOMING_ASSOC_STARTED,
                                                            NDIS_STATUS_DOT11_INCOMING_ASSOC_REQUEST_RECEIVED,
                                                            NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION}));
    // The attempt still has to be closed with a completion, as one that was reported as started
    // must not stay open. The source is OTHER because no decision was made.
    EXPECT_EQ(Completion(indications)->uStatus, 1u);
    EXPECT_EQ(Completion(indications)->ucErrorSource, DOT11_ASSOC_ERROR_SOURCE_OTHER);
    EXPECT_EQ(Find(station), nullptr);
    // The AID the attempt held is free again.
    RW_LOCK_STATE lockState;
    // The allocator is called directly here, so the test takes the manager's write lock itself.
    // Getting 0xC001, AID 1 with the two top bits set, shows that the number was given back.
    LockOps.AcquireWrite(&Manager()->Lock, &lockState);
    EXPECT_EQ(SoftApAssocAllocateAid(Manager()), 0xC001);
    LockOps.Release(&Manager()->Lock, &lockState);
}

TEST_F(SoftApFramesTest, AuthenticationWhileAssociatedDisassociatesFirstAndDisassociationFrameKeepsTheRecord)
{
    DecideInside(true);
    const Mac station = StationMac(500);
    Authenticate(station);
    Associate(station);
    ASSERT_EQ(StateOf(station), dot11_assoc_state_auth_assoc);
    TakeFrames();
    TakeIndications();

    Authenticate(station);
    std::vector<Indication> indications = TakeIndications();
    // The old association ends with one indication before the new authentication is answered, so
    // the operating system does not keep a peer that has started over.
    ASSERT_EQ(Codes(indications), (std::vector<NDIS_STATUS>{NDIS_STATUS_DOT11_DISASSOCIATION}));
    EXPECT_EQ(((const DOT11_DISASSOCIATION_PARAMETERS *)indications[0].buffer.data())->uReason,
              (ULONG)DOT11_ASSOC_STATUS_DISASSOCIATED_BY_OS);
    std::vector<SentFrame> frames = TakeFrames();
    ASSERT_EQ(frames.size(), 1u) << "the authentication answer, no deauthentication";
    EXPECT_EQ(frames[0].Subtype(), DOT11_FC_SUBTYPE_AUTHENTICATION);
    EXPECT_EQ(StateOf(station), dot11_assoc_state_auth_unassoc);

    // No new authentication is needed, since the station is back in the authenticated state, and
    // the accepting listener is still installed.
    Associate(station);
    ASSERT_EQ(StateOf(station), dot11_assoc_state_auth_assoc);
    TakeIndications();
    Receive(Management(DOT11_FC_SUBTYPE_DISASSOCIATION, station, U16(8)));
    indications = TakeIndications();
    ASSERT_EQ(Codes(indications), (std::vector<NDIS_STATUS>{NDIS_STATUS_DOT11_DISASSOCIATION}));
    // The frame's reason 8 appears in the low bits, with 0x20000 added to it in the report.
    EXPECT_EQ(((const DOT11_DISASSOCIATION_PARAMETERS *)indications[0].buffer.data())->uReason, 0x20008u);
    EXPECT_EQ(StateOf(station), dot11_assoc_state_auth_unassoc);
    TakeFrames();
    // Disassociated and silent: gone 250 ms later.
    Pass(260);
    EXPECT_EQ(Find(station), nullptr);
}

// ---- Frame classes and privacy ------------------------------------------------------------

class SoftApReceiveTest : public SoftApFramesTest {
protected:
    // A data frame of the station: ToDS to Destination, BSSID Address 1.
    std::vector<UCHAR> Data(const Mac &station, const Mac &destination, USHORT etherType = 0x0800,
                            bool qos = false, USHORT flags = DOT11_FC_TO_DS)
    {
        std::vector<UCHAR> frame(24, 0);
        // Type goes to bits 2 and 3, subtype to bits 4 to 7, and the flags to the second byte. A
        // plain data frame to the AP is 0x0108, stored as 08 01.
        USHORT fc = (USHORT)((DOT11_FC_TYPE_DATA << 2) | ((qos ? DOT11_FC_SUBTYPE_QOS_DATA : 0) << 4) | flags);
        frame[0] = (UCHAR)fc;
        frame[1] = (UCHAR)(fc >> 8);
        Mac bssid = Bssid();
        std::copy(bssid.begin(), bssid.end(), frame.begin() + 4);
        std::copy(station.begin(), station.end(), frame.begin() + 10);
        std::copy(destination.begin(), destination.end(), frame.begin() + 16);
        // The two QoS control bytes sit between header and payload and push the EtherType from
        // offset 30 to offset 32.
        if (qos) {
            frame.insert(frame.end(), {0, 0});
        }
        // An LLC/SNAP header, the EtherType with its high byte first, and four bytes of payload.
        frame.insert(frame.end(), {0xAA, 0xAA, 0x03, 0, 0, 0, (UCHAR)(etherType >> 8), (UCHAR)etherType, 1, 2, 3, 4});
        return frame;
    }

    Mac Associated()
    {
        DecideInside(true);
        const Mac station = StationMac(600);
        Authenticate(station);
        Associate(station);
        EXPECT_EQ(StateOf(station), dot11_assoc_state_auth_assoc);
        // Drops the output of the handshake, so callers start with nothing pending. The accepting
        // listener remains active.
        TakeFrames();
        TakeIndications();
        return station;
    }
};

const Mac kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

TEST_F(SoftApReceiveTest, ClassesByStateWhateverAddress3Holds)
{
    const Mac authenticated = StationMac(700);
    Authenticate(authenticated);
    const Mac associated = Associated();
    const Mac unknown = StationMac(701);
    // A PS-Poll has a 16-byte header only: the BSSID at offset 4 and the sending station at offset
    // 10.
    std::vector<UCHAR> psPoll(16, 0);
    psPoll[0] = (UCHAR)((DOT11_FC_TYPE_CONTROL << 2) | (DOT11_FC_SUBTYPE_PS_POLL << 4));
    Mac bssid = Bssid();
    std::copy(bssid.begin(), bssid.end(), psPoll.begin() + 4);
    auto pollFrom = [&](const Mac &station) {
        std::vector<UCHAR> f = psPoll;
        std::copy(station.begin(), station.end(), f.begin() + 10);
        return f;
    };
    std::vector<UCHAR> action = Management(DOT11_FC_SUBTYPE_ACTION, associated, {0, 0});
    std::vector<UCHAR> fourAddress = Data(associated, kBroadcast, 0x0800, false, DOT11_FC_TO_DS | DOT11_FC_FROM_DS);
    // With both direction flags set, a fourth address of 6 bytes belongs at offset 24, ahead of
    // the payload.
    fourAddress.insert(fourAddress.begin() + 24, 6, 0x22);
    std::vector<UCHAR> cut = Data(associated, kBroadcast);
    // 20 bytes end inside Address 3, short of the 24 that a data header needs.
    cut.resize(20);
    std::vector<UCHAR> otherBss = Data(associated, kBroadcast);
    otherBss[4] ^= 0x01;
    struct Case {
        const char *what;
        std::vector<UCHAR> frame;
        NDIS_STATUS expected;
    };
    // Two kinds of refusal are told apart. STATUS_INVALID_DEVICE_STATE means that the sender's
    // state does not allow the frame, and NDIS_STATUS_NOT_ACCEPTED that the frame itself is
    // malformed or not meant for this BSS. The action frame gets the first even though its sender
    // is associated.
    const Case cases[] = {
        {"broadcast data of an unknown station", Data(unknown, kBroadcast), STATUS_INVALID_DEVICE_STATE},
        {"broadcast data of an authenticated station", Data(authenticated, kBroadcast), STATUS_INVALID_DEVICE_STATE},
        {"broadcast data of an associated station", Data(associated, kBroadcast), NDIS_STATUS_SUCCESS},
        {"PS-Poll of an authenticated station", pollFrom(authenticated), STATUS_INVALID_DEVICE_STATE},
        {"PS-Poll of an associated station", pollFrom(associated), NDIS_STATUS_SUCCESS},
        {"action frame", action, STATUS_INVALID_DEVICE_STATE},
        {"four-address data", fourAddress, NDIS_STATUS_NOT_ACCEPTED},
        {"data of another BSS", otherBss, NDIS_STATUS_NOT_ACCEPTED},
        {"data cut inside its header", cut, NDIS_STATUS_NOT_ACCEPTED},
        {"PS-Poll cut short", std::vector<UCHAR>(psPoll.begin(), psPoll.begin() + 12), NDIS_STATUS_NOT_ACCEPTED},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Receive(c.frame), c.expected) << c.what;
    }
}

TEST_F(SoftApReceiveTest, PrivacyRulesReadTheEtherTypeBehindTheWholeHeader)
{
    const Mac station = Associated();
    // Exclude unencrypted, with EAPOL exempt while the station has no key.
    std::vector<UCHAR> bytes(FIELD_OFFSET(DOT11_PRIVACY_EXEMPTION_LIST, PrivacyExemptionEntries) +
                             sizeof(DOT11_PRIVACY_EXEMPTION));
    auto *list = (PDOT11_PRIVACY_EXEMPTION_LIST)bytes.data();
    list->uNumOfEntries = list->uTotalNumOfEntries = 1;
    // The EtherType is held in network byte order: 0x8E88 on a little-endian machine is the bytes
    // 88 8E, as in the frame.
    list->PrivacyExemptionEntries[0] = {0x8E88, DOT11_EXEMPT_ON_KEY_MAPPING_KEY_UNAVAILABLE, DOT11_EXEMPT_UNICAST};
    ASSERT_EQ(SoftApAssocSetExemptionList(Manager(), list), NDIS_STATUS_SUCCESS);
    Manager()->Settings.ExcludeUnencrypted = TRUE;
    const Mac ap = ApMac();

    // The real EtherType is 0x0800 at offset 32. Code that overlooked the QoS control field would
    // read 88 8E at offset 30, take the frame for EAPOL and let it through unencrypted.
    std::vector<UCHAR> qosWith888E = Data(station, ap, 0x0800, true);
    qosWith888E[30] = 0x88;     // where a three-address header's EtherType would be
    qosWith888E[31] = 0x8E;
    std::vector<UCHAR> amsdu = Data(station, ap, 0x888E, true);
    // The top bit of the first QoS control byte marks an aggregate, whose payload does not begin
    // with an LLC/SNAP header of its own.
    amsdu[24] = 0x80;
    // The protected flag is still set in the header, so the payload is ciphertext although the
    // indication says that the frame arrived protected.
    std::vector<UCHAR> notDeciphered = Data(station, ap, 0x0800, false, DOT11_FC_TO_DS | DOT11_FC_PROTECTED);
    std::vector<UCHAR> noSnap = Data(station, ap, 0x888E);
    // The EtherType bytes still say EAPOL, but without the SNAP prefix they must not be taken for
    // one.
    noSnap[24] = 0x42;
    struct Case {
        const char *what;
        std::vector<UCHAR> frame;
        bool arrivedProtected;
        NDIS_STATUS expected;
    };
    const Case cases[] = {
        {"plaintext EAPOL", Data(station, ap, 0x888E), false, NDIS_STATUS_SUCCESS},
        {"plaintext QoS EAPOL", Data(station, ap, 0x888E, true), false, NDIS_STATUS_SUCCESS},
        {"plaintext IP", Data(station, ap, 0x0800), false, NDIS_STATUS_NOT_ACCEPTED},
        {"plaintext QoS IP with 88-8E at 30-31", qosWith888E, false, NDIS_STATUS_NOT_ACCEPTED},
        {"deciphered IP", Data(station, ap, 0x0800), true, NDIS_STATUS_SUCCESS},
        {"protected, no key deciphered it", notDeciphered, true, NDIS_STATUS_NOT_ACCEPTED},
        {"A-MSDU", amsdu, true, NDIS_STATUS_NOT_ACCEPTED},
        {"no LLC/SNAP header", noSnap, false, NDIS_STATUS_NOT_ACCEPTED},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Receive(c.frame, c.arrivedProtected), c.expected) << c.what;
    }
}

TEST_F(SoftApReceiveTest, NothingPassesWhileTheBssIsNotRunning)
{
    const Mac station = Associated();
    // Only the port's state changes; the station's record stays associated, so the refusals below
    // come from the state alone.
    SoftApSetState(softAp_, SOFTAP_STATE_STOPPING);
    EXPECT_EQ(Receive(Data(station, kBroadcast)), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(Authenticate(StationMac(800)), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(Find(StationMac(800)), nullptr);
    SoftApSetState(softAp_, SOFTAP_STATE_RUNNING);
}

}  // namespace
}  // namespace tavro::test
