#pragma once

#include "Log.h"

#include <boost/numeric/conversion/cast.hpp>

#include <cstdint>
#include <iostream>
#include <string>

namespace TXLNK
{
namespace detail
{
// A record's serialised size as a frame's signed 32-bit length. A size that does not fit gives 0:
// the text goes to standard output, where operators of older installations look for it, and to the
// log at level 4, so that an empty frame sent in place of a huge record can be traced.
inline int NarrowSize(std::uint64_t size, const CLogPoint &point)
{
    try
    {
        return boost::numeric_cast<int>(size);
    }
    catch (const boost::numeric::bad_numeric_cast &error)
    {
        std::cout << "Narrowing cast error: " << error.what() << std::endl;
        LogAt(ILogging::eError, point,
              std::string("Narrowing cast error: ") + error.what() + " (size " +
                  std::to_string(size) + ")");
        return 0;
    }
}
} // namespace detail
} // namespace TXLNK
