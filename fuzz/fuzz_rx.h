// The fuzzing shim's stand-in for the receive engine: whether its one
// descriptor is out with the read handler.
#pragma once

bool FuzzRxDescriptorTaken();
