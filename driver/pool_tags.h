// Pool tags of the driver. Every allocation carries the four-character tag of
// its owner; the constants are multi-character literals written backwards so
// that the tag reads forwards in memory (and in pool dumps) on x64.
#pragma once

#define POOL_TAG_ADAPTER        'MmeQ'  // "QemM": adapter, station join and ad hoc buffers, virtual-WiFi block
#define POOL_TAG_DEVICE         'HmeQ'  // "QemH": device context and its parts
#define POOL_TAG_PORT           'PmeQ'  // "QemP": ports, settings, receive buffers, BSS records
#define POOL_TAG_SHARING        'VmeQ'  // "QemV": hardware proxies and the arbiter
#define POOL_TAG_STATION        'SmeQ'  // "QemS": station and port-built frames
#define POOL_TAG_SOFTAP         'AmeQ'  // "QemA": soft access point
#define POOL_TAG_CNG_KEY        'KmeQ'  // "QemK": CNG key objects
#define POOL_TAG_CCMP_BUFFER    'ImeQ'  // "QemI": CCMP work buffers
#define POOL_TAG_CHANNEL_LIST   'LmeQ'  // "QemL": the channel sweep's channel list
#define POOL_TAG_PHY_ATTRIBUTES 'GmeQ'  // "QemG": the PHY attribute array
#define POOL_TAG_USB_WRITE_RING 'NmeQ'  // "QemN": the USB write ring

// Every tag above, for checks that the driver uses no other.
#define POOL_TAGS_ALL                                                      \
    POOL_TAG_ADAPTER, POOL_TAG_DEVICE, POOL_TAG_PORT, POOL_TAG_SHARING,    \
    POOL_TAG_STATION, POOL_TAG_SOFTAP, POOL_TAG_CNG_KEY,                   \
    POOL_TAG_CCMP_BUFFER, POOL_TAG_CHANNEL_LIST, POOL_TAG_PHY_ATTRIBUTES,  \
    POOL_TAG_USB_WRITE_RING
