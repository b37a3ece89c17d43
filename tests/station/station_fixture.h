// A station port on a bare adapter: the control-port fixture's adapter, whose
// port 0 is a started station, with byte helpers for the station's OID
// structures. Requests go through MiniportOidRequest and the adapter's OID
// work item, so the rule table checks them as NDIS traffic.
#pragma once

#include <cstring>
#include <initializer_list>
#include <vector>

#include "../control_port/control_port_fixture.h"
#include "station/station_type.h"

namespace tavro::test {

constexpr UCHAR kFill = 0xCC;

inline std::vector<UCHAR> Le16(USHORT v) { return {UCHAR(v), UCHAR(v >> 8)}; }
inline std::vector<UCHAR> Le32(ULONG v) { return {UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16), UCHAR(v >> 24)}; }
inline std::vector<UCHAR> Fill(size_t n, UCHAR b = kFill) { return std::vector<UCHAR>(n, b); }
inline std::vector<UCHAR> Bytes(std::initializer_list<UCHAR> b) { return std::vector<UCHAR>(b); }

inline std::vector<UCHAR> Cat(std::initializer_list<std::vector<UCHAR>> parts)
{
    std::vector<UCHAR> out;
    for (const std::vector<UCHAR> &p : parts) {
        for (UCHAR b : p) {
            out.push_back(b);
        }
    }
    return out;
}

// An NDIS object header.
inline std::vector<UCHAR> Header(UCHAR type, UCHAR revision, USHORT size)
{
    return Cat({{type, revision}, Le16(size)});
}

// The head of a list: default header of the given size and both counts.
inline std::vector<UCHAR> ListHead(USHORT headerSize, ULONG entries, ULONG total)
{
    return Cat({Header(0x80, 1, headerSize), Le32(entries), Le32(total)});
}

// A single-entry algorithm list (DOT11_AUTH_ALGORITHM_LIST or
// DOT11_CIPHER_ALGORITHM_LIST).
inline std::vector<UCHAR> OneAlgorithm(ULONG algorithm) { return Cat({ListHead(16, 1, 1), Le32(algorithm)}); }

inline std::vector<UCHAR> Broadcast() { return Fill(6, 0xFF); }

class StationFixture : public ControlPortFixture {
protected:
    PPORT Port0() { return adapter_.VirtualPorts[0]; }
    PSTATION_CONTEXT Station() { return (PSTATION_CONTEXT)Port0()->TypeContext; }
    // The bytes a query wrote, as the buffer after it.
    OidCall QueryFilled(NDIS_OID oid, size_t length) { return Query(oid, Fill(length)); }
};

}  // namespace tavro::test
