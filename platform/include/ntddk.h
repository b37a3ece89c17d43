// Kernel services of the larger driver kit header: everything in wdm.h; the
// stand-in declares nothing beyond it.
#pragma once

#include "wdm.h"
