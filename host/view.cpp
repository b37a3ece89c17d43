// The host's view of a run beyond the event log: the registry tables an
// adapter reads, and the device's transfers gathered in runs.
#include "host.h"

namespace tavro::host {
namespace {

// One registry setting of a table: the keyword a read must carry, the default that stands in for a
// missing or out-of-range answer, and the inclusive bounds an answer must keep.
struct TableRow {
    const char *keyword;
    ULONG defaultValue, minimum, maximum;
};

// Rows are matched by position, so their order is part of the pattern: swapping two rows stops the
// table from being recognised.
struct Table {
    const char *name;
    std::vector<TableRow> rows;
};

// The tables in the order an adapter reads them.
const std::vector<Table> &Tables()
{
    // Built once, on the first call, and shared by reference afterwards. The tables start with
    // different keywords, so at most one of them can match at a given position even though
    // BSSEntryExpireTime occurs in two.
    static const std::vector<Table> tables = {
        {"control-port",
         {{"BSSEntryMaxCount", 128, 16, 512},
          {"BSSEntryExpireTime", 750000000, 150000000, 2000000000},
          {"RSSILinkQualityThreshold", 15, 5, 80},
          {"ActiveScanChannelCount", 3, 1, 10},
          {"PassiveScanChannelCount", 2, 1, 10},
          {"ScanRescheduleTime", 300, 10, 1000},
          {"InterScanTime", 30, 10, 1000}}},
        {"station",
         {{"AdhocStationMaxCount", 64, 16, 512},
          {"BSSEntryExpireTime", 750000000, 150000000, 2000000000},
          {"LostAPRoamBeaconCount", 5, 1, 50},
          {"RSSIRoamBeaconCount", 15, 5, 20}}},
        {"device",
         {{"*ReceiveBuffers", 64, 64, 128},
          {"*TransmitBuffers", 64, 1, 64},
          {"RadioOff", 0, 0, 1},
          {"MaximumTxRate", 48, 2, 108},
          {"MultipleMacAddressEnabled", 1, 0, 1},
          {"MaxRxPacketsToProcess", 10, 1, 50},
          {"MinPacketsSentForTxRateUpdate", 30, 10, 500},
          {"TxFailureThresholdForRateFallback", 125, 50, 200},
          {"TxFailureThresholdForRateIncrease", 35, 0, 50},
          {"TxFailureThresholdForRoam", 350, 300, 600},
          {"TxDataRateFallbackSkipLevel", 3, 1, 6},
          {"RTSThreshold", 2347, 0, 2347},
          {"FragmentationThreshold", 2346, 256, 2346},
          {"BeaconPeriod", 100, 100, 500},
          {"NumRXBuffersUpperLimit", 128, 64, 128},
          {"NumRXBuffersLowerBase", 64, 64, 128}}},
    };
    return tables;
}
}  // namespace

// Tries each table against the reads starting at `from` and fills the view from the first that
// matches in full. Returns the number of reads the table covers, so a caller can step past them,
// or 0 with the view left untouched.
size_t RegistryTableAt(const std::vector<ndis::ConfigurationReadEvent> &reads, size_t from, RegistryTableView *view)
{
    for (const Table &table : Tables()) {
        size_t n = 0;
        // The size test comes before both index uses, so a `from` at or past the end gives n = 0.
        // A read by another adapter ends the match.
        while (n < table.rows.size() && from + n < reads.size() && reads[from + n].keyword == table.rows[n].keyword &&
               reads[from + n].adapter == reads[from].adapter) {
            n++;
        }
        // A table is read whole; a run shorter than the table is another table's start or no table.
        if (n != table.rows.size()) {
            continue;
        }
        view->table = table.name;
        view->adapter = reads[from].adapter;
        view->rows.clear();
        for (size_t i = 0; i < n; i++) {
            const TableRow &t = table.rows[i];
            const ndis::ConfigurationReadEvent &r = reads[from + i];
            RegistryTableRow row;
            row.keyword = t.keyword;
            row.status = r.status;
            row.answered = r.integer;
            row.defaultValue = t.defaultValue;
            row.minimum = t.minimum;
            row.maximum = t.maximum;
            // Both bounds count as valid. An invalid answer is replaced by the default, not
            // clamped: ActiveScanChannelCount answered with 20 gives 3, not its maximum of 10.
            bool taken = r.status == NDIS_STATUS_SUCCESS && r.integer && *r.integer >= t.minimum && *r.integer <= t.maximum;
            row.expected = taken ? *r.integer : t.defaultValue;
            view->rows.push_back(row);
        }
        return n;
    }
    return 0;
}

// Folds a transfer into the run when its kind, code and adapter equal those of the first. On false
// nothing has changed, so the same transfer can still open another run.
bool UsbTrafficRun::Add(const UsbTraffic &t)
{
    if (transfers != 0 && (t.kind != first.kind || t.code != first.code || t.adapter != first.adapter)) {
        return false;
    }
    if (transfers == 0) {
        first = t;
    }
    transfers++;
    bytes += t.bytes;
    // A failed transfer still counts in `transfers` and `bytes`; `lastFailure` keeps only the
    // latest failing status.
    if (!NT_SUCCESS(t.status)) {
        failed++;
        lastFailure = t.status;
    }
    lastTime100ns = t.time100ns;
    return true;
}

}  // namespace tavro::host
