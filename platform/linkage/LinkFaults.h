#pragma once

// Test hook of the messaging layer: operations of the TCP links that fail on purpose, so that
// tests reach the links' error branches without a broken network or an exhausted memory. Not
// installed; included by the library only where the hook is defined and checked.
//
// A fault armed for a kind hits the nth operation of that kind from the arming on, by any link of
// the process, once:
//   eWrite       a write fails as if the peer had reset the connection: the write at the end of a
//                send burst, or the completion of an asynchronous write
//   eRead        the completion of a read fails the same way; the bytes it read are dropped
//   ePost        handing the read loop to the io threads throws std::bad_alloc: restarting a held
//                read loop, or reporting the end of a held link
//   eAllocation  the link finds no memory: growing its receive buffer, or listing itself in the
//                calling thread's send burst
// While nothing is armed a check costs one relaxed atomic load.

#include "linkage/Export.h"

namespace LNK
{
enum class ELinkFault
{
    eWrite,
    eRead,
    ePost,
    eAllocation,
};

// Arms a fault for the nth operation of kind from now on (1: the next one), replacing one armed
// for that kind before. 0 disarms it.
LINKAGE_API void FailLinkOperation(ELinkFault kind, unsigned nth = 1);
// Disarms every fault.
LINKAGE_API void ClearLinkFaults();
} // namespace LNK
