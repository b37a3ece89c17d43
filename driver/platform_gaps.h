// Declarations the driver needs that the platform headers do not carry yet.
// Each is what the real kit declares under the same name; they move to the
// platform headers and leave this file.
#pragma once

#include <ndis.h>

// wdf.h: the value of an absent event callback.
#ifndef WDF_NO_EVENT_CALLBACK
#define WDF_NO_EVENT_CALLBACK NULL
#endif
