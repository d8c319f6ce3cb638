#pragma once

// Faults a test makes on purpose, to reach the branches that handle a failing system call or a
// failing allocation: each object arms its fault for its lifetime ("fail on the Nth call", counted
// from when it is made, on every thread) and tells how many calls it made fail.

#include "win32/FaultSeam.h"

namespace TestSupport
{
// Makes the nth call at a stand-in's fault point fail (1: the next one), and the count - 1 calls
// after it. See win32/FaultSeam.h for what a failing call does.
class CScopedFault
{
  public:
    explicit CScopedFault(Tamrin::EFaultPoint point, unsigned nth = 1, unsigned count = 1);
    ~CScopedFault();
    CScopedFault(const CScopedFault &) = delete;
    CScopedFault &operator=(const CScopedFault &) = delete;

    unsigned Made() const;

  private:
    Tamrin::EFaultPoint m_Point;
};

// Makes the nth allocation through the non-throwing operator new (1: the next one) return null,
// and the count - 1 after it. The library makes its fallible single-object allocations that way
// (`new (std::nothrow) T`); array allocations (`new (std::nothrow) T[n]`) are not counted. A
// binary that uses this class replaces that operator new for the whole process: while nothing is
// armed it allocates as the standard one does. One object at a time.
class CFailNothrowNew
{
  public:
    explicit CFailNothrowNew(unsigned nth = 1, unsigned count = 1);
    ~CFailNothrowNew();
    CFailNothrowNew(const CFailNothrowNew &) = delete;
    CFailNothrowNew &operator=(const CFailNothrowNew &) = delete;

    unsigned Made() const;
};
} // namespace TestSupport
