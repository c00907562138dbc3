// The service's name for the local IPC wire, whose one definition (frame
// head, type numbers, registration marker, big-endian helpers) lives in
// libvorn/VornWire.h, shared with the processes' side.
#pragma once

#include "libvorn/VornWire.h"
