#pragma once

// UTC time and the Modified Julian Date (days since 1858-11-17 00:00 UTC; 1970-01-01 is 40587).

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "tamrin/Export.h"

namespace TIME
{
TAMRIN_API boost::posix_time::ptime GetCurrentDateTimeUTC();
TAMRIN_API double ToMjd(const boost::posix_time::ptime& time);
} // namespace TIME
