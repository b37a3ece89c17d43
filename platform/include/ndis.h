// NDIS 6.x miniport interface as the driver sees it. The declarations are
// split by area under ndis/; this umbrella is the one name the driver includes.
#pragma once

#include "wdm.h"
#include "ndis/types.h"
#include "ndis/status.h"
#include "ndis/kernel.h"
#include "ndis/objects.h"
#include "ndis/nbl.h"
#include "ndis/nbl_pool.h"
#include "ndis/rwlock.h"
#include "ndis/miniport.h"
#include "ndis/oids.h"
#include "ndis/ports.h"
